#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with clang and libFuzzer and runs it for N seconds (default 60).
# Usage: tests/fuzz/run.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
dir="$here/build-fuzz"
CC=clang CXX=clang++ cmake -G Ninja -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_FUZZ=ON \
  -DMIVO_BENCH=OFF >/dev/null
cmake --build "$dir" --target json_text_fuzz -j "$(nproc)"
corpus="$dir/corpus"
mkdir -p "$corpus"
cp "$here"/tests/fuzz/seeds/* "$corpus"/ 2>/dev/null || true
"$dir/tests/fuzz/json_text_fuzz" "$corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 2>&1 | tail -n 12
