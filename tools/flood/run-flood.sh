#!/usr/bin/env bash
# A flood of one-packet sources against orld, as an attacker on the segment would send it: orld runs
# on two groups in a network namespace of its own, one group gets a new RTP source per packet at
# RATE packets/s for SECS seconds, the other a demo talker's transmission every few seconds. Prints
# orld's resident memory before, during and after the flood, how SIGTERM ends it and whether orld
# marked the stop clean; the run's directory keeps the recordings, the database and orld's output.
# Usage (root): bash tools/flood/run-flood.sh <build directory> [SECS] [RATE]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-flood.sh <build directory> [secs] [rate]}" && pwd)"
secs="${2:-60}"
rate="${3:-2000}"
if [ "${FLOOD_IN_NAMESPACE:-}" != 1 ]; then
  run=$(bash "$root/tools/demo/prepare.sh" "${FLOOD_RUN:-$root/tools/flood/run}")
  rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run/talks.txt" "$run/status.json"
  cat > "$run/groups.json" <<'GROUPS'
{"groups":[
 {"id":"flooded","type":1,"name":"Flooded","rx":{"address":"239.255.77.1","port":47000},"tx":{"address":"239.255.77.1","port":47000},"txAudio":{"encoder":1}},
 {"id":"quiet","type":1,"name":"Quiet","rx":{"address":"239.255.77.2","port":47002},"tx":{"address":"239.255.77.2","port":47002},"txAudio":{"encoder":1}}
]}
GROUPS
  FLOOD_IN_NAMESPACE=1 FLOOD_RUN="$run" exec unshare --net bash "$0" "$build" "$secs" "$rate"
fi

run="$FLOOD_RUN"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
"$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2>&1 &
orld=$!
for _ in $(seq 1 300); do grep -q '"state":1' "$run/status.json" 2>/dev/null && break; sleep 0.1; done
rss() { awk '/VmRSS/{print int($2/1024)}' "/proc/$orld/status"; }
echo "joined; resident memory $(rss) MB"
python3 "$here/flood.py" 239.255.77.1 47000 "$rate" "$secs" &
flood=$!
max=0
next=0
while kill -0 "$flood" 2>/dev/null; do
  if [ "$(date +%s)" -ge "$next" ]; then
    "$build/tools/talker/orld_demo_talker" 239.255.77.2 47002 127.0.0.1 >> "$run/talks.txt"
    next=$(( $(date +%s) + 5 ))
  fi
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  sleep 0.5
done
echo "flood over; resident memory at most ${max} MB during it; $(wc -l < "$run/talks.txt") transmissions on the quiet group"
for i in $(seq 1 60); do
  sleep 1
  [ $((i % 15)) -eq 0 ] && echo "resident memory ${i} s after the flood: $(rss) MB"
done
started=$(date +%s%N)
kill -TERM "$orld"
wait "$orld"
code=$?
echo "SIGTERM: exit ${code} after $(( ($(date +%s%N) - started) / 1000000 )) ms"
# orld marks a clean stop in its index; a crash or a kill leaves the mark at 0.
shutdown_ok=$(python3 - "$run"/data/*.sqlite <<'QUERY'
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute("SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'").fetchone()
print(row[0] if row else "missing")
QUERY
)
echo "shutdown_ok: ${shutdown_ok}"
echo "recordings: quiet $(ls "$run/data/timelines/quiet" 2>/dev/null | wc -l), flooded $(ls "$run/data/timelines/flooded" 2>/dev/null | wc -l); run: $run"
