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
    # Built again only when a file of the pages is newer than the last build, so that an unchanged
    # tree keeps ui/dist as it is and the program is not embedded and linked again.
    stamp=node_modules/.mivo-pages-built
    if [ ! -f "$stamp" ] || [ ! -f dist/index.html ] || [ ! -d dist-global ] ||
       [ -n "$(find . \( -path ./node_modules -o -path ./dist -o -path ./dist-global -o -path ./test-artefacts \) \
                 -prune -o -newer "$stamp" -print -quit)" ]; then
      touch "$stamp.new"
      npm run build
      mv "$stamp.new" "$stamp"
    fi
  )
fi
# Configured once; later builds leave it to Ninja, which configures again by itself when a
# CMakeLists.txt changes. Options given here always configure.
if [ $# -gt 0 ] || [ ! -f "$dir/build.ninja" ]; then
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
targets=()
for t in ${MIVO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# One compile more than there are cores keeps them busy while another job waits on the disk.
cmake --build "$dir" -j "$(($(nproc) + 1))" "${targets[@]}"
