#!/usr/bin/env bash
# What a packager meets, checked in a few seconds against a build folder that holds the program:
#   1. `cmake --install <build> --prefix /usr` into a staging DESTDIR lays out the program, its
#      manual page, the desktop entry, the AppStream file and the icon, and desktop-file-validate,
#      appstreamcli and man (its warnings) accept them;
#   2. a read-only copy of the source tree configures without the test libraries
#      (-DBUILD_TESTING=OFF, GoogleTest and Google Benchmark out of reach) and builds its pages
#      into a build folder of its own, the packages from npm's cache, writing nothing in the copy;
#   3. the sources (a checkout, whose last commit has a date of its own) configure as a Release
#      build of the benchmarks without the tests (-DBUILD_TESTING=OFF -DMIVO_BENCH=ON), with
#      SOURCE_DATE_EPOCH set: the AppStream file's release is that day, and the file whose inlined
#      code GCC 12's optimiser once warned about (service/import/sound_copy.cpp) compiles there
#      without a warning.
# Usage: scripts/check-packaging.sh <build folder>
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: check-packaging.sh <build folder>}" && pwd)"
work="$(mktemp -d)"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
bad() { echo "FAILED: $*"; failed=1; }

# 1. The staged install.
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in bin/mivo share/man/man1/mivo.1 share/applications/app.mivo.desktop.desktop \
         share/metainfo/app.mivo.desktop.metainfo.xml share/icons/hicolor/scalable/apps/app.mivo.desktop.svg; do
  [ -f "$stage/usr/$f" ] || bad "the install laid out no /usr/$f"
done
[ -x "$stage/usr/bin/mivo" ] || bad "the installed program is not executable"
desktop-file-validate "$stage/usr/share/applications/app.mivo.desktop.desktop" || bad "desktop-file-validate refused the entry"
appstreamcli validate --no-net "$stage/usr/share/metainfo/app.mivo.desktop.metainfo.xml" || bad "appstreamcli refused the metainfo file"
grep -qx 'MimeType=x-scheme-handler/mivo;' "$stage/usr/share/applications/app.mivo.desktop.desktop" ||
  bad "the desktop entry does not handle mivo: links"
# The one version: the program's and the metainfo file's.
version="$(sed -nE 's/^project\(mivo VERSION ([0-9.]+).*/\1/p' "$here/CMakeLists.txt")"
grep -q "<release version=\"$version\"" "$stage/usr/share/metainfo/app.mivo.desktop.metainfo.xml" ||
  bad "the metainfo file does not name version $version"
# (A sanitizer build's program: what the libraries it loads keep until exit is no leak of ours.)
case "$(ASAN_OPTIONS=detect_leaks=0 "$stage/usr/bin/mivo" --version)" in
  "Mivo $version, build $version-"*) ;;
  *) bad "the installed program does not say version $version" ;;
esac
# The manual page: made from the program's --help at build time (never written in the source tree),
# read by man without a warning, its NAME line one that whatis and apropos take, its version the
# program's, the switches of --help in it, both forms of the command in its SYNOPSIS, and its FILES
# and SEE ALSO.
page="$stage/usr/share/man/man1/mivo.1"
if [ -f "$page" ]; then
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || echo "man failed")"
  [ -z "$warnings" ] || bad "man warns about the manual page: $warnings"
  lexgrog "$page" | grep -q 'mivo - ' || bad "the manual page's NAME line cannot be read: $(lexgrog "$page" 2>&1)"
  rendered="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null | col -b)"
  grep -q "mivo $version" <<<"$rendered" || bad "the manual page does not name version $version"
  for switch in MIVO_PLATFORM MIVO_SHELL MIVO_BROWSER_PORT MIVO_CALLBACK_PORTS MIVO_LOG XDG_RUNTIME_DIR --help --version; do
    grep -q -- "$switch" <<<"$rendered" || bad "the manual page does not mention $switch"
  done
  # Both forms of the command in its SYNOPSIS; the data folders and the related pages after.
  synopsis="$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$rendered")"
  { grep -q 'mivo \[LINK\.\.\.\]' <<<"$synopsis" && grep -q 'mivo --help | --version' <<<"$synopsis"; } ||
    bad "the manual page's SYNOPSIS does not hold both forms: $synopsis"
  for section in FILES "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || bad "the manual page has no $section"
  done
  grep -q '\.local/share/app\.mivo\.desktop' <<<"$rendered" || bad "the manual page's FILES do not name the data folder"
fi
[ "$failed" = 0 ] && echo "ok: the staged install ($(cd "$stage" && find . -type f | wc -l) files) passes the validators"

# 2. A read-only copy of the sources (what git tracks, and new files it does not ignore).
src="$work/src"
mkdir -p "$src"
if git -C "$here" rev-parse --show-toplevel >/dev/null 2>&1; then
  # (A tracked file deleted in the checkout is left out.)
  (cd "$here" && git ls-files -z -co --exclude-standard |
     tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$src" -xf -
else
  (cd "$here" && tar -cf - --exclude='./build*' --exclude=./.cache --exclude=node_modules --exclude=./ui/dist \
     --exclude=./ui/dist-global --exclude=./ui/test-artefacts .) | tar -C "$src" -xf -
fi
chmod -R a-w "$src"
listing() { find "$src" -printf '%p %T@ %s %m\n' | sort; }
before="$(listing)"
if ! cmake -G Ninja -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DMIVO_BENCH=OFF \
       -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  bad "the read-only copy does not configure with BUILD_TESTING=OFF and no test libraries"
elif ! cmake --build "$work/build" --target mivo_pages >"$work/pages.log" 2>&1; then
  tail -n 40 "$work/pages.log"
  bad "the read-only copy's pages do not build into a build folder of their own"
else
  [ -f "$work/build/pages/dist/index.html" ] && [ -f "$work/build/pages/dist-global/shell.js" ] ||
    bad "the pages are not in the build folder's pages/"
  if [ "$(listing)" != "$before" ]; then
    bad "configuring and building wrote in the source tree:"
    diff <(echo "$before") <(listing) | head -n 20 || true
  fi
  [ "$failed" = 0 ] && echo "ok: a read-only copy of the sources configures without the test libraries and builds its pages elsewhere"
fi

# 3. The benchmarks without the tests, in a Release build, on a fixed date (2023-11-14 UTC).
bench="$work/bench"
if ! SOURCE_DATE_EPOCH=1700000000 cmake -G Ninja -S "$here" -B "$bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
       -DMIVO_BENCH=ON -DMIVO_WERROR=ON >"$work/bench.log" 2>&1; then
  cat "$work/bench.log"
  bad "the sources do not configure the benchmarks with BUILD_TESTING=OFF"
else
  release="$(grep -o '<release [^>]*>' "$bench/data/app.mivo.desktop.metainfo.xml" || true)"
  [ "$release" = "<release version=\"$version\" date=\"2023-11-14\"/>" ] ||
    bad "with SOURCE_DATE_EPOCH=1700000000 the AppStream file says $release"
  ninja -C "$bench" service/import/CMakeFiles/mivo_import.dir/sound_copy.cpp.o >"$work/release.log" 2>&1 ||
    { tail -n 30 "$work/release.log"; bad "a Release build of service/import/sound_copy.cpp warns"; }
  [ "$failed" = 0 ] && echo "ok: the benchmarks configure without the tests, the release date is SOURCE_DATE_EPOCH's, and a Release build of the sound copy is quiet"
fi
exit "$failed"
