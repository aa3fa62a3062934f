#!/usr/bin/env bash
# Discovery floods against orld, in a network namespace of its own, with Mirolan and Cistech
# discovery on and one configured group, at the default log level:
# - 300 SSDP NOTIFYs of devices whose configuration is a 4 MiB body: prints orld's largest resident
#   memory while the fetches run and after them (150 MB is the bound);
# - one device, then 16 devices, announcing a new version of a 4,000-group list 10 times a second,
#   every group of which fails to be created: prints the lines orld wrote per second (under 10);
# - 100,000 Cistech announcements of distinct channels: the same;
# - a SAP/SDP node announcing 4,400 groups at once and falling silent, so that they age out together
#   (30 s), four times with fresh ids 30 s apart: lines per second from the first announcement until
#   the last round has aged out, the most in any second of the log and the whole (under 10 and 100);
# - how SIGTERM ends each orld (one per flood).
# Exit 0 when every bound held. Usage (root): bash tools/flood/run-discovery-flood.sh <build directory>
#   environment: FLOODS, the floods to run ("bodies mirolan1 mirolan16 cistech sap", all by default)
# The run's directory (tools/flood/run/discovery) keeps the database and orld's output.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-discovery-flood.sh <build directory>}" && pwd)"
if [ "${DISCOVERY_FLOOD_IN_NAMESPACE:-}" != 1 ]; then
  run=$(bash "$root/tools/demo/prepare.sh" "$here/run/discovery") || exit 1
  rm -rf "$run/data/timelines" "$run"/data/*.sqlite* "$run"/orld.* "$run/status.json"
  python3 - "$run/orld_conf.json" <<'CONF'
import json, sys
path = sys.argv[1]
conf = json.load(open(path))
conf["enginePolicy"]["discovery"] = {
    "mirolan": {"enabled": True},
    "cistech": {"enabled": True, "address": {"address": "239.255.9.9", "port": 5353}},
    "sap": {"enabled": True, "interfaceName": "lo"},
}
json.dump(conf, open(path, "w"), indent=2)
CONF
  echo "discovery floods; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  DISCOVERY_FLOOD_IN_NAMESPACE=1 DISCOVERY_FLOOD_RUN="$run" exec timeout -k 10 600 unshare --net bash "$0" "$build"
fi

run="$DISCOVERY_FLOOD_RUN"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
orld=
trap '[ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null' EXIT
flood="$here/discovery_flood.py"
rss() { awk '/VmRSS/{print int($2/1024)}' "/proc/$orld/status"; }
lines() { wc -l < "$run/orld.out"; }

# A fresh orld for each flood, so that one flood's assets do not fill the tables for the next.
start() {
  rm -f "$run/status.json"
  "$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.out" 2>> "$run/orld.err" &
  orld=$!
  for _ in $(seq 1 300); do grep -q '"state":1' "$run/status.json" 2>/dev/null && break; sleep 0.1; done
}
stop() {
  local started code
  started=$(date +%s%N)
  kill -TERM "$orld"
  wait "$orld"
  code=$?
  echo "  SIGTERM: exit ${code} after $(( ($(date +%s%N) - started) / 1000000 )) ms"
  [ "$code" -eq 0 ] || failed=1
  cp "$run/orld.out" "$run/orld.$1.out"
  orld=
}

# Largest resident memory while the command runs and for settle seconds after it.
peak() {
  local settle=$1; shift
  "$@" > /dev/null &
  local pid=$! max=0 r
  while kill -0 "$pid" 2>/dev/null; do r=$(rss); [ "$r" -gt "$max" ] && max=$r; sleep 0.2; done
  for _ in $(seq 1 $((settle * 5))); do r=$(rss); [ "$r" -gt "$max" ] && max=$r; sleep 0.2; done
  echo "$max"
}

# Lines per second at the default level (information) while the command runs and for 5 s after.
rate() {
  local name=$1; shift
  local before started elapsed written
  before=$(lines)
  started=$(date +%s%N)
  "$@" > /dev/null
  sleep 5
  elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
  written=$(( $(lines) - before ))
  local perSecond=$(( written * 1000 / (elapsed > 0 ? elapsed : 1) ))
  echo "${name}: ${written} lines in $((elapsed / 1000)) s (${perSecond}/s)"
  [ "$perSecond" -lt 10 ] || failed=1
}

# Lines from the start of the announcements until the last round has aged out (the engine ages rows
# at a housekeeping pass, every 10 s, once 30 s have passed): the whole, and the most in any one
# second of the log (its lines begin with a colour code, then the time).
sapRate() {
  local before written most
  before=$(lines)
  python3 "$flood" sap 4400 4 30 > /dev/null
  sleep 45
  written=$(( $(lines) - before ))
  most=$(tail -n "+$((before + 1))" "$run/orld.out" | sed -E 's/\x1b\[[0-9;]*m//g' \
    | grep -oE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}' | sort | uniq -c | sort -rn | head -1 | awk '{print $1}')
  echo "SAP, 4 rounds of 4400 fresh groups ageing out together: ${written} lines in all, at most ${most:-0} in a second"
  [ "${most:-0}" -lt 10 ] && [ "$written" -lt 100 ] || failed=1
}

for kind in ${FLOODS:-bodies mirolan1 mirolan16 cistech sap}; do
  start
  case "$kind" in
    bodies)
      echo "joined; resident memory $(rss) MB"
      max=$(peak 10 python3 "$flood" bodies 300)
      echo "300 NOTIFYs to 4 MiB bodies: resident memory at most ${max} MB (bound 150)"
      [ "$max" -lt 150 ] || failed=1 ;;
    mirolan1) rate "1 device, 4000 groups, 10 versions/s" python3 "$flood" mirolan 1 4000 10 6 ;;
    mirolan16) rate "16 devices, 4000 groups, 10 versions/s" python3 "$flood" mirolan 16 4000 10 11 ;;
    cistech) rate "100000 Cistech announcements" python3 "$flood" cistech 100000 239.255.9.9 5353 ;;
    sap) sapRate ;;
    *) echo "unknown flood $kind"; failed=1 ;;
  esac
  stop "$kind"
done

if [ -s "$run/orld.err" ]; then echo "orld wrote to stderr:"; head -5 "$run/orld.err"; failed=1; fi
echo "run: $run"
exit "$failed"
