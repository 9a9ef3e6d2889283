#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the pages and the Mivo program (only what the program
# needs: the tests and benchmarks are left to scripts/build.sh and scripts/test.sh) and runs it.
# Arguments go to the program (e.g. a "mivo:" link). Environment switches: see README.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-$here/.cache/ccache}"
bash scripts/install-deps.sh
if [ -x build/app/mivo ]; then
  echo "[mivo] building what changed since the last run (usually a few seconds)"
else
  echo "[mivo] the first build takes about 25 minutes on a 2-core machine (less with more cores); later runs build only what changed and start within seconds"
fi
MIVO_BUILD_TARGETS=mivo bash scripts/build.sh build
exec "$here/build/app/mivo" "$@"
