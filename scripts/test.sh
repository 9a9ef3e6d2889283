#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test of Mivo:
#   1. installs the packages (scripts/install-deps.sh),
#   2. builds and runs the C++ tests (ctest),
#   3. builds them again with AddressSanitizer + UndefinedBehaviorSanitizer and runs them,
#   4. builds the capture tests (mixing, halves, status, plugin: the threaded part) with
#      ThreadSanitizer and runs them,
#   5. runs the page tests when the pages exist (npm test in ui/),
#   6. runs the JSON reader's fuzz target for a short while (MIVO_FUZZ_SECONDS, default 60; 0 skips it).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-$here/.cache/ccache}"
jobs="$(nproc)"

bash scripts/install-deps.sh

echo "== build and test"
bash scripts/build.sh build -DMIVO_BENCH=ON
logs="$(mktemp -d)"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$logs/plain.log"

echo "== sanitizers (address, undefined behaviour)"
bash scripts/build.sh build-asan -DMIVO_SANITIZE=ON -DMIVO_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 -LE no-sanitizer 2>&1 | tee "$logs/asan.log"

# The PulseAudio tests stay out: libpulse's own threads are not instrumented, so their locking
# shows as races.
echo "== thread sanitizer (capture threads)"
tsan_dirs=(tests/capture/mix tests/capture/audio tests/capture/status tests/capture/plugin)
cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_TSAN=ON -DMIVO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_dirs[@]/%//all}"
: >"$logs/tsan.log"
for d in "${tsan_dirs[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "build-tsan/$d" -j "$jobs" --output-on-failure --timeout 900 -LE 'no-sanitizer|pulse' 2>&1 \
    | tee -a "$logs/tsan.log"
done

if [ -f ui/package.json ]; then
  echo "== page tests"
  (cd ui && npm ci --no-audit --no-fund && npm test)
fi

if [ "${MIVO_FUZZ_SECONDS:-60}" != 0 ]; then
  echo "== fuzzing the strict JSON reader"
  bash tests/fuzz/run.sh "${MIVO_FUZZ_SECONDS:-60}"
fi

# One closing line over the ctest runs: "tests: N passed, N failed".
total=0
failed=0
for log in "$logs"/plain.log "$logs"/asan.log "$logs"/tsan.log; do
  while read -r line; do
    n_failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    n_total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    total=$((total + n_total))
    failed=$((failed + n_failed))
  done < <(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log")
done
echo "tests: $((total - failed)) passed, $failed failed"
