#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Mivo and runs it. Arguments go to the program
# (e.g. a "mivo:" link). Environment switches: see README.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-$here/.cache/ccache}"
bash scripts/install-deps.sh
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund && npm run build)
fi
bash scripts/build.sh build
exec "$here/build/app/mivo" "$@"
