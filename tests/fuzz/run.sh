#!/usr/bin/env bash
# Builds the fuzz targets with clang 19 and libFuzzer and runs them one after the other, sharing N
# seconds (default 60) between them:
#   json_text_fuzz     the strict JSON reader
#   speech_model_fuzz  the speech model loader, and one scan window through a model that loads
#   scan_piece_fuzz    the speech scan's Ogg packet reader, decoding and scoring of a piece
#   mp4_sound_fuzz     the MP4 sound-track reader and the M4A writer
# Each target has a memory ceiling for a single allocation well under what a real input needs, so an
# allocation sized by a number in the input shows as a failure; the first failure stops the run.
# Usage: tests/fuzz/run.sh [seconds]      (tests/fuzz/run.sh --build-only: builds the targets, runs nothing)
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
build_only=0
if [ "$seconds" = --build-only ]; then build_only=1; fi
dir="$here/build-fuzz"
# clang 14 (the default clang of Debian 12) cannot build libstdc++ 12's std::expected, which the
# readers use; clang 19 can (see the top CMakeLists.txt).
# A folder configured with another compiler (an older clang) is configured afresh: CMake keeps the
# compiler it first found and would refuse.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
CC=clang-19 CXX=clang++-19 cmake -G Ninja -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_FUZZ=ON \
  -DMIVO_BENCH=OFF -DMIVO_CCACHE=ON >/dev/null
cmake --build "$dir" -j "$(($(nproc) + 1))" \
  --target json_text_fuzz speech_model_fuzz scan_piece_fuzz mp4_sound_fuzz fuzz_write_seeds
if [ "$build_only" = 1 ]; then exit 0; fi
seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/tests/fuzz/fuzz_write_seeds" "$seeds"
mkdir -p "$seeds/json_text"
cp "$here"/tests/fuzz/seeds/* "$seeds/json_text/"

# name, longest input, largest single allocation in MiB (the model's working memory may reach 1 GiB
# by design; a piece of 2 KiB may decode to about 2 x 45 MB of samples, which the scan keeps whole).
targets=(
  "json_text 4096 2048"
  "speech_model 8192 1100"
  "scan_piece 2048 128"
  "mp4_sound 16384 64"
)
each=$(( seconds / ${#targets[@]} ))
if [ "$each" -lt 1 ]; then each=1; fi
for t in "${targets[@]}"; do
  read -r name max_len malloc_mb <<<"$t"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  mkdir -p "$dir/findings"
  echo "-- $name (${each}s)"
  status=0
  "$dir/tests/fuzz/${name}_fuzz" "$corpus" "$seeds/$name" -max_total_time="$each" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb="$malloc_mb" -artifact_prefix="$dir/findings/$name-" \
    -print_final_stats=1 >"$dir/$name.log" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    tail -n 80 "$dir/$name.log"
    echo "fuzzing $name failed; the input is in $dir/findings/"
    exit "$status"
  fi
  tail -n 6 "$dir/$name.log"
done
