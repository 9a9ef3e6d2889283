#!/usr/bin/env bash
# Configures and builds Mivo into build/ (or the folder given as $1) with Ninja on all cores.
# Extra CMake options may follow the folder, e.g.: scripts/build.sh build-asan -DMIVO_SANITIZE=ON
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
cd "$here"
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
