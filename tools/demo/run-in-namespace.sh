#!/usr/bin/env bash
# The demo inside its own network namespace (started by tools/run-demo.sh through unshare --net):
# loopback carries the demo group's multicast, orld runs on the prepared configuration, one demo
# transmission is sent once the group has joined, and orld runs until Ctrl-C.
#   run-in-namespace.sh <repository root> <run directory>
set -euo pipefail
root="$1"
run="$2"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo

rm -f "$run/status.json"
"$root/build/recorder/orld" "-cfg:$run/orld_conf.json" &
orld=$!
# Ctrl-C reaches orld too; the trap covers a signal sent to this script alone.
trap 'kill -INT "$orld" 2>/dev/null || true' INT TERM

joined=0
for _ in $(seq 1 300); do
  # 1: connected, which the engine reports after the join
  if grep -q '"state":1' "$run/status.json" 2>/dev/null; then joined=1; break; fi
  kill -0 "$orld" 2>/dev/null || break
  sleep 0.1
done
recordings() { ls -t "$run"/data/timelines/demo-group/*.wav 2>/dev/null || true; }
if [ "$joined" = 1 ]; then
  before=$(recordings | wc -l)
  "$root/build/tools/talker/orld_demo_talker" 239.255.77.1 47000 127.0.0.1
  # The recording is saved once the transmission's end arrived; earlier runs' recordings stay.
  for _ in $(seq 1 100); do
    [ "$(recordings | wc -l)" -gt "$before" ] && break
    sleep 0.1
  done
  echo
  if [ "$(recordings | wc -l)" -gt "$before" ]; then
    echo "recording:  $(recordings | head -n 1)"
  else
    echo "recording:  none made (see orld's output above)"
  fi
  echo "database:   $run/data/ostrel-engine.sqlite"
  echo "report:     $run/status.json"
  echo "orld runs until Ctrl-C"
  echo
else
  echo "run-demo: the demo group did not join (see orld's output above)" >&2
fi

# wait returns early when the trap runs; the last wait gives orld's own exit status.
while kill -0 "$orld" 2>/dev/null; do
  wait "$orld" || true
done
status=0
wait "$orld" || status=$?
exit "$status"
