#!/usr/bin/env bash
# Keeps a running speech fit in the repository, so that a fit stopped with its machine goes on from
# what was committed:
#
#     tools/keep_fit_run.sh RUNS_DIR MEMBER=CHECKPOINT_DIR[:LOG] ... [--every SECONDS] [--once]
#
# Every SECONDS (default 3000) it copies each member's checkpoint folder into RUNS_DIR/MEMBER (its
# stages' networks, the running stage's state and the fit's key; not the mined windows, which are
# mined again from the network before them, nor the blocks of a mining in progress) with the
# member's log, and commits those files alone. A member's finished model file (MEMBER.onnx beside
# its checkpoint folder) and report are copied too when they are there. To go on after a lost
# machine, copy RUNS_DIR/MEMBER back as the checkpoint folder and run the member's command again.
set -euo pipefail
runs=""
every=3000
once=0
members=()
while [ $# -gt 0 ]; do
  case "$1" in
    --every) every="$2"; shift 2 ;;
    --once) once=1; shift ;;
    *=*) members+=("$1"); shift ;;
    *) runs="$1"; shift ;;
  esac
done
if [ -z "$runs" ] || [ ${#members[@]} -eq 0 ]; then
  echo "usage: $0 RUNS_DIR MEMBER=CHECKPOINT_DIR[:LOG] ... [--every SECONDS] [--once]" >&2
  exit 2
fi
repo="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
mkdir -p "$runs"
runs="$(cd "$runs" && pwd)"

keep_once() {
  local changed=0 spec name rest dir log out f
  for spec in "${members[@]}"; do
    name="${spec%%=*}"
    rest="${spec#*=}"
    dir="${rest%%:*}"
    log=""
    [ "$rest" != "$dir" ] && log="${rest#*:}"
    out="$runs/$name"
    mkdir -p "$out"
    if [ -d "$dir" ]; then
      for f in "$dir"/*.npz "$dir"/fit.json; do
        [ -e "$f" ] || continue
        cmp -s "$f" "$out/$(basename "$f")" || { cp "$f" "$out/"; changed=1; }
      done
      # A running state that its stage has since ended is no longer in the folder: not kept either.
      for f in "$out"/*.running.npz; do
        [ -e "$f" ] || continue
        [ -e "$dir/$(basename "$f")" ] || { git -C "$repo" rm -q --cached --ignore-unmatch "$f"; rm -f "$f"; changed=1; }
      done
    fi
    for f in "$dir.onnx" "$dir.report.json"; do
      [ -e "$f" ] || continue
      cmp -s "$f" "$out/$(basename "$f")" || { cp "$f" "$out/"; changed=1; }
    done
    if [ -n "$log" ] && [ -e "$log" ]; then
      cmp -s "$log" "$out/fit.log" || { cp "$log" "$out/fit.log"; changed=1; }
    fi
  done
  if [ "$changed" = 1 ]; then
    git -C "$repo" add -- "$runs"
    if ! git -C "$repo" diff --cached --quiet -- "$runs"; then
      git -C "$repo" commit -q -m "The speech fit's members as they stand: networks, running states and logs" -- "$runs" \
        || echo "keep_fit_run: the commit failed; tried again next time" >&2
    fi
  fi
}

while true; do
  keep_once
  [ "$once" = 1 ] && break
  sleep "$every"
done
