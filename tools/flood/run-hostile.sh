#!/usr/bin/env bash
# Hostile senders against orld, in a network namespace of its own, on one group at the default
# log level:
# - a legitimate talker's transmission (150 frames) with a forged trailer at its sequence + 30000,
#   one with a forged trailer at + 1, and one with a trailer after every tenth frame: prints the
#   files and samples recorded of each (every frame must be there; the forged ends may cost one
#   extra file, the trailers every ten frames any number);
# - RATE packets/s (25,000 by default) of each hostile kind of orld_hostile_sender for SECS seconds
#   each: prints the lines orld wrote per second while each ran (under 10 in all is the bound);
# - orld's stderr, which must stay empty, and how SIGTERM ends it.
# Exit 0 when every bound held. Usage (root): bash tools/flood/run-hostile.sh <build directory> [SECS] [RATE]
# The run's directory (tools/flood/run/hostile) keeps the recordings, the database and orld's output.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-hostile.sh <build directory> [secs] [rate]}" && pwd)"
secs="${2:-20}"
rate="${3:-25000}"
kinds="emptyBlob payloadSwitch backwards behindEnd muteWithoutSpecializer speexGarbage"
if [ "${HOSTILE_IN_NAMESPACE:-}" != 1 ]; then
  run=$(bash "$root/tools/demo/prepare.sh" "$here/run/hostile") || exit 1
  rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run"/orld.* "$run/status.json" "$run/legitimate.txt"
  cat > "$run/groups.json" <<'GROUPS'
{"groups":[
 {"id":"hostile","type":1,"name":"Hostile","rx":{"address":"239.255.77.1","port":47000},"tx":{"address":"239.255.77.1","port":47000},"txAudio":{"encoder":1}}
]}
GROUPS
  echo "hostile senders: ${rate} packets/s of each kind for ${secs} s; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  HOSTILE_IN_NAMESPACE=1 HOSTILE_RUN="$run" exec timeout -k 10 $((secs * 8 + 300)) unshare --net bash "$0" "$build" "$secs" "$rate"
fi

run="$HOSTILE_RUN"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
"$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2> "$run/orld.err" &
orld=$!
trap '[ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null' EXIT
for _ in $(seq 1 300); do grep -q '"state":1' "$run/status.json" 2>/dev/null && break; sleep 0.1; done
sender="$build/tools/flood/orld_hostile_sender"

for kind in forged30000 forged1 everyTen; do
  echo "$kind $("$sender" "$kind" 239.255.77.1 47000)" >> "$run/legitimate.txt"
  sleep 1
done

lines() { wc -l < "$run/orld.out"; }
hostileLines=0
for kind in $kinds; do
  before=$(lines)
  figures=$("$sender" "$kind" 239.255.77.1 47000 "$secs" "$rate")
  # What the packets still queued cause counts too.
  sleep 2
  n=$(( $(lines) - before ))
  hostileLines=$((hostileLines + n))
  echo "$figures: ${n} lines, $(awk -v n="$n" -v s="$secs" 'BEGIN{printf "%.2f", n / s}') per second; load $(cut -d' ' -f1 /proc/loadavg)"
done
perSecond=$(awk -v n="$hostileLines" -v s="$(echo $kinds | wc -w)" -v t="$secs" 'BEGIN{printf "%.2f", n / (s * t)}')
echo "hostile kinds: ${hostileLines} lines in all, ${perSecond} per second"
awk -v r="$perSecond" 'BEGIN{exit !(r < 10)}' || failed=1

started=$(date +%s%N)
kill -TERM "$orld"
wait "$orld"
code=$?
orld=""
echo "SIGTERM: exit ${code} after $(( ($(date +%s%N) - started) / 1000000 )) ms"
[ "$code" -eq 0 ] || failed=1
echo "orld's stderr: $(wc -c < "$run/orld.err") bytes"
[ -s "$run/orld.err" ] && { head -n 5 "$run/orld.err"; failed=1; }

rows=$("$build/tools/recordcheck/orld_record_check" "$(ls "$run"/data/*.sqlite | head -n 1)" "$run/data/timelines" \
  "$run/identity.crt" --rows)
echo "recordings: $(echo "$rows" | tail -n 1)"
echo "$rows" | tail -n 1 | grep -q "rows_without_file=0 files_without_row=0 unverified=0 short=0" || failed=1
# The talker's recordings are found by its node id: a recording that a forged end split off begins
# with a packet that carries no talker header.
while read -r kind node txid samples; do
  id=${node#node=}; want=${samples#samples=}
  got=$(echo "$rows" | awk -v id="$id" '$1 == "row" && $4 == id { s += $6; n += 1 } END { printf "%d %d", n, s }')
  files=${got% *}; recorded=${got#* }
  echo "$kind: ${files} files, ${recorded} of ${want} samples"
  [ "$recorded" -eq "$want" ] || failed=1
  [ "$kind" = everyTen ] || [ "$files" -le 2 ] || failed=1
done < "$run/legitimate.txt"
echo "$( [ "$failed" = 0 ] && echo "every bound held" || echo "A BOUND FAILED" )"
exit "$failed"
