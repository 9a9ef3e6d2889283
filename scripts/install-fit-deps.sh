#!/usr/bin/env bash
# Installs the Debian 12 packages that fitting the speech model and measuring its goals need
# (tools/fit_speech_model.py): the voices, the sound tools, numpy on OpenBLAS, and the packages of
# recorded music, songs, people and desk sounds that the fitting and the held-out goals are made of.
# Not needed to build, run or test Mivo (scripts/install-deps.sh does that). With --more-voices the
# fitting also reads 0ad-data and asterisk's prompts: pass --more-voices here too to install them.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  python3 python3-numpy python3-onnx libopenblas0-pthread libopus0
  espeak-ng festival festvox-us-slt-hts flite sox ffmpeg fluidsynth fluid-soundfont-gm
  # music fitted on
  wesnoth-1.16-music colobot-common-sounds drascula-music tuxtype-data freedroidrpg-data neverball-data
  pingus-data hedgewars-data megaglest-data lincity-ng-data extremetuxracer-data frozen-bubble-data
  mu-cade-data torus-trooper-data gunroar-data titanion-data tumiki-fighters-data parsec47-data
  rrootage-data noiz2sa-data openttd-openmsx
  fretsonfire-songs-sectoid  # songs with a sung lead, fitted on
  # desk and office sounds
  sound-theme-freedesktop gnome-audio
  # recorded people
  klettres-data ktuberling-data
  # held out: measured by the goals, never fitted on
  asc-music warzone2100-music xmoto-data pushover-data
  fretsonfire-songs-muldjord  # songs with a sung lead, held out
)
if [ "${1:-}" = "--more-voices" ]; then
  PKGS+=(0ad-data asterisk-core-sounds-en-g722 asterisk-core-sounds-es-g722 asterisk-core-sounds-fr-g722
         asterisk-core-sounds-ru-g722)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
