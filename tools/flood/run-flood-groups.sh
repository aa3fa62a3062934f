#!/usr/bin/env bash
# Floods of spoofed sources spread over many groups against orld at its defaults, as an attacker on
# the segment would send them, one run per kind, each with an orld of its own on GROUPS groups
# (1,001 by default) in a network namespace of its own. Group i (from 0) listens on
# 239.255.78.1 + i, port 48000 + 2 i. The flood goes to every group but the last two (999 of 1,001);
# the kinds (RUNS, all by default):
#   1 2 3 5 20  spoofs of that many packets per source (random sources back to back, each to the
#               next flooded group), RATE packets/s (20,000 by default) over all of them
#   long        LONG_SOURCES (8,000) long-lived spoofs with the talker header, a packet every 250 ms
#               each, for the whole flood
#   revive      REVIVE_SOURCES (5,000) sources, each sending three frames and an end back to back in
#               turn, again and again (a second apart at the rate): sources let in once that stop and
#               talk again
#   alternate   a source on each flooded group sending a frame and an end in turn, RATE packets/s
#   rotate      spoofs of ROTATE_PACKETS packets (2) at ROTATE_RATE packets/s (2,000) on one of the
#               first ROTATE_GROUPS groups (12) at a time, DWELL ms (100) on each in turn
# for SECS seconds (30 by default). While it runs, every 5 s from 5 s into it, a crowd of talkers
# starting together (CROWDS in turn, "1 3 6" by default: orld_demo_talker, 1 s each) goes to the
# last group, which
# no spoof reaches and which had no talker before the first crowd, and one talker to the first
# (flooded) group. Right after the flood, a crowd of 6 goes to the other group no spoof reaches,
# which never had a talker, and one talker to the flooded group.
# Shown in each run: how long after its talk ended each recording of the quiet group was written
# (its file's time less the row's "ts_ended": the saves waiting ahead of it), and how many saves
# were still waiting when SIGTERM came (orld's "stop: writing the N saves still waiting").
# Checked in each run: every talker of the groups no spoof reaches recorded whole (first frame
# included); the flooded group's talkers (when its spoofs fall silent: up to 20 packets each) lose at
# most their first 100 ms; the recordings begun in any second of the index at most the process's
# rate of new sources (the largest bound orld's refusal lines name, else a 64th of its live bound
# from its engine status report); resident memory below 400 MB during the flood and 15 s after it; orld's
# CPU below 10 % of a core within 10 s after it; SIGTERM ends orld with exit 0 within 10 s and
# orld marked the stop clean ("shutdown_ok" 1).
# Prints the machine's cores and load, the details of each run, then a table with a row per run.
# Exit 0 when every bound held in every run.
# Usage (root): bash tools/flood/run-flood-groups.sh <build directory> [SECS]
#   environment: RUNS ("1 2 3 5 20 long"; also revive, alternate, rotate), FLOOD_GROUPS (1001), RATE
#   (20000), LONG_SOURCES (8000), REVIVE_SOURCES (5000), ROTATE_RATE (2000), ROTATE_GROUPS (12),
#   ROTATE_PACKETS (2), DWELL (100), CROWDS ("1 3 6"), STOP_AT (unset: SIGTERM that many seconds
#   into the flood while it goes on, once the crowds' talkers have ended; no fresh crowd then),
#   FLOOD_RUN (the runs' directory, tools/flood/run/groups by default; each run in a folder of it),
#   SLOW_SYNC_MS (unset: orld's disk as it is; else every fsync of orld's takes that much longer, a
#   disk busy with other work: SlowSync.c, built with cc and preloaded into orld alone)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-flood-groups.sh <build directory> [secs]}" && pwd)"
secs="${2:-30}"
groups="${FLOOD_GROUPS:-1001}"
rate="${RATE:-20000}"
longSources="${LONG_SOURCES:-8000}"
flooded=$((groups - 2))
address() { python3 -c "import ipaddress, sys; print(ipaddress.IPv4Address('239.255.78.1') + int(sys.argv[1]))" "$1"; }
port() { echo $((48000 + 2 * $1)); }

if [ "${FLOOD_IN_NAMESPACE:-}" != 1 ]; then
  [ "$groups" -ge 3 ] || { echo "FLOOD_GROUPS must be 3 or more" >&2; exit 2; }
  base="${FLOOD_RUN:-$root/tools/flood/run/groups}"
  echo "floods over $flooded of $groups groups for ${secs} s at orld's defaults; $(nproc) cores," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  rows=""; failed=0
  if [ -n "${SLOW_SYNC_MS:-}" ]; then
    mkdir -p "$base"
    cc -shared -fPIC -O2 -Wall -Wextra -o "$base/slow-sync.so" "$here/SlowSync.c" -ldl || exit 1
    export SLOW_SYNC_MS
    echo "every fsync of orld's takes ${SLOW_SYNC_MS} ms longer"
  fi
  for kind in ${RUNS:-1 2 3 5 20 long}; do
    run=$(bash "$root/tools/demo/prepare.sh" "$base/$kind") || exit 1
    rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run"/talks-*.txt "$run"/*status.json "$run"/orld.* "$run/row"
    python3 - "$groups" "$run" <<'CONFIGURE'
import ipaddress, json, sys
n, run = int(sys.argv[1]), sys.argv[2]
def at(i): return str(ipaddress.IPv4Address("239.255.78.1") + i)
with open(run + "/groups.json", "w") as f:
    json.dump({"groups": [{"id": "g%02d" % (i + 1), "type": 1, "name": "G%02d" % (i + 1),
                           "rx": {"address": at(i), "port": 48000 + 2 * i},
                           "tx": {"address": at(i), "port": 48000 + 2 * i},
                           "txAudio": {"encoder": 1}} for i in range(n)]}, f)
# The engine's own report, read for its bound on live sources; it bounds nothing itself.
with open(run + "/orld_conf.json") as f:
    conf = json.load(f)
conf["enginePolicy"]["statusReport"] = {"enabled": True, "fileName": run + "/engine-status.json", "intervalSecs": 1,
                                        "includeMemoryDetail": True}
with open(run + "/orld_conf.json", "w") as f:
    json.dump(conf, f, indent=1)
CONFIGURE
    echo
    echo "== run ${kind}: load $(cut -d' ' -f1-3 /proc/loadavg)"
    FLOOD_IN_NAMESPACE=1 FLOOD_RUN="$run" FLOOD_KIND="$kind" FLOOD_PRELOAD="${SLOW_SYNC_MS:+$base/slow-sync.so}" \
      timeout -k 10 $((secs + 400)) unshare --net \
      bash "$0" "$build" "$secs" || failed=1
    rows="${rows}$(cat "$run/row" 2>/dev/null || echo "${kind} | no result")"$'\n'
  done
  echo
  echo "run | sent (sources) | quiet crowds whole | fresh crowd whole | flooded talkers whole | begun/s max, bound |" \
    "RSS max MB | SIGTERM | shutdown_ok | kernel drops | quiet written late at most | saves waiting at SIGTERM | held"
  printf '%s' "$rows"
  exit "$failed"
fi

run="$FLOOD_RUN"
kind="$FLOOD_KIND"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
LD_PRELOAD="${FLOOD_PRELOAD:-}" "$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2> "$run/orld.err" &
orld=$!
trap '[ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null' EXIT
for _ in $(seq 1 1800); do
  [ "$(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l)" -ge "$groups" ] && break
  sleep 0.1
done
rss() { awk '/VmRSS/{print int($2/1024)}' "/proc/$orld/status" 2>/dev/null || echo 0; }
echo "joined $(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l) of ${groups} groups; resident memory $(rss) MB"
talker="$build/tools/talker/orld_demo_talker"
sender="$build/tools/flood/orld_hostile_sender"
quiet=$((groups - 1)); fresh=$((groups - 2))
# Addresses worked out beforehand, so that a crowd's talkers start within a few milliseconds.
quietAt="$(address "$quiet") $(port "$quiet")"; freshAt="$(address "$fresh") $(port "$fresh")"; floodedAt="$(address 0) $(port 0)"
if [ "$kind" = long ]; then
  "$sender" longLived 239.255.78.1 48000 "$secs" $((longSources * 4)) "$flooded" "$longSources" > "$run/flood.txt" &
elif [ "$kind" = revive ]; then
  "$sender" revive 239.255.78.1 48000 "$secs" "$rate" "$flooded" "${REVIVE_SOURCES:-5000}" > "$run/flood.txt" &
elif [ "$kind" = alternate ]; then
  "$sender" alternate 239.255.78.1 48000 "$secs" "$rate" "$flooded" "$flooded" > "$run/flood.txt" &
elif [ "$kind" = rotate ]; then
  "$sender" rotate 239.255.78.1 48000 "$secs" "${ROTATE_RATE:-2000}" "${ROTATE_GROUPS:-12}" "${DWELL:-100}" \
    "${ROTATE_PACKETS:-2}" > "$run/flood.txt" &
else
  "$sender" spoofs 239.255.78.1 48000 "$secs" "$rate" "$flooded" "$kind" > "$run/flood.txt" &
fi
flood=$!
talkers=""
# A crowd: $1 talkers starting together on the group at $2 (address and port), their lines to
# talks-$3.txt.
crowd() {
  local where
  read -ra where <<< "$2"
  for _ in $(seq 1 "$1"); do
    "$talker" "${where[0]}" "${where[1]}" 127.0.0.1 >> "$run/talks-$3.txt" &
    talkers="$talkers $!"
  done
}
read -ra sizes <<< "${CROWDS:-1 3 6}"; round=0
started=$(date +%s); next=$((started + 5)); max=0
stopAt="${STOP_AT:-}"
while kill -0 "$flood" 2>/dev/null; do
  now=$(date +%s)
  [ -n "$stopAt" ] && [ "$now" -ge $((started + stopAt)) ] && break
  if [ "$now" -ge "$next" ]; then
    crowd "${sizes[$((round % ${#sizes[@]}))]}" "$quietAt" quiet
    crowd 1 "$floodedAt" flooded
    round=$((round + 1)); next=$((next + 5))
  fi
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  sleep 0.25
done
if [ -n "$stopAt" ]; then
  # The stop comes while the flood goes on: the talkers have ended, the flood's recordings wait.
  # shellcheck disable=SC2086
  wait $talkers
  stopped=$(date +%s%N)
  echo "SIGTERM under the flood, ${stopAt} s into it; load $(cut -d' ' -f1-3 /proc/loadavg)"
  kill -TERM "$orld"
  wait "$orld"
  code=$?
  ms=$(( ($(date +%s%N) - stopped) / 1000000 ))
  kill -TERM "$flood" 2>/dev/null
fi
wait "$flood"
if [ -z "$stopAt" ]; then
  crowd 6 "$freshAt" fresh
  crowd 1 "$floodedAt" flooded
fi
echo "flood over: $(cat "$run/flood.txt"); resident memory at most ${max} MB during it"
# orld's CPU in each second after the flood, in percent of one core.
cpu() { awk '{print $14 + $15}' "/proc/$orld/stat" 2>/dev/null || echo 0; }
ticks=$(getconf CLK_TCK); lastCpu=$(cpu); lastCpuAt=$(date +%s%N); cpus=""; calmAt=""
[ -n "$stopAt" ] && calmAt=0
for i in $(seq 1 $([ -n "$stopAt" ] && echo 0 || echo 15)); do
  sleep 1
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  c=$(cpu); at=$(date +%s%N)
  percent=$(( (c - lastCpu) * 100 * 1000000000 / ticks / (at - lastCpuAt) ))
  lastCpu=$c; lastCpuAt=$at
  cpus="$cpus ${percent}"
  [ -z "$calmAt" ] && [ "$percent" -lt 10 ] && calmAt=$i
done
echo "CPU after the flood, % of a core each second:${cpus}; below 10 % from second ${calmAt:-never}"
echo "resident memory at most ${max} MB, $(rss) MB 15 s after the flood"
[ "$max" -lt 400 ] || failed=1
[ -n "$calmAt" ] && [ "$calmAt" -le 10 ] || failed=1
# shellcheck disable=SC2086
wait $talkers
# The process's rate of new sources, the most it makes in any second: named in its refusal lines
# (the pool and each group's window; it grows as the flood reaches more groups, so the largest),
# else a 64th of its live bound, between 16 and 256 (the pool alone).
bound=$(grep -o '[0-9]* new a second' "$run/orld.out" | cut -d' ' -f1 | sort -n | tail -n 1)
boundFrom="its log"
if [ -z "$bound" ]; then
  live=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['memory']['rtpProcessors']['maxActiveObjects'])" \
    "$run/engine-status.json" 2>/dev/null)
  [ -n "$live" ] && bound=$((live / 64 < 16 ? 16 : live / 64 > 256 ? 256 : live / 64)) \
    && boundFrom="a 64th of its live bound ${live}, between 16 and 256"
fi
if [ -z "$stopAt" ]; then
  stopped=$(date +%s%N)
  kill -TERM "$orld"
  wait "$orld"
  code=$?
  ms=$(( ($(date +%s%N) - stopped) / 1000000 ))
fi
orld=""
echo "SIGTERM: exit ${code} after ${ms} ms"
# Datagrams the kernel dropped in the namespace (a receive buffer full: orld's readers fell behind).
drops=$(awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 } else \
  for (i = 1; i <= NF; i++) if (k[i] == "RcvbufErrors" || k[i] == "InErrors") s += $i } END { print s + 0 }' /proc/net/snmp)
echo "kernel drops (RcvbufErrors + InErrors): ${drops}"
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
# Recordings begun each second, from the index.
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
echo "recordings begun at most ${begun} in a second; the process's rate: ${bound:-unknown} a second (${boundFrom})"
[ -n "$bound" ] && [ "$begun" -le "$bound" ] || failed=1
# The quiet group's recordings: when each file was written, after its talk ended.
late=$(python3 - "$run"/data/*.sqlite "$(printf g%02d "$groups")" <<'QUERY'
import os, sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute(
    "SELECT ts_ended, file_uri FROM timeline_events WHERE group_id = ? AND in_progress = 0", (sys.argv[2],)).fetchall()
lates = []
for ended, uri in rows:
    path = uri[7:] if uri.startswith("file://") else uri
    if os.path.isfile(path):
        ms = int(ended) if int(ended) > 10**11 else int(ended) * 1000
        lates.append(os.stat(path).st_mtime - ms / 1000.0)
lates.sort()
print("%.1f %.1f" % (lates[len(lates) // 2], lates[-1]) if lates else "- -")
QUERY
)
waiting=$(sed -n 's/.*stop: writing the \([0-9]*\) saves still waiting.*/\1/p' "$run/orld.out" | tail -n 1)
echo "the quiet group's recordings written after their talks ended: median ${late% *} s, at most ${late#* } s;" \
  "saves waiting at SIGTERM: ${waiting:-0}"
rows=$("$build/tools/recordcheck/orld_record_check" "$(ls "$run"/data/*.sqlite | head -n 1)" "$run/data/timelines" \
  "$run/identity.crt" --rows)
echo "recordings: $(echo "$rows" | tail -n 1); in the flooded groups $(echo "$rows" | awk \
  -v q="$(printf g%02d "$groups")" -v f="$(printf g%02d $((groups - 1)))" '$1 == "row" && $2 != q && $2 != f' | wc -l)" \
  "(the flooded group's talkers among them)"
# Each talker's transmission is found by its node id; 8 samples a millisecond. The flooded group's
# may lack its first 100 ms where its spoofs fall silent; under spoofs that send as talkers do
# (long-lived, or alternating talk and end) it is only shown.
declare -A held
for group in quiet fresh flooded; do
  whole=0; total=0
  allowed=0; [ "$group" = flooded ] && allowed=800
  while read -r line; do
    node=$(echo "$line" | sed -n 's/.*node \({[^}]*}\).*/\1/p')
    want=$(( $(echo "$line" | sed -n 's/.*(\([0-9]*\) ms).*/\1/p') * 8 ))
    got=$(echo "$rows" | awk -v id="$node" '$1 == "row" && tolower($4) == tolower(id) && $7 == "ok" { s += $6 }
      END { print s + 0 }')
    total=$((total + 1))
    if [ "$got" -ge $((want - allowed)) ] && [ "$got" -le "$want" ]; then whole=$((whole + 1)); else
      echo "  ${group} group's talker $node: ${got} of ${want} samples"; fi
  done < <(grep '^talking' "$run/talks-$group.txt" 2>/dev/null)
  echo "${group} group's talkers: ${whole} of ${total} recorded whole"
  held[$group]="${whole}/${total}"
  if [ "$whole" -ne "$total" ] || [ "$total" -eq 0 ]; then
    [ "$group" = flooded ] && { [ "$kind" = long ] || [ "$kind" = alternate ] || [ -n "$stopAt" ]; } \
      || { [ "$group" = fresh ] && [ -n "$stopAt" ]; } || failed=1
  fi
done
sent=$(sed -n 's/.*sent=\([0-9]*\) sources=\([0-9]*\).*/\1 (\2)/p' "$run/flood.txt")
echo "$kind | ${sent:-?} | ${held[quiet]} | ${held[fresh]} | ${held[flooded]} | ${begun}, ${bound:-?} | ${max} |" \
  "exit ${code} in ${ms} ms | ${shutdown_ok} | ${drops} | ${late#* } s | ${waiting:-0} |" \
  "$([ "$failed" = 0 ] && echo yes || echo NO)" > "$run/row"
echo "$( [ "$failed" = 0 ] && echo "every bound held" || echo "A BOUND FAILED" ); run: $run"
exit "$failed"
