#!/bin/sh
# Builds the benchmark targets in Release and runs the benchmark runner; the table goes to
# bench/RESULTS.md and standard output. Options after the first are passed to run_bench.py
# (--help lists them). BUILD_DIR chooses the build folder (default build-bench in the source folder).
#
#   bench/run.sh                 # the full run (the scan row needs root)
#   bench/run.sh --smoke         # a few seconds, proves the harness works
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=${BUILD_DIR:-$source_dir/build-bench}
jobs=${JOBS:-4}

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_APP=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target kestro_bench_programs
exec python3 "$here/run_bench.py" --build-dir "$build_dir" "$@"
