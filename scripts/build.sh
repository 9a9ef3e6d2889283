#!/usr/bin/env bash
# Configures and builds Mivo into build/ (or the folder given as $1) with Ninja on all cores.
# Extra CMake options may follow the folder, e.g.: scripts/build.sh build-asan -DMIVO_SANITIZE=ON
# MIVO_BUILD_TARGETS (blank-separated) builds only those targets instead of everything.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
cd "$here"
# The pages first: the executable embeds ui/dist, so a build always carries the current pages.
# The packages are installed again only when the lockfile is newer than the installed tree.
if [ -f ui/package.json ]; then
  (
    cd ui
    if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      npm ci --no-audit --no-fund
    fi
    npm run build
  )
fi
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${MIVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# One compile more than there are cores keeps them busy while another job waits on the disk.
cmake --build "$dir" -j "$(($(nproc) + 1))" "${targets[@]}"
