#!/usr/bin/env bash
# Builds the pages (dist/ and dist-global/, which the program compiles in) when one of them is
# missing or a file under ui/ is newer than their last build; an unchanged tree keeps them as they
# are, file times included, so that the program is not embedded and linked again. The packages are
# installed first when package-lock.json is newer than the installed tree.
# CMake runs this before it embeds the pages, and `npm test` before its tests; two builds at once
# (two build folders) take turns.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9<"scripts/build_if_changed.sh"
flock 9

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

# What the build makes and the program names (CMake lists the same files as what this step makes).
outputs=(dist/index.html dist/pill.html dist/card.html dist/helper.html
         dist-global/shell.js dist-global/dialog.js dist-global/opener.js dist-global/updater.js
         dist-global/window_state.js)
stamp=node_modules/.mivo-pages-built
stale=0
[ -f "$stamp" ] || stale=1
for f in "${outputs[@]}"; do [ -f "$f" ] || stale=1; done
# The files and folders under ui/, not ui/ itself: its time changes whenever a folder is made in it
# (dist/ by the build itself, test-artefacts/ by the tests), which says nothing about the pages.
if [ "$stale" = 0 ] &&
   [ -n "$(find . -mindepth 1 \( -path ./node_modules -o -path ./dist -o -path ./dist-global -o -path ./test-artefacts \) \
             -prune -o -newer "$stamp" -print -quit)" ]; then
  stale=1
fi
if [ "$stale" = 1 ]; then
  # Stamped with the time the build started: a file changed while it runs is built next time.
  touch "$stamp.new"
  npm run build
  mv "$stamp.new" "$stamp"
fi
