#!/usr/bin/env bash
# What a packager meets, checked in a few seconds against a build folder that holds the program:
#   1. `cmake --install <build> --prefix /usr` into a staging DESTDIR lays out the program, its
#      manual page, the desktop entry, the AppStream file and the icon (scalable and at its fixed
#      sizes), and desktop-file-validate, appstreamcli and man (its warnings) accept them; the
#      program declares the web engine it loads by name (its .note.dlopen ELF note names the soname
#      of the WebKitGTK that pkg-config finds);
#   2. a read-only copy of the source tree configures without the test libraries
#      (-DBUILD_TESTING=OFF, GoogleTest and Google Benchmark out of reach) and builds its pages
#      into a build folder of its own, the packages from npm's cache, writing nothing in the copy;
#      configured again with a copy of those pages as built beforehand (-DMIVO_PREBUILT_PAGES), with a
#      fresh HOME and no npm that works, its pages' step runs nothing and what embeds the pages reads
#      the copy; given a folder without pages, it stops at configure time, naming what is missing;
#   3. a missing help2man or rsvg-convert stops the configuration and names the switch that leaves
#      its part out, and a switch that is off is said (cmake/install_tools.cmake);
#   4. the sources (a checkout, whose last commit has a date of its own) configure as a Release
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
         share/metainfo/app.mivo.desktop.metainfo.xml share/icons/hicolor/scalable/apps/app.mivo.desktop.svg \
         share/icons/hicolor/16x16/apps/app.mivo.desktop.png share/icons/hicolor/256x256/apps/app.mivo.desktop.png; do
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
# The web engine, which the program loads by name when the GTK shell starts: declared in the
# program's ELF dlopen note (type 0x407c0c0a, owner FDO, JSON text), whose soname is the one of the
# library pkg-config's webkit2gtk-4.1 links, with the priority "required".
webkit_lib="$(pkg-config --variable=libdir webkit2gtk-4.1)/libwebkit2gtk-4.1.so"
webkit_soname="$(objdump -p "$webkit_lib" | awk '$1 == "SONAME" { print $2 }')"
declared="$(python3 - "$stage/usr/bin/mivo" <<'PY'
import json, struct, sys
with open(sys.argv[1], "rb") as f:
    elf = f.read(64)
    assert elf[:4] == b"\x7fELF" and elf[4] == 2 and elf[5] == 1, "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    f.seek(shoff)
    table = f.read(shentsize * shnum)
    def section(i):
        name, kind, _, _, offset, size = struct.unpack_from("<IIQQQQ", table, i * shentsize)
        return name, kind, offset, size
    def read(offset, size):
        f.seek(offset)
        return f.read(size)
    _, _, names_at, names_size = section(shstrndx)
    names = read(names_at, names_size)
    for i in range(shnum):
        name, kind, offset, size = section(i)
        if names[name:names.index(b"\0", name)] != b".note.dlopen" or kind != 7:  # SHT_NOTE
            continue
        data, at = read(offset, size), 0
        while at + 12 <= len(data):
            namesz, descsz, note_type = struct.unpack_from("<III", data, at)
            owner = data[at + 12:at + 12 + namesz].rstrip(b"\0")
            text_at = at + 12 + (namesz + 3) // 4 * 4
            text = data[text_at:text_at + descsz].rstrip(b"\0")
            if owner == b"FDO" and note_type == 0x407C0C0A:
                for entry in json.loads(text):
                    for soname in entry.get("soname", []):
                        print(entry.get("priority", ""), soname)
            at = text_at + (descsz + 3) // 4 * 4
PY
)" || bad "the installed program's ELF notes cannot be read"
[ -n "$webkit_soname" ] || bad "the soname of $webkit_lib cannot be read"
grep -qx "required $webkit_soname" <<<"$declared" ||
  bad "the installed program does not declare the web engine $webkit_soname as required in its .note.dlopen (it declares: ${declared:-nothing})"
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
  # The same build folder given those pages as built beforehand (a copy of them elsewhere), with a
  # fresh HOME (no npm cache) and an npm that fails: the pages' step runs nothing, and the embedded
  # pages' table and the global scripts' are made from the copy.
  prebuilt="$work/prebuilt-pages"
  mkdir -p "$prebuilt" "$work/no-npm" "$work/home"
  cp -r "$work/build/pages/dist" "$work/build/pages/dist-global" "$prebuilt/"
  printf '#!/bin/sh\necho "npm ran: $*" >>"%s/npm-ran"\nexit 1\n' "$work" >"$work/no-npm/npm"
  chmod +x "$work/no-npm/npm"
  if ! HOME="$work/home" PATH="$work/no-npm:$PATH" cmake -S "$src" -B "$work/build" -DMIVO_PREBUILT_PAGES="$prebuilt" \
         >"$work/prebuilt.log" 2>&1; then
    cat "$work/prebuilt.log"
    bad "the read-only copy does not configure with MIVO_PREBUILT_PAGES"
  elif ! grep -q "The pages are taken as built in $prebuilt" "$work/prebuilt.log"; then
    bad "configuring with MIVO_PREBUILT_PAGES does not say the pages are taken as built"
  elif ! HOME="$work/home" PATH="$work/no-npm:$PATH" cmake --build "$work/build" --target mivo_pages \
         >>"$work/prebuilt.log" 2>&1; then
    tail -n 40 "$work/prebuilt.log"
    bad "with MIVO_PREBUILT_PAGES the pages' step fails"
  else
    embed="$(ninja -C "$work/build" -t commands app/context/embedded/ui_files_table.cpp | tail -n 1)"
    globals="$(ninja -C "$work/build" -t commands app/context/policy/global_scripts_table.cpp | tail -n 1)"
    grep -q "mivo_ui_embed $prebuilt/dist " <<<"$embed" ||
      bad "with MIVO_PREBUILT_PAGES the pages embedded are not the ones given: $embed"
    grep -q -- "-DROOT=$prebuilt/dist-global " <<<"$globals" ||
      bad "with MIVO_PREBUILT_PAGES the global scripts embedded are not the ones given: $globals"
  fi
  [ ! -e "$work/npm-ran" ] || bad "a build with MIVO_PREBUILT_PAGES ran npm: $(cat "$work/npm-ran")"
  # A folder without the pages stops the configuration, naming a missing file and the way to make them.
  mkdir -p "$work/no-pages"
  if cmake -S "$src" -B "$work/build" -DMIVO_PREBUILT_PAGES="$work/no-pages" >"$work/refused.log" 2>&1; then
    bad "a MIVO_PREBUILT_PAGES folder without pages configures"
  elif ! tr -s ' \n' ' ' <"$work/refused.log" | grep -q "lacks $work/no-pages/dist/index.html.*build_if_changed.sh"; then
    cat "$work/refused.log"
    bad "a MIVO_PREBUILT_PAGES folder without pages is refused without naming what is missing"
  fi
  if [ "$(listing)" != "$before" ]; then
    bad "configuring and building wrote in the source tree:"
    diff <(echo "$before") <(listing) | head -n 20 || true
  fi
  [ "$failed" = 0 ] && echo "ok: a read-only copy of the sources configures without the test libraries, builds its pages elsewhere, and takes pages built beforehand without npm"
fi

# 3. The install's tools: a missing one stops the configuration, a switch that is off is said.
cat >"$work/tools.cmake" <<'CMAKE'
include(${HERE}/cmake/install_tools.cmake)
set(MIVO_INSTALL_MAN_PAGE ${SWITCH})
mivo_install_tool(MIVO_HELP2MAN help2man SWITCH MIVO_INSTALL_MAN_PAGE PACKAGE help2man MAKES "manual page (mivo.1)")
CMAKE
cmake_bin="$(command -v cmake)"
if PATH="$work/no-npm" "$cmake_bin" -DHERE="$here" -DSWITCH=ON -P "$work/tools.cmake" >"$work/tools.log" 2>&1; then
  bad "a configuration without help2man goes on"
elif ! tr -s ' \n' ' ' <"$work/tools.log" | grep -q "help2man is not installed.*install help2man.*-DMIVO_INSTALL_MAN_PAGE=OFF"; then
  bad "a configuration without help2man does not say what to do: $(cat "$work/tools.log")"
fi
PATH="$work/no-npm" "$cmake_bin" -DHERE="$here" -DSWITCH=OFF -P "$work/tools.cmake" >"$work/tools.log" 2>&1 ||
  bad "a configuration with MIVO_INSTALL_MAN_PAGE=OFF stops: $(cat "$work/tools.log")"
grep -q "MIVO_INSTALL_MAN_PAGE is OFF: the install holds no manual page" "$work/tools.log" ||
  bad "a configuration with MIVO_INSTALL_MAN_PAGE=OFF does not say so"
[ "$failed" = 0 ] && echo "ok: a missing install tool stops the configuration with what to do, and a switch that is off is said"

# 4. The benchmarks without the tests, in a Release build, on a fixed date (2023-11-14 UTC).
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
