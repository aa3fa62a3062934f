#!/usr/bin/env bash
# Talkers that pause, on quiet groups beside a flood that keeps orld's readers behind: orld at its
# defaults on GROUPS groups (1,001 by default) in a network namespace of its own, one run per flood
# shape, each with an orld of its own. Group i (from 0) listens on 239.255.78.1 + i, port 48000 + 2 i.
# The flood (3-packet spoofs, new random sources, no talker header) goes to every group but the last
# two (999 of 1,001), for SECS seconds (32 by default); the shapes (SHAPES, both by default):
#   continuous  RATE packets/s (250,000 by default) the whole time
#   bursts      BURST_RATE packets/s (300,000 by default) for 1 s, then 1 s of nothing, in turn
# While it runs, every 10 s from 3 s into it, a talker that pauses starts on each quiet group
# (orld_hostile_sender pauseEnded on the last, pauseUnended on the one before): it talks 2 s, falls
# silent PAUSE seconds (3 by default, past the 2 s a talker with the talker header is given), then
# talks 2 s more with the same SSRC, node id and transmission id, with or without end trailers.
# Checked in each run:
# - the flood kept the readers behind: orld logged reads put off for want of packet buffers (an
#   orld that keeps up with the flood gives no verdict on silence, and the run fails as such: a
#   machine with cores to spare may need a higher RATE);
# - each talk is its own recording: two finished rows per talker (none merged, none split), the
#   first ended before the second began, each holding every frame (16,000 samples, signature good);
# - each talk ended on time: its row's end within the inactivity time (2 s) + 0.5 s of the talk's
#   last datagram (the talker's end trailers when it sends them, its last frame when not), and not
#   before it: a row ends when its end signal arrived, by the kernel's receive time, which the
#   talker's own reading of the clock after its send may pass by a millisecond or two;
# - SIGTERM ends orld with exit 0 within 10 s, and orld marked the stop clean ("shutdown_ok" 1).
# Also shown: datagrams orld read and then dropped for want of buffers, the kernel's drops in all
# and on the quiet groups' sockets, and the most bytes seen waiting in those sockets.
# Prints the machine's cores and load, each run's details, then a row per run.
# Exit 0 when every check held in every run.
# Usage (root): bash tools/flood/run-silence-flood.sh <build directory> [SECS]
#   environment: SHAPES ("continuous bursts"), FLOOD_GROUPS (1001), RATE (250000), BURST_RATE (300000),
#   PAUSE (3), FLOOD_RUN (the runs' directory, tools/flood/run/silence by default)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-silence-flood.sh <build directory> [secs]}" && pwd)"
secs="${2:-32}"
groups="${FLOOD_GROUPS:-1001}"
flooded=$((groups - 2))
inactivityMs=2000
address() { python3 -c "import ipaddress, sys; print(ipaddress.IPv4Address('239.255.78.1') + int(sys.argv[1]))" "$1"; }
port() { echo $((48000 + 2 * $1)); }

if [ "${FLOOD_IN_NAMESPACE:-}" != 1 ]; then
  [ "$groups" -ge 3 ] || { echo "FLOOD_GROUPS must be 3 or more" >&2; exit 2; }
  base="${FLOOD_RUN:-$root/tools/flood/run/silence}"
  echo "floods over $flooded of $groups groups for ${secs} s at orld's defaults; $(nproc) cores," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  rows=""; failed=0
  for shape in ${SHAPES:-continuous bursts}; do
    run=$(bash "$root/tools/demo/prepare.sh" "$base/$shape") || exit 1
    rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run"/talks-*.txt "$run"/*status.json "$run"/orld.* \
      "$run"/flood*.txt "$run/row"
    python3 - "$groups" "$run" <<'CONFIGURE'
import ipaddress, json, sys
n, run = int(sys.argv[1]), sys.argv[2]
def at(i): return str(ipaddress.IPv4Address("239.255.78.1") + i)
with open(run + "/groups.json", "w") as f:
    json.dump({"groups": [{"id": "g%02d" % (i + 1), "type": 1, "name": "G%02d" % (i + 1),
                           "rx": {"address": at(i), "port": 48000 + 2 * i},
                           "tx": {"address": at(i), "port": 48000 + 2 * i},
                           "txAudio": {"encoder": 1}} for i in range(n)]}, f)
CONFIGURE
    echo
    echo "== ${shape}: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
    FLOOD_IN_NAMESPACE=1 FLOOD_RUN="$run" FLOOD_SHAPE="$shape" timeout -k 10 $((secs + 300)) unshare --net \
      bash "$0" "$build" "$secs" || failed=1
    echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    rows="${rows}$(cat "$run/row" 2>/dev/null || echo "${shape} | no result")"$'\n'
  done
  echo
  echo "shape | sent | reads put off | read then dropped | kernel drops (quiet sockets) | talks whole, own recording |" \
    "end after last datagram ms (ended; unended) | SIGTERM | shutdown_ok | held"
  printf '%s' "$rows"
  exit "$failed"
fi

run="$FLOOD_RUN"
shape="$FLOOD_SHAPE"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
"$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2> "$run/orld.err" &
orld=$!
pids=""
trap '[ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null; for p in $pids; do kill -KILL "$p" 2>/dev/null; done' EXIT
for _ in $(seq 1 1800); do
  [ "$(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l)" -ge "$groups" ] && break
  sleep 0.1
done
echo "joined $(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l) of ${groups} groups"
sender="$build/tools/flood/orld_hostile_sender"
read -r endedAt endedPort <<< "$(address $((groups - 1))) $(port $((groups - 1)))"
read -r unendedAt unendedPort <<< "$(address $((groups - 2))) $(port $((groups - 2)))"
if [ "$shape" = continuous ]; then
  "$sender" spoofs 239.255.78.1 48000 "$secs" "${RATE:-250000}" "$flooded" 3 > "$run/flood.txt" &
  flood=$!
else
  (
    end=$(($(date +%s) + secs))
    while [ "$(date +%s)" -lt "$end" ]; do
      "$sender" spoofs 239.255.78.1 48000 1 "${BURST_RATE:-300000}" "$flooded" 3 >> "$run/flood.txt"
      sleep 1
    done
  ) &
  flood=$!
fi
pids="$flood"
# The quiet groups' sockets in /proc/net/udp: "<bytes waiting> <drops>" summed over both.
quietPorts="$(printf '%04X %04X' "$endedPort" "$unendedPort")"
quietSockets() {
  awk -v ports="$quietPorts" 'function hex(s, i, v) { v = 0; for (i = 1; i <= length(s); i++)
      v = v * 16 + index("0123456789ABCDEF", toupper(substr(s, i, 1))) - 1; return v }
    NR > 1 { split($2, a, ":"); if (index(ports, a[2])) { split($5, q, ":"); w += hex(q[2]); d += $NF } }
    END { print w + 0, d + 0 }' /proc/net/udp
}
waitingMax=0
started=$(date +%s); next=$((started + 3))
while kill -0 "$flood" 2>/dev/null; do
  read -r waiting _ <<< "$(quietSockets)"; [ "$waiting" -gt "$waitingMax" ] && waitingMax=$waiting
  if [ "$(date +%s)" -ge "$next" ] && [ "$(date +%s)" -le $((started + secs - 8)) ]; then
    "$sender" pauseEnded "$endedAt" "$endedPort" "${PAUSE:-3}" >> "$run/talks-ended.txt" &
    pids="$pids $!"
    "$sender" pauseUnended "$unendedAt" "$unendedPort" "${PAUSE:-3}" >> "$run/talks-unended.txt" &
    pids="$pids $!"
    next=$((next + 10))
  fi
  sleep 0.2
done
# shellcheck disable=SC2086
wait $pids
pids=""
sent=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^sent=/) s += substr($i, 6) } END { print s + 0 }' "$run/flood.txt")
echo "flood over: ${sent} datagrams sent ($(wc -l < "$run/flood.txt") sender run(s))"
# Give the last talks their inactivity time and the saves their moment.
sleep 4
read -r _ quietDrops <<< "$(quietSockets)"
echo "quiet groups' sockets: at most ${waitingMax} bytes waiting during the flood, ${quietDrops} datagram(s) dropped by the kernel"
stopped=$(date +%s%N)
kill -TERM "$orld"
wait "$orld"
code=$?
orld=""
ms=$(( ($(date +%s%N) - stopped) / 1000000 ))
echo "SIGTERM: exit ${code} after ${ms} ms"
[ "$code" -eq 0 ] && [ "$ms" -lt 10000 ] || failed=1
drops=$(awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 } else \
  for (i = 1; i <= NF; i++) if (k[i] == "RcvbufErrors" || k[i] == "InErrors") s += $i } END { print s + 0 }' /proc/net/snmp)
# The engine's own account of reads put off and of datagrams read and then dropped ("in all" totals).
putOff=$(sed -n 's/.*read(s) put off since the last report, \([0-9]*\) in all.*/\1/p' "$run/orld.out" | sort -n | tail -n 1)
dropped=$(grep -i 'no free inbound packet buffer' "$run/orld.out" | sed -n 's/.* \([0-9]*\) in all.*/\1/p' | sort -n | tail -n 1)
echo "reads put off: ${putOff:-0}; datagrams read then dropped: ${dropped:-0}; kernel drops: ${drops}"
[ "${putOff:-0}" -gt 0 ] || { echo "the flood never kept the readers behind: no verdict on silence"; failed=1; }
shutdown_ok=$(python3 - "$run"/data/*.sqlite <<'QUERY'
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute("SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'").fetchone()
print(row[0] if row else "missing")
QUERY
)
echo "shutdown_ok: ${shutdown_ok}"
[ "$shutdown_ok" = 1 ] || failed=1
echo "orld's stderr: $(wc -c < "$run/orld.err") bytes; log lines: $(wc -l < "$run/orld.out")"
database=$(ls "$run"/data/*.sqlite | head -n 1)
"$build/tools/recordcheck/orld_record_check" "$database" "$run/data/timelines" "$run/identity.crt" --rows \
  > "$run/rows.txt"
echo "recordings: $(tail -n 1 "$run/rows.txt")"
# Each talker's rows, by node id, against what it sent.
verdict=$(python3 - "$database" "$run/rows.txt" "$run/talks-ended.txt" "$run/talks-unended.txt" "$inactivityMs" <<'CHECK'
import sqlite3, sys
database, rowsFile, endedFile, unendedFile, inactivity = sys.argv[1:6]
bound = int(inactivity) + 500
early = -2  # the two clocks' milliseconds: the receive time against the sender's reading after its send
checked = {}
for line in open(rowsFile):
    f = line.split()
    if f and f[0] == "row":
        checked.setdefault(f[3].lower(), []).append((int(f[4]), int(f[5]), f[6]))
db = sqlite3.connect(database)
whole = total = 0
lateness = {"ended": [], "unended": []}
bad = []
for kind, path in (("ended", endedFile), ("unended", unendedFile)):
    talkers = {}
    for line in open(path):
        f = dict(x.split("=", 1) for x in line.split())
        talkers.setdefault(f["node"].lower(), []).append(f)
    for node, talks in talkers.items():
        rows = db.execute("SELECT ts_started, ts_ended, in_progress, alias FROM timeline_events "
                          "WHERE lower(node_id) = ? ORDER BY ts_started", (node,)).fetchall()
        files = checked.get(node, [])
        total += len(talks)
        ok = len(rows) == len(talks) == 2 and len(files) == 2 \
            and all(r[2] == 0 for r in rows) and rows[0][1] <= rows[1][0] \
            and all(g == (int(t["samples"]), int(t["samples"]), "ok") for g, t in zip(sorted(files), talks))
        late = [r[1] - int(t["lastMs"]) for r, t in zip(rows, talks)]
        lateness[kind] += late
        if ok and all(early <= x <= bound for x in late):
            whole += len(talks)
        else:
            bad.append("%s talker %s (ssrc %s): sent %d talks of %s samples ending at %s; recorded %d rows "
                       "(started, ended, in progress, alias) %s, files (row samples, file samples, check) %s; "
                       "end after last datagram %s ms"
                       % (kind, node, talks[0]["ssrc"], len(talks), talks[0]["samples"],
                          [t["lastMs"] for t in talks], len(rows), rows, files, late))
for b in bad:
    print("  " + b, file=sys.stderr)
span = lambda xs: "%d..%d" % (min(xs), max(xs)) if xs else "-"
print("%d/%d|%s; %s|%d" % (whole, total, span(lateness["ended"]), span(lateness["unended"]), 0 if not bad and total else 1))
CHECK
)
IFS='|' read -r talks late bad <<< "$verdict"
echo "talks recorded whole, each its own recording and ended on time: ${talks}; end after the last datagram" \
  "(ms; with end trailers; without): ${late}"
[ "${bad:-1}" = 0 ] || failed=1
echo "${shape} | ${sent} | ${putOff:-0} | ${dropped:-0} | ${drops} (${quietDrops}) | ${talks} | ${late} | exit ${code} in ${ms} ms |" \
  "${shutdown_ok} | $([ "$failed" = 0 ] && echo yes || echo NO)" > "$run/row"
echo "$( [ "$failed" = 0 ] && echo "every check held" || echo "A CHECK FAILED" ); run: $run"
exit "$failed"
