#!/usr/bin/env bash
# Builds the pages into a pages folder of a build folder (dist/ and dist-global/ there, which the
# program compiles in) when one of them is missing or a file they are made from (any under ui/ but the
# page tests, ui/tests) is newer than their last build; an unchanged tree keeps them as they are, file
# times included, so that the program is not embedded and linked again. Nothing is written under ui/:
# the build runs on a copy of its sources in the pages folder, so a read-only source tree builds.
#   build_if_changed.sh [<pages folder>]
# Without a folder (`npm test`, before its tests): $MIVO_PAGES_DIR, else the pages of the program
# the page tests use ($MIVO_BIN's build folder, else build/ beside ui/), as ui/tests/support/pages.ts.
# The packages are the ones scripts/install-deps.sh installed in ui/node_modules when they match
# ui/package-lock.json; otherwise they are installed into the pages folder from npm's cache alone
# (npm ci --offline): a build never fetches them. CMake runs this before it embeds the pages, and
# `npm test` before its tests; two builds into one folder at once take turns.
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-}"
if [ -z "$out" ]; then
  if [ -n "${MIVO_PAGES_DIR:-}" ]; then out="$MIVO_PAGES_DIR"
  elif [ -n "${MIVO_BIN:-}" ]; then out="$(dirname "$(dirname "$MIVO_BIN")")/pages"
  else out="$ui/../build/pages"; fi
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
case "$out/" in
  "$ui"/*) echo "the pages folder $out lies inside ui/; the pages are built into a build folder" >&2; exit 1 ;;
esac
exec 9>"$out/.build.lock"
flock 9

# The packages.
lock="$ui/package-lock.json"
if [ -f "$ui/node_modules/.package-lock.json" ] && ! [ "$lock" -nt "$ui/node_modules/.package-lock.json" ]; then
  if [ "$(readlink "$out/node_modules" 2>/dev/null || true)" != "$ui/node_modules" ]; then
    rm -rf "$out/node_modules"
    ln -s "$ui/node_modules" "$out/node_modules"
  fi
elif [ -L "$out/node_modules" ] || [ ! -f "$out/node_modules/.mivo-installed" ] ||
     [ "$lock" -nt "$out/node_modules/.mivo-installed" ]; then
  rm -rf "$out/node_modules"
  cp "$ui/package.json" "$lock" "$out/"
  if ! (cd "$out" && npm ci --offline --no-audit --no-fund); then
    echo "the pages' packages are neither installed in ui/node_modules nor all in npm's cache, and a build" \
         "does not fetch them: run scripts/install-deps.sh once (it fetches them), then build again" >&2
    exit 1
  fi
  # Installed from this lockfile (npm makes no folder at all for a lockfile without packages).
  mkdir -p "$out/node_modules"
  touch "$out/node_modules/.mivo-installed"
fi

# What the build makes and the program names (CMake lists the same files as what this step makes).
outputs=(dist/index.html dist/pill.html dist/card.html dist/helper.html
         dist-global/shell.js dist-global/dialog.js dist-global/opener.js dist-global/updater.js
         dist-global/window_state.js)
stamp="$out/.mivo-pages-built"
stale=0
[ -f "$stamp" ] || stale=1
for f in "${outputs[@]}"; do [ -f "$out/$f" ] || stale=1; done
# The files and folders under ui/, not ui/ itself: its time changes whenever a folder is made in it
# (test-artefacts/ by the tests), which says nothing about the pages; nor the page tests.
if [ "$stale" = 0 ] &&
   [ -n "$(cd "$ui" && find . -mindepth 1 \( -path ./node_modules -o -path ./dist -o -path ./dist-global -o -path ./test-artefacts -o -path ./tests \) \
             -prune -o -newer "$stamp" -print -quit)" ]; then
  stale=1
fi
if [ "$stale" = 1 ]; then
  # Stamped with the time the build started: a file changed while it runs is built next time.
  touch "$stamp.new"
  # A fresh copy of the sources beside the packages and the pages (a file gone from ui/ goes here
  # too); writable, whatever the source tree's modes.
  find "$out" -mindepth 1 -maxdepth 1 ! -name node_modules ! -name dist ! -name dist-global \
       ! -name .build.lock ! -name '.mivo-pages-built*' -exec rm -rf {} +
  (cd "$ui" && tar --exclude=./node_modules --exclude=./dist --exclude=./dist-global --exclude=./test-artefacts --exclude=./tests \
     --mode=u+w -cf - .) | (cd "$out" && tar -xf - --no-same-owner)
  (cd "$out" && npm run build)
  mv "$stamp.new" "$stamp"
fi
