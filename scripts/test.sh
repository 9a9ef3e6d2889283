#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test of Mivo, building each configuration once:
#   1. installs the packages (scripts/install-deps.sh); the build of step 2 builds the pages once,
#   2. one AddressSanitizer + UndefinedBehaviorSanitizer build of the program, its unit tests and
#      its whole-program tests (the benchmarks are built by scripts/build.sh, not here);
#   3. runs the unit tests, then the whole-program tests (the program over its browser bridge, the
#      service stand-in, the GTK shell under Xvfb, the key hooks, the include floors) against that
#      same sanitized program,
#   4. runs the page tests when the pages exist (npm test in ui/), against the sanitized program;
#      these two steps mostly wait on the program, its windows and a browser, so the builds of the
#      next two steps run meanwhile in the background, in the time the tests leave idle (their
#      output is shown when they fail),
#   5. ThreadSanitizer build of the threaded tests only (capture files and their disk writers, mixing, halves, status, plugin,
#      the dictation engine); runs them,
#   6. fuzzes the strict readers for a short while (MIVO_FUZZ_SECONDS, default 60; 0 skips it).
# Ends with one line over every ctest run: "tests: N passed, N failed".
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-$here/.cache/ccache}"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
jobs="$(nproc)"
logs="$(mktemp -d)"
step() { echo "== $1 ($(date -u +%H:%M:%S))"; }

bash scripts/install-deps.sh

step "pages and the sanitizer build (address, undefined behaviour): program, unit and whole-program tests"
MIVO_BUILD_TARGETS="mivo mivo_whole_program_tests tests/all" \
  bash scripts/build.sh build-asan -DMIVO_SANITIZE=ON -DMIVO_BENCH=OFF -DMIVO_WERROR=ON
step "packaging: the staged install and its validators, a read-only source tree without the test libraries"
bash scripts/check-packaging.sh build-asan
step "unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 -LE whole-program 2>&1 | tee "$logs/asan.log"

# The PulseAudio tests stay out of the ThreadSanitizer step: libpulse's own threads are not
# instrumented, so their locking shows as races.
tsan_dirs=(tests/capture/encode tests/capture/mix tests/capture/audio tests/capture/status tests/capture/plugin tests/dictation/engine)
fuzz_seconds="${MIVO_FUZZ_SECONDS:-60}"
# The ThreadSanitizer and fuzz builds, in a process group of their own (ended if a step fails).
step "the thread sanitizer and fuzz builds start in the background (shown when they end)"
# They run in the idle scheduling class where the kernel allows it (else at the lowest priority):
# on the cores that the tests in front, which mostly wait on timers and on the program's answers,
# leave idle, giving way as soon as a test wants one.
in_idle_time() {
  if chrt --idle 0 true 2>/dev/null; then chrt --idle 0 nice -n 19 "$@"; else nice -n 19 "$@"; fi
}
set -m
(
  in_idle_time cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_TSAN=ON -DMIVO_BENCH=OFF -DMIVO_CCACHE=ON >/dev/null
  in_idle_time cmake --build build-tsan -j "$((jobs + 1))" --target "${tsan_dirs[@]/%//all}"
  if [ "$fuzz_seconds" != 0 ]; then in_idle_time bash tests/fuzz/run.sh --build-only; fi
) >"$logs/builds.log" 2>&1 &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT

# The whole program loads GTK, WebKit, GLib and PulseAudio, whose own allocations that live until
# exit would read as leaks: leaks are checked by the unit tests above, every other error here.
export_whole='ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1'
step "whole-program tests against the sanitized program"
env $export_whole ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 -L whole-program 2>&1 \
  | tee "$logs/whole.log"

if [ -f ui/package.json ]; then
  step "page tests"
  (cd ui && env $export_whole MIVO_BIN="$here/build-asan/app/mivo" MIVO_SANITIZED=1 npm test)
fi

step "the thread sanitizer and fuzz builds"
if ! wait "$builds"; then
  tail -n 200 "$logs/builds.log"
  echo "the thread sanitizer or fuzz build failed"
  exit 1
fi
trap - EXIT
grep -E '^\[[0-9]+/[0-9]+\] Linking' "$logs/builds.log" | tail -n 3 || true

step "thread sanitizer (threaded tests)"
: >"$logs/tsan.log"
for d in "${tsan_dirs[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "build-tsan/$d" -j "$jobs" --output-on-failure --timeout 900 -LE 'whole-program|pulse' 2>&1 \
    | tee -a "$logs/tsan.log"
done

if [ "$fuzz_seconds" != 0 ]; then
  step "fuzzing the strict readers"
  bash tests/fuzz/run.sh "$fuzz_seconds"
fi
step "done"

# One closing line over the ctest runs: "tests: N passed, N failed".
total=0
failed=0
for log in "$logs"/asan.log "$logs"/whole.log "$logs"/tsan.log; do
  while read -r line; do
    n_failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    n_total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    total=$((total + n_total))
    failed=$((failed + n_failed))
  done < <(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log")
done
echo "tests: $((total - failed)) passed, $failed failed"
