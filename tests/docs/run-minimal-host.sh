#!/usr/bin/env bash
# Runs the host guide's example inside the network namespace ctest started it in (unshare --net):
# once the example has joined its group, the demo talker sends one transmission to it, and the
# example must report it heard and exit 0.
#   run-minimal-host.sh <minimal_host> <orld_demo_talker>
set -euo pipefail
host="$1"
talker="$2"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=minimal-host \
  -keyout "$work/identity.key" -out "$work/identity.crt" 2>/dev/null
"$host" "$work/data" "$work/identity.crt" "$work/identity.key" 239.255.77.1 47000 120 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 1200); do
  grep -q '^joined' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^joined' "$work/out" || { cat "$work/out"; echo "the example never joined its group"; exit 1; }
"$talker" 239.255.77.1 47000 127.0.0.1
status=0
wait "$pid" || status=$?
cat "$work/out"
[ "$status" = 0 ] || { echo "the example exited with $status"; exit 1; }
grep -q 'transmission on example ended' "$work/out"
