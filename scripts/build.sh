#!/usr/bin/env bash
# Configures and builds Mivo into build/ (or the folder given as $1) with Ninja on all cores.
# Extra CMake options may follow the folder, e.g.: scripts/build.sh build-asan -DMIVO_SANITIZE=ON
# MIVO_BUILD_TARGETS (blank-separated) builds only those targets instead of everything.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
cd "$here"
# The pages (ui/) are built by the build itself into the build folder's pages/, when a file of
# theirs changed since they were last built (cmake/pages.cmake): an unchanged tree keeps them as they
# are, and the program is not embedded and linked again.
# Configured once; later builds leave it to Ninja, which configures again by itself when a
# CMakeLists.txt changes. Options given here always configure.
if [ $# -gt 0 ] || [ ! -f "$dir/build.ninja" ]; then
  # The benchmarks are built here (the option is off for a plain CMake build), through ccache.
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BENCH=ON -DMIVO_CCACHE=ON "$@" >/dev/null
elif ! grep -q '^MIVO_CCACHE:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null; then
  # A folder configured before ccache had to be asked for by name keeps compiling through it.
  cmake -S . -B "$dir" -DMIVO_CCACHE=ON >/dev/null
fi
targets=()
for t in ${MIVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# One compile more than there are cores keeps them busy while another job waits on the disk.
cmake --build "$dir" -j "$(($(nproc) + 1))" "${targets[@]}"
