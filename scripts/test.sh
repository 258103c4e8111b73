#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the normal build with all
# labels, then every test but the benchmarks again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the core under ThreadSanitizer, then each fuzz target briefly over
# its committed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
build=${KESTRO_BUILD_DIR:-$root/build}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Runs ctest and keeps its closing line ("100% tests passed, 0 tests failed out of N") for the summary.
run_ctest() {
  local status=0
  ctest "$@" 2>&1 | tee -a "$summary" || status=$?
  return $status
}

echo "== source checks"
python3 scripts/check-coroutines.py

echo "== build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

echo "== tests"
run_ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

if [ "${KESTRO_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== all tests but the benchmarks under ASan and UBSan"
  # The app is on explicitly: a build folder left from a core-only run keeps its old setting.
  cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE="address;undefined" \
        -DKESTRO_BUILD_APP=ON -DKESTRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-asan" -j "$jobs"
  # Leaks inside Qt's own libraries are suppressed; tests/lsan.supp names each and says why.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    run_ctest --test-dir "$build-asan" --output-on-failure -j "$jobs" \
              -L '^(unit|integration|ui|journey|conformance|reliability)$' --timeout 900
fi

if [ "${KESTRO_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== core tests under TSan"
  cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=thread \
        -DKESTRO_BUILD_APP=OFF -DKESTRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-tsan" -j "$jobs"
  TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
    run_ctest --test-dir "$build-tsan" --output-on-failure -j "$jobs" -L 'unit|integration' --timeout 900
fi

if [ "${KESTRO_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets (short runs over the committed corpus)"
  cmake -S . -B "$build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DKESTRO_FUZZ=ON -DKESTRO_BUILD_APP=OFF -DKESTRO_BUILD_BENCH=OFF -DKESTRO_BUILD_TESTS=ON >/dev/null
  cmake --build "$build-fuzz" -j "$jobs" --target kestro_fuzzers
  bash scripts/run-fuzzers.sh "$build-fuzz" "${KESTRO_FUZZ_SECONDS:-20}"
fi
passed=0
failed=0
while read -r total fails; do
  passed=$((passed + total - fails))
  failed=$((failed + fails))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests* failed out of \([0-9]*\).*/\2 \1/p' "$summary")
echo "== all tests passed"
echo "ctest: $passed passed, $failed failed"
