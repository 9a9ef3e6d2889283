#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the pages and the Mivo program (only what the program
# needs, and the speech-to-text peer's warm recogniser: the tests and benchmarks are left to
# scripts/build.sh and scripts/test.sh) and runs it.
# Arguments go to the program (e.g. a "mivo:" link). Environment switches: see README.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# The program reads a relative MIVO_SIM from the folder it starts in: the caller's, not the checkout's.
if [ -n "${MIVO_SIM:-}" ] && [ "${MIVO_SIM#/}" = "$MIVO_SIM" ]; then export MIVO_SIM="$PWD/$MIVO_SIM"; fi
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-$here/.cache/ccache}"
bash scripts/install-deps.sh
if [ -x build/app/mivo ]; then
  echo "[mivo] building what changed since the last run (usually a few seconds)"
else
  echo "[mivo] the first build takes about 25 minutes on a 2-core machine (less with more cores); later runs build only what changed and start within seconds"
fi
# Also the warm recogniser of the local speech-to-text peer (tools/sphinx_hear), which the service
# stand-in's dictation trial hears with (docs/running.md, "The service stand-in: dictation"); it is built where
# pocketsphinx's development files are, as tools/sphinx_hear/CMakeLists.txt decides.
targets=mivo
if pkg-config --exists pocketsphinx sphinxbase 2>/dev/null; then targets="mivo sphinx_hear"; fi
MIVO_BUILD_TARGETS="$targets" bash scripts/build.sh build
exec "$here/build/app/mivo" "$@"
