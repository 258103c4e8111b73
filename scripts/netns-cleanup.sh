#!/usr/bin/env bash
# Deletes the network namespaces that the bad-network tests (tests/reliability/netns) created and
# left behind because their process was killed: names "kestro-rel-PID-…" whose PID is gone.
# Processes still running inside such a namespace (a box or a client) are killed first.
# Needs root; does nothing elsewhere.
set -u
[ "$(id -u)" = 0 ] || exit 0
command -v ip >/dev/null || exit 0
for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^kestro-rel-' || true); do
  pid=${name#kestro-rel-}
  pid=${pid%%-*}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    continue
  fi
  for inside in $(ip netns pids "$name" 2>/dev/null); do kill -9 "$inside" 2>/dev/null || true; done
  ip netns del "$name" && echo "deleted stale namespace $name"
done
exit 0
