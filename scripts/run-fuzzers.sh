#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds over a scratch copy of its committed
# corpus, as many at once as this process has cores (nproc). Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target and leaves its exit status (non-zero: it found a crash or a leak) in NAME.status.
fuzz() {
  local binary=$1 corpus=$2 name result=0
  name=$(basename "$binary")
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/ 2>/dev/null || true
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" > "$work/$name.log" 2>&1 || result=$?
  echo "$result" > "$work/$name.status"
}

# Prints what one finished target reported.
report() {
  local name=$1 status=$2
  if [ "$status" != 0 ]; then
    echo "fuzz target $name failed:"; tail -40 "$work/$name.log"
  else
    echo "-- $name for ${seconds}s"
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$name.log" | sed "s/^/   /"
  fi
}

jobs=$(nproc)
names=()
while read -r binary corpus; do
  [ -n "$binary" ] || continue
  # Keep at most $jobs targets running.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz "$binary" "$corpus" < /dev/null &
  names+=("$(basename "$binary")")
done < "$build/fuzzers.txt"
wait

status=0
for name in "${names[@]}"; do
  result=$(cat "$work/$name.status" 2>/dev/null || echo "no status")
  report "$name" "$result"
  [ "$result" = 0 ] || status=1
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets listed in $build/fuzzers.txt"; status=1; }
exit $status
