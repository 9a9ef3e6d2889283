#!/usr/bin/env bash
# Runs the recording-path benchmark from a build folder (builds nothing).
#   bench/mix/run.sh <build folder> [--seconds N] [--keep DIR]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build folder> [bench_mix options]" >&2
  exit 2
fi
build="$1"; shift
exe="$build/bench/mix/bench_mix"
if [ ! -x "$exe" ]; then
  echo "$exe is missing: build the target bench_mix in $build first" >&2
  exit 1
fi
exec "$exe" "$@"
