#!/usr/bin/env bash
# Overload: orld records GROUPS groups, each with a talker (2 s transmissions, 1 s apart), for SECS
# seconds while its storage root sits on a disk slowed to WRITES writes per second, so saves fall
# far behind; then the slowdown ends and orld gets time to save what it holds before SIGTERM.
# Prints: orld's resident memory idle, at most while slowed and after, beside the timeline memory
# quota (QUOTA_MB); the engine's packet and buffer pools (peak live objects, their limit, refusals);
# the recordings refused or cut short by the quota, from orld's own throttled lines, and how many
# such lines it wrote; the rows and files after the stop, and how many are missing, do not verify,
# are short or lack their row (orld_record_check); how SIGTERM ended orld. Exit 0 when nothing
# crashed, the stop was clean, memory stayed within idle + quota + POOL_MB (pools and heap slack),
# and every row has its whole verified file and every file its row.
# Usage (root): bash tools/saveload/run-overload.sh <build directory> [GROUPS] [SECS] [WRITES] [QUOTA_MB]
# Use a build without sanitizers for the memory figures. The run's directory
# (tools/saveload/run/overload) keeps the database, the status reports and orld's output.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-overload.sh <build directory> [groups] [secs] [writes/s] [quota MB]}" && pwd)"
groups="${2:-2000}"
secs="${3:-60}"
writes="${4:-3}"
quota="${5:-256}"
pool_mb="${POOL_MB:-128}"

if [ "${SAVELOAD_IN_NAMESPACE:-}" != 1 ]; then
  . "$here/slow-disk.sh"
  run=$(bash "$root/tools/demo/prepare.sh" "$here/run/overload") || exit 1
  rm -rf "$run"/data/*.sqlite* "$run/orld.out" "$run/status.json" "$run/engine-status.json" "$run/talker.out"
  trap slow_disk_down EXIT
  trap 'exit 130' INT TERM
  slow_disk_up "$run/disk.img" "$run/disk" 8192 || exit 1
  slow_disk_limit "$writes" || exit 1
  python3 - "$run" "$groups" "$quota" <<'CONFIG'
import json, sys
run, n, quota = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
groups = [{"id": f"g{i}", "type": 1, "name": f"group {i}",
           "rx": {"address": f"239.20.{i // 250}.{i % 250 + 1}", "port": 30000 + i},
           "tx": {"address": f"239.20.{i // 250}.{i % 250 + 1}", "port": 30000 + i},
           "txAudio": {"encoder": 1}} for i in range(n)]
json.dump({"groups": groups}, open(f"{run}/groups.json", "w"))
json.dump({
    "id": "overload",
    "groupsConfigurationFileName": f"{run}/groups.json",
    "statusReport": {"enabled": True, "fileName": f"{run}/status.json", "intervalSecs": 1, "includeGroupDetail": True},
    "configurationCheckSignalName": "",
    "internals": {"watchdog": {"enabled": False}},
    "enginePolicy": {
        "dataDirectory": f"{run}/data",
        "statusReport": {"enabled": True, "fileName": f"{run}/engine-status.json", "intervalSecs": 1,
                         "includeMemoryDetail": True, "includeTaskQueueDetail": True},
        "database": {"type": 2},
        "timelines": {"storageRoot": f"{run}/disk/timelines", "maxMemMb": quota, "maxDiskMb": 7000,
                      "maxEvents": 1000000},
        "networking": {"defaultNic": "lo"},
        "security": {"certificate": {"certificate": f"@file://{run}/identity.crt",
                                     "key": f"@file://{run}/identity.key"}},
        "internals": {"watchdog": {"enabled": False}}}}, open(f"{run}/orld_conf.json", "w"))
CONFIG
  echo "overload: ${groups} groups for ${secs} s, storage root slowed to ${writes} writes/s, timeline quota ${quota} MB; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  SAVELOAD_IN_NAMESPACE=1 SAVELOAD_RUN="$run" SLOW_CGROUP="$slow_disk_cgroup" SLOW_DEVICE="$(slow_disk_device)" \
    timeout -k 10 $((secs + 1200)) unshare --net bash "$0" "$build" "$groups" "$secs" "$writes" "$quota"
  exit $?
fi

run="$SAVELOAD_RUN"
storage="$run/disk/timelines"
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
orld=""
talker=""
cleanup() {
  [ -n "$talker" ] && kill "$talker" 2>/dev/null
  [ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
sysctl -qw net.core.rmem_max=8388608 net.core.rmem_default=1048576 2>/dev/null

sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$SLOW_CGROUP" \
  "$build/recorder/orld" "-cfg:$run/orld_conf.json" -loglevel:2 > "$run/orld.out" 2>&1 &
orld=$!
rss() { awk '/VmRSS/{print int($2/1024)}' "/proc/$orld/status" 2>/dev/null || echo 0; }
joined=0
for _ in $(seq 1 3000); do
  joined=$(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l)
  [ "$joined" -ge "$groups" ] && break
  kill -0 "$orld" 2>/dev/null || break
  sleep 0.1
done
if [ "$joined" -lt "$groups" ]; then echo "orld joined ${joined} of ${groups} groups (see $run/orld.out)"; exit 1; fi
idle=$(rss)
echo "joined ${groups} groups; resident memory ${idle} MB"

# Peak live objects, their limit and the refusals of each pool in the engine's status report.
pools() {
  python3 - "$run/engine-status.json" "$run/pools.json" <<'POOLS'
import json, sys
try:
    memory = json.load(open(sys.argv[1])).get("memory", {})
except Exception:
    sys.exit(0)
try:
    peak = json.load(open(sys.argv[2]))
except Exception:
    peak = {}
for name, pool in memory.items():
    if isinstance(pool, dict) and "activeObjects" in pool:
        p = peak.setdefault(name, {"peak": 0, "limit": 0, "denied": 0, "pooledMb": 0})
        p["peak"] = max(p["peak"], pool.get("activeObjects", 0))
        p["limit"] = pool.get("maxActiveObjects", 0)
        p["denied"] = pool.get("allocationDenials", pool.get("allocationsDenied", 0))
        p["pooledMb"] = max(p["pooledMb"], round(pool.get("pooledBytes", 0) / 1048576, 1))
json.dump(peak, open(sys.argv[2], "w"))
POOLS
}
rm -f "$run/pools.json"
"$build/tools/saveload/orld_many_talker" "$groups" "$secs" > "$run/talker.out" 2>&1 &
talker=$!
max=0
while kill -0 "$talker" 2>/dev/null; do
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  pools
  sleep 0.5
done
wait "$talker"
talker=""
slowed=$(rss)
echo "talked: $(cat "$run/talker.out"); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "while slowed: resident memory at most ${max} MB (idle ${idle} MB + quota ${quota} MB + ${pool_mb} MB for pools and heap = $((idle + quota + pool_mb)) MB), ${slowed} MB at the end"
[ "$max" -le $((idle + quota + pool_mb)) ] || failed=1
kill -0 "$orld" 2>/dev/null || { echo "orld died while slowed"; failed=1; }

# The slowdown ends: orld saves what it holds. Wait until the storage root stops changing.
echo "$SLOW_DEVICE 0" > "$SLOW_CGROUP/blkio.throttle.write_iops_device" 2>/dev/null \
  || echo "$SLOW_DEVICE wiops=max" > "$SLOW_CGROUP/io.max"
lifted=$(date +%s)
atLift=$(find "$storage" -type f -name '*.wav' | wc -l)
last=$atLift; changed=$lifted
while [ $(( $(date +%s) - lifted )) -lt 600 ] && kill -0 "$orld" 2>/dev/null; do
  now=$(find "$storage" -type f -name '*.wav' | wc -l)
  [ "$now" != "$last" ] && changed=$(date +%s)
  last=$now
  [ $(( $(date +%s) - changed )) -ge 10 ] && break
  r=$(rss); [ "$r" -gt "$max" ] && max=$r
  pools
  sleep 1
done
echo "after the slowdown: ${atLift} recordings on disk when it ended, ${last} once saving stopped $(( changed - lifted )) s later; resident memory $(rss) MB"
python3 - "$run/pools.json" <<'POOLS'
import json, sys
try:
    for name, p in sorted(json.load(open(sys.argv[1])).items()):
        print(f"  pool {name}: at most {p['peak']} live (limit {p['limit'] or 'none'}), {p['denied']} refused, at most {p['pooledMb']} MB kept")
except Exception as e:
    print(f"  no pool figures: {e}")
POOLS
started=$(date +%s%N)
kill -TERM "$orld"
wait "$orld"
code=$?
orld=""
echo "SIGTERM: exit ${code} after $(( ($(date +%s%N) - started) / 1000000 )) ms"
[ "$code" -eq 0 ] || failed=1
if grep -q "AddressSanitizer\|runtime error\|killing process" "$run/orld.out"; then echo "orld reported a crash"; failed=1; fi

# The overflow as orld counted and logged it.
short=$(grep -c "lost .* ms of audio: the timeline memory quota is used up" "$run/orld.out")
shortTotal=$(grep -o "([0-9]* recordings short so far" "$run/orld.out" | tail -n 1 | tr -dc 0-9)
refused=$(grep -c "new recording refused" "$run/orld.out")
space=$(grep -c "allocateQuotaBytes had a request" "$run/orld.out")
echo "overflow: ${shortTotal:-0} recordings cut short by the quota (${short} lines), ${refused} lines of groups refusing a new recording, ${space} lines of quota requests cut"
echo "orld's output: $(wc -l < "$run/orld.out") lines in all"
figures=$("$build/tools/recordcheck/orld_record_check" "$(ls "$run"/data/*.sqlite | head -n 1)" "$storage" "$run/identity.crt")
checked=$?
echo "after the stop: $figures"
[ "$checked" -eq 0 ] || failed=1
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $( [ "$failed" = 0 ] && echo "every check held" || echo "A CHECK FAILED" )"
exit "$failed"
