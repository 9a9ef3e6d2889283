#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Mivo needs.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-19 libclang-rt-19-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev
  libcurl4-openssl-dev curl libssl-dev libsodium-dev libbrotli-dev
  libopus-dev libogg-dev opus-tools ffmpeg sox
  libavformat-dev libavcodec-dev libavutil-dev  # the decoder that judges an import before it is uploaded
  libpulse-dev pulseaudio pulseaudio-utils
  libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libxrandr-dev  # the monitors the X server lists that GDK leaves out
  libatspi2.0-dev at-spi2-core libxcb1-dev libxcb-xinput-dev
  minisign xvfb x11-utils dbus-x11 xdotool openbox
  xterm  # a terminal in front: the whole-program test of a dictation pasted with its own key
  desktop-file-utils appstream librsvg2-bin  # the installed tree's checks, the icon's fixed sizes
  help2man  # the manual page, made from mivo --help
  python3 python3-websockets python3-fusepy fuse3  # fusepy: the stalling disk of the slow-disk test
  chromium
  libdnnl-dev libonnx-dev libprotobuf-dev python3-onnx python3-numpy espeak-ng
  libicu-dev
  pocketsphinx pocketsphinx-en-us libpocketsphinx-dev libsphinxbase-dev
  asc-music  # 10 MB of music that the speech model was not fitted on: the all-day tests play it
)
# MIVO_HAND_TRIALS=1 adds the applications that docs/running.md's dictation trials by hand paste
# into, Firefox and a Qt field (large, so neither CI nor the test command needs them).
if [ "${MIVO_HAND_TRIALS:-}" = 1 ]; then
  PKGS+=(firefox-esr python3-pyqt5)
fi
# The pages are built with the machine's Node.js and npm; Debian's where the machine has none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PKGS+=(nodejs npm)
fi
# One query for the whole list (a dpkg call per package costs seconds on every run).
declare -A installed=()
while read -r name status; do
  [ "$status" = "ii" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PKGS[@]}" 2>/dev/null || true)
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The pages' packages, fetched once here (also into npm's cache): the build takes them from
# ui/node_modules, or installs them from that cache alone, and never fetches them itself.
# A source tree whose ui/ is read-only (no write permission in its mode, which root would pass over)
# stays as it is: the packages go into npm's cache alone, from a copy of the lockfile, and a build
# installs them into its own folder from there. (A packager's build that runs no npm at all takes
# pages built beforehand: -DMIVO_PREBUILT_PAGES, docs/running.md.)
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "$(find "$here/ui" -maxdepth 0 -perm -u=w)" ]; then
  echo "ui/ is read-only: its packages are fetched into npm's cache only, not installed in ui/node_modules"
  cache_only="$(mktemp -d)"
  cp "$here/ui/package.json" "$here/ui/package-lock.json" "$cache_only/"
  (cd "$cache_only" && npm ci --no-audit --no-fund --ignore-scripts) || { rm -rf "$cache_only"; exit 1; }
  rm -rf "$cache_only"
elif [ ! -f "$here/ui/node_modules/.package-lock.json" ] ||
   [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
  (cd "$here/ui" && npm ci --no-audit --no-fund)
fi
