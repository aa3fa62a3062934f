#!/usr/bin/env bash
# A flood of spoofed sources spread over many groups against orld, as an attacker on the segment
# would send it: orld runs on GROUPS groups (50 by default) in a network namespace of its own; every
# group but the last gets new random RTP sources of PACKETS packets each in sequence (1 by default),
# each source to one group, RATE packets/s over all of them for SECS seconds; every 5 s a demo
# talker's transmission goes to the first (flooded) group and one to the last (unflooded) group,
# and one more to each right after the flood. Prints the machine's cores and load, orld's resident
# memory during and after the flood, the recordings begun per second at most (from the index)
# against orld's bound, its CPU in the seconds after the flood, each talker's recordings against
# what it sent (the unflooded group's must be whole, the flooded group's may lack its first 100 ms),
# how SIGTERM ends orld (at STOP_AT seconds into the flood when set, else 30 s after it) and whether
# orld marked the stop clean. Exit 0 when every bound held.
# Usage (root): bash tools/flood/run-flood-groups.sh <build directory> [SECS] [RATE] [GROUPS] [PACKETS]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-flood-groups.sh <build directory> [secs] [rate] [groups]}" && pwd)"
secs="${2:-40}"
rate="${3:-5000}"
groups="${4:-50}"
packets="${5:-1}"
# Group i (from 0) listens on 239.255.78.1 + i, port 48000 + 2 i; the last one is not flooded.
address() { python3 -c "import ipaddress, sys; print(ipaddress.IPv4Address('239.255.78.1') + int(sys.argv[1]))" "$1"; }
if [ "${FLOOD_IN_NAMESPACE:-}" != 1 ]; then
  run=$(bash "$root/tools/demo/prepare.sh" "${FLOOD_RUN:-$root/tools/flood/run/groups}") || exit 1
  rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run"/talks-*.txt "$run/status.json" "$run"/orld.*
  python3 - "$groups" > "$run/groups.json" <<'GROUPS'
import json, sys
n = int(sys.argv[1])
import ipaddress
def at(i): return str(ipaddress.IPv4Address("239.255.78.1") + i)
print(json.dumps({"groups": [{"id": "g%02d" % (i + 1), "type": 1, "name": "G%02d" % (i + 1),
                              "rx": {"address": at(i), "port": 48000 + 2 * i},
                              "tx": {"address": at(i), "port": 48000 + 2 * i},
                              "txAudio": {"encoder": 1}} for i in range(n)]}))
GROUPS
  echo "flood over groups: ${rate} packets/s of ${packets}-packet sources over $((groups - 1)) of ${groups} groups" \
    "for ${secs} s; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  FLOOD_IN_NAMESPACE=1 FLOOD_RUN="$run" exec timeout -k 10 $((secs + 400)) unshare --net bash "$0" "$build" "$secs" \
    "$rate" "$groups" "$packets"
fi

run="$FLOOD_RUN"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
"$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2> "$run/orld.err" &
orld=$!
trap '[ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null' EXIT
for _ in $(seq 1 900); do
  [ "$(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l)" -ge "$groups" ] && break
  sleep 0.1
done
rss() { awk '/VmRSS/{print int($2/1024)}' "/proc/$orld/status" 2>/dev/null || echo 0; }
files() { find "$run/data/timelines" -type f -name '*.wav' 2>/dev/null | wc -l; }
echo "joined; resident memory $(rss) MB"
talker="$build/tools/talker/orld_demo_talker"
last=$((groups - 1))
quietAddress=$(address "$last")
python3 "$here/flood.py" 239.255.78.1 48000 "$rate" "$secs" "$last" "$packets" &
flood=$!
started=$(date +%s)
max=0; maxFilesPerSec=0; lastFiles=$(files); lastFilesAt=$(date +%s%N); next=0; stopped=""; talkers=""
while kill -0 "$flood" 2>/dev/null; do
  now=$(date +%s)
  if [ "$now" -ge "$next" ]; then
    "$talker" 239.255.78.1 48000 127.0.0.1 >> "$run/talks-flooded.txt" &
    talkers="$talkers $!"
    "$talker" "$quietAddress" $((48000 + 2 * last)) 127.0.0.1 >> "$run/talks-quiet.txt" &
    talkers="$talkers $!"
    next=$((now + 5))
  fi
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  f=$(files); at=$(date +%s%N)
  if [ $((at - lastFilesAt)) -ge 1000000000 ]; then
    perSec=$(( (f - lastFiles) * 1000000000 / (at - lastFilesAt) ))
    [ "$perSec" -gt "$maxFilesPerSec" ] && maxFilesPerSec=$perSec
    lastFiles=$f; lastFilesAt=$at
  fi
  if [ -n "${STOP_AT:-}" ] && [ -z "$stopped" ] && [ $((now - started)) -ge "$STOP_AT" ]; then
    stopped=$(date +%s%N)
    kill -TERM "$orld"
    break
  fi
  sleep 0.5
done
if [ -z "$stopped" ]; then
  wait "$flood"
  # A talker on each group right after the flood.
  "$talker" 239.255.78.1 48000 127.0.0.1 >> "$run/talks-flooded.txt" &
  talkers="$talkers $!"
  "$talker" "$quietAddress" $((48000 + 2 * last)) 127.0.0.1 >> "$run/talks-quiet.txt" &
  talkers="$talkers $!"
  echo "flood over; resident memory at most ${max} MB during it; recordings written at most ${maxFilesPerSec} a second"
  [ "$max" -lt 300 ] || failed=1
  # orld's CPU in each second after the flood, in percent of one core.
  cpu() { awk '{print $14 + $15}' "/proc/$orld/stat" 2>/dev/null || echo 0; }
  ticks=$(getconf CLK_TCK); lastCpu=$(cpu); lastCpuAt=$(date +%s%N); cpus=""; calmAt=""
  for i in $(seq 1 30); do
    sleep 1
    r=$(rss); [ "$r" -gt "$max" ] && max=$r
    [ $((i % 15)) -eq 0 ] && echo "resident memory ${i} s after the flood: ${r} MB"
    [ "$r" -lt 300 ] || failed=1
    c=$(cpu); at=$(date +%s%N)
    percent=$(( (c - lastCpu) * 100 * 1000000000 / ticks / (at - lastCpuAt) ))
    lastCpu=$c; lastCpuAt=$at
    [ "$i" -le 12 ] && cpus="$cpus ${percent}"
    [ -z "$calmAt" ] && [ "$percent" -lt 10 ] && calmAt=$i
  done
  echo "CPU after the flood, % of a core each second:${cpus}; below 10 % from second ${calmAt:-never}"
  [ -n "$calmAt" ] && [ "$calmAt" -le 10 ] || failed=1
  # shellcheck disable=SC2086
  wait $talkers
  stopped=$(date +%s%N)
  kill -TERM "$orld"
else
  echo "SIGTERM ${STOP_AT} s into the flood; resident memory at most ${max} MB until then"
fi
wait "$orld"
code=$?
orld=""
ms=$(( ($(date +%s%N) - stopped) / 1000000 ))
kill "$flood" 2>/dev/null
# shellcheck disable=SC2086
wait "$flood" $talkers 2>/dev/null
echo "SIGTERM: exit ${code} after ${ms} ms"
# Datagrams the kernel dropped in the namespace (a receive buffer full: orld's readers fell behind).
echo "kernel drops: $(awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 } else \
  for (i = 1; i <= NF; i++) if (k[i] == "RcvbufErrors" || k[i] == "InErrors") printf "%s %s ", k[i], $i }' /proc/net/snmp)"
[ "$code" -eq 0 ] && [ "$ms" -lt 10000 ] || failed=1
shutdown_ok=$(python3 - "$run"/data/*.sqlite <<'QUERY'
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute("SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'").fetchone()
print(row[0] if row else "missing")
QUERY
)
echo "shutdown_ok: ${shutdown_ok}"
[ "$shutdown_ok" = 1 ] || failed=1
echo "orld's stderr: $(wc -c < "$run/orld.err") bytes; log lines: $(wc -l < "$run/orld.out")"
# Recordings begun each second, from the index, against the bound orld names when it refuses.
bound=$(grep -o '[0-9]* new a second' "$run/orld.out" | head -n 1 | cut -d' ' -f1)
begun=$(python3 - "$run"/data/*.sqlite <<'QUERY'
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT ts_started FROM timeline_events").fetchall()
per = {}
for (ts,) in rows:
    s = int(ts) // (1000 if int(ts) > 10**11 else 1)
    per[s] = per.get(s, 0) + 1
print(max(per.values()) if per else 0)
QUERY
)
echo "recordings begun at most ${begun} in a second; the bound: ${bound:-none named} a second"
[ -z "$bound" ] || [ "$begun" -le $((bound * 2)) ] || failed=1
rows=$("$build/tools/recordcheck/orld_record_check" "$(ls "$run"/data/*.sqlite | head -n 1)" "$run/data/timelines" \
  "$run/identity.crt" --rows)
echo "recordings: $(echo "$rows" | tail -n 1); in the flooded groups $(echo "$rows" | awk -v q="$(printf g%02d "$groups")" \
  '$1 == "row" && $2 != q' | wc -l) (the talker's among them)"
# Each talker's transmission is found by its node id; 8 samples a millisecond.
for kind in quiet flooded; do
  whole=0; short=0
  while read -r line; do
    node=$(echo "$line" | sed -n 's/.*node \({[^}]*}\).*/\1/p')
    want=$(( $(echo "$line" | sed -n 's/.*(\([0-9]*\) ms).*/\1/p') * 8 ))
    got=$(echo "$rows" | awk -v id="$node" '$1 == "row" && tolower($4) == tolower(id) { s += $6 } END { print s + 0 }')
    allowed=$([ "$kind" = quiet ] && echo 0 || echo 800)
    if [ "$got" -ge $((want - allowed)) ] && [ "$got" -le "$want" ]; then whole=$((whole + 1)); else
      short=$((short + 1)); echo "  $kind talker $node: ${got} of ${want} samples"; fi
  done < <(grep '^talking' "$run/talks-$kind.txt")
  echo "$kind group's talker: ${whole} transmissions recorded whole, ${short} not"
  [ "$short" -eq 0 ] || failed=1
done
echo "$( [ "$failed" = 0 ] && echo "every bound held" || echo "A BOUND FAILED" ); run: $run"
exit "$failed"
