#!/usr/bin/env bash
# Installs what is needed, builds and runs every test once, in the build where it finds the most:
#
#   ASan + UBSan (Debug, the app included)  every test but bench and package, with leak checks:
#                                           labels unit, integration, ui, journey, figures,
#                                           conformance, reliability
#   TSan (Debug, core only, clang)          the core's unit and integration tests, for data races
#   ordinary (RelWithDebInfo, as shipped)   what cannot run under a sanitizer, the benchmark smoke
#                                           run and the install/.deb check (bench, package); the
#                                           app's journey through its window once more as shipped
#                                           (journey); the flood figures, whose memory and time
#                                           bounds only mean something here (figures)
#   fuzz (clang, libFuzzer)                 each fuzz target for a while over its committed corpus
#
# The ordinary build compiles only the programs that its checks use, and checks that every header
# compiles on its own; the TSan build compiles only what its labels run; every test is compiled
# (and run) in the ASan + UBSan build. Work is spread over the cores this process may use (nproc
# honours taskset). A test that was skipped (no root, no adb, ...) fails the run like a failed one,
# and the end of the output names it. The run also stops if a build lacks a label it should test,
# or if a test carries no label or one that no build here runs.
#
# For quicker local runs: KESTRO_SKIP_SANITIZERS=1 runs every label in the ordinary build instead,
# KESTRO_SKIP_FUZZ=1 leaves out fuzzing, KESTRO_FUZZ_SECONDS sets each target's time (20 s). What
# was left out on request is named at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# What each build runs (CTest labels). The ordinary build compiles only the targets that its
# labels need; a test that must also run without sanitizers adds its label and target here.
asan_labels=(unit integration ui journey figures conformance reliability)
tsan_labels=(unit integration)
ordinary_labels=(bench package journey figures)
# install; bench smoke; the app as shipped, driven through its window; the flood figures; each
# header of src/ on its own (the libraries compile in unity batches, which would hide a missing
# include)
ordinary_targets=(kestro_installed kestro_bench_programs kestro-app kestro-tvbox kestro_flood_figures_tests
                  kestro_header_check)
all_labels=(unit integration ui journey figures conformance reliability bench package)

jobs=$(nproc)
build=${KESTRO_BUILD_DIR:-$root/build}
reports=()
left_out=()
sanitizers=$([ "${KESTRO_SKIP_SANITIZERS:-0}" = 1 ] && echo 0 || echo 1)
start=$SECONDS

phase_names=()
phase_starts=()
phase() {
  phase_names+=("$1")
  phase_starts+=("$SECONDS")
  echo "== $1 ($(( (SECONDS - start) / 60 )) min so far)"
}

# Each phase's minutes, for the README's table of CI times.
phase_table() {
  local i end
  echo "phase | minutes"
  for i in "${!phase_names[@]}"; do
    [ "${phase_names[$i]}" != summary ] || continue
    end=${phase_starts[$((i + 1))]:-$SECONDS}
    printf '%s | %d.%d\n' "${phase_names[$i]}" $(( (end - phase_starts[i]) / 60 )) \
           $(( (end - phase_starts[i]) % 60 / 6 ))
  done
}

# Stops the run if a label that this build should test has no test in it: a suite that silently
# went missing (an option off, a folder not added) must not look like a suite that passed.
require_labels() {
  local dir=$1; shift
  for label in "$@"; do
    local count
    count=$(ctest --test-dir "$dir" -N -L "^${label}\$" | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -eq 0 ]; then
      echo "no test with label '$label' in $dir: the suite is missing from this build" >&2
      exit 1
    fi
  done
}

# Stops the run if a test has no label, or one that no build of this script runs: such a test would
# run nowhere. Checked in a build that has every test compiled.
require_known_labels() {
  local dir=$1 label unlabelled
  while read -r label; do
    if [[ " ${all_labels[*]} " != *" $label "* ]]; then
      echo "tests with label '$label' in $dir run in no build of scripts/test.sh: add the label there" >&2
      exit 1
    fi
  done < <(ctest --test-dir "$dir" --print-labels | sed -n 's/^  //p')
  unlabelled=$(ctest --test-dir "$dir" -N -LE '.' | sed -n 's/^Total Tests: //p')
  if [ "${unlabelled:-0}" -ne 0 ]; then
    echo "$unlabelled tests in $dir have no label, so no build runs them:" >&2
    ctest --test-dir "$dir" -N -LE '.' | grep 'Test *#' >&2
    exit 1
  fi
}

# Runs ctest over the given labels and keeps its JUnit report for the closing summary. A failure
# does not stop the other builds: the summary names everything that failed or did not run.
run_labels() {
  local dir=$1; shift
  local labels=("$@")
  require_labels "$dir" "${labels[@]}"
  local regex
  regex="^($(IFS='|'; echo "${labels[*]}"))\$"
  reports+=("$dir/ctest-report.xml")
  rm -f "$dir/ctest-rerun-report.xml"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$regex" --timeout 900 \
        --output-junit "$dir/ctest-report.xml" || true
  # A test whose checks passed but whose leak check at exit could not run, because LeakSanitizer
  # itself crashed (an occasional fault of its own), runs once more; the summary names it.
  local crashed
  crashed=$(python3 scripts/ctest-report.py --leak-checker-crashes "$dir/ctest-report.xml")
  if [ -n "$crashed" ]; then
    echo "LeakSanitizer crashed at the exit of these tests; running them once more:" $crashed
    reports+=("$dir/ctest-rerun-report.xml")
    ctest --test-dir "$dir" --output-on-failure --timeout 900 --output-junit "$dir/ctest-rerun-report.xml" \
          -R "^($(echo "$crashed" | sed 's/\./\\./g' | paste -sd '|'))\$" || true
  fi
}

phase "source checks"
python3 scripts/check-coroutines.py

if [ "$sanitizers" = 1 ]; then
  phase "ASan + UBSan: build"
  # The app is on explicitly: a build folder left from a core-only run keeps its old setting.
  cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE="address;undefined" \
        -DKESTRO_BUILD_APP=ON -DKESTRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-asan" -j "$jobs"
  require_known_labels "$build-asan"
  phase "ASan + UBSan: ${asan_labels[*]}"
  # Leaks inside Qt's own libraries are suppressed; tests/lsan.supp names each and says why.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    run_labels "$build-asan" "${asan_labels[@]}"

  phase "TSan: build (core)"
  # clang: quicker than g++ under TSan, and a second compiler's view of the code. Only what the
  # labels run is built (kestro_tests_<label>).
  cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=thread \
        -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_BUILD_APP=OFF -DKESTRO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build-tsan" -j "$jobs" --target "${tsan_labels[@]/#/kestro_tests_}"
  phase "TSan: ${tsan_labels[*]}"
  TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
    run_labels "$build-tsan" "${tsan_labels[@]}"
else
  left_out+=("the ASan + UBSan and TSan builds (KESTRO_SKIP_SANITIZERS=1)")
fi

phase "ordinary build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_APP=ON -DKESTRO_BUILD_BENCH=ON \
      >/dev/null
if [ "$sanitizers" = 1 ]; then
  cmake --build "$build" -j "$jobs" --target "${ordinary_targets[@]}"
  phase "ordinary build: ${ordinary_labels[*]}"
  run_labels "$build" "${ordinary_labels[@]}"
else
  cmake --build "$build" -j "$jobs"
  cmake --build "$build" -j "$jobs" --target kestro_header_check
  require_known_labels "$build"
  phase "ordinary build: every label"
  run_labels "$build" "${all_labels[@]}"
fi

if [ "${KESTRO_SKIP_FUZZ:-0}" != 1 ]; then
  phase "fuzz targets (short runs over the committed corpus)"
  cmake -S . -B "$build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DKESTRO_FUZZ=ON -DKESTRO_BUILD_APP=OFF -DKESTRO_BUILD_BENCH=OFF -DKESTRO_BUILD_TESTS=ON >/dev/null
  cmake --build "$build-fuzz" -j "$jobs" --target kestro_fuzzers
  fuzz_status=0
  bash scripts/run-fuzzers.sh "$build-fuzz" "${KESTRO_FUZZ_SECONDS:-20}" || fuzz_status=$?
else
  fuzz_status=0
  left_out+=("fuzzing (KESTRO_SKIP_FUZZ=1)")
fi

phase "summary"
phase_table
echo "took $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s on $jobs cores"
for part in "${left_out[@]}"; do echo "left out on request: $part"; done
status=0
[ "$fuzz_status" = 0 ] || { echo "a fuzz target failed (above)"; status=1; }
# Last, so that its closing line ends the output: "ctest: N passed, N failed, N skipped".
python3 scripts/ctest-report.py "${reports[@]}" || status=1
exit $status
