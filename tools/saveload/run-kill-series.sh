#!/usr/bin/env bash
# Kill -9 series: orld records four groups with a demo talker each, talking back to back, on a
# storage root whose disk is slowed (WRITES per second, so that saves are always in flight), and is
# killed with SIGKILL at random moments and restarted on the same storage root and database, KILLS
# times over about TRANSMISSIONS transmissions; then it runs until the talkers are done and is
# stopped with SIGTERM. After each restart (once its groups have joined) and at the end it prints:
# the temporary files the kill left and how many of them the start's clean-up left; the rows, and
# how many name a file that is missing, does not verify or is short (orld_record_check); the
# index's integrity check. At the end, every file must have its row too. Exit 0 when all held.
# Usage (root): bash tools/saveload/run-kill-series.sh <build directory> [KILLS] [TRANSMISSIONS] [WRITES]
# The run's directory (tools/saveload/run/kill-series) keeps the database and orld's output.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: run-kill-series.sh <build directory> [kills] [transmissions] [writes/s]}" && pwd)"
kills="${2:-20}"
transmissions="${3:-200}"
writes="${4:-3}"
groups=4

if [ "${SAVELOAD_IN_NAMESPACE:-}" != 1 ]; then
  . "$here/slow-disk.sh"
  run=$(bash "$root/tools/demo/prepare.sh" "$here/run/kill-series") || exit 1
  rm -rf "$run"/data/*.sqlite* "$run"/orld.*.out "$run/talks"* "$run/status.json"
  trap slow_disk_down EXIT
  trap 'exit 130' INT TERM
  slow_disk_up "$run/disk.img" "$run/disk" 1024 || exit 1
  slow_disk_limit "$writes" || exit 1
  sed -i "s|\"storageRoot\": \"[^\"]*\"|\"storageRoot\": \"$run/disk/timelines\"|" "$run/orld_conf.json"
  python3 - "$run/groups.json" "$groups" <<'GROUPS'
import json, sys
n = int(sys.argv[2])
json.dump({"groups": [{"id": f"k{i}", "type": 1, "name": f"kill {i}",
                       "rx": {"address": f"239.255.78.{i + 1}", "port": 47100 + 2 * i},
                       "tx": {"address": f"239.255.78.{i + 1}", "port": 47100 + 2 * i},
                       "txAudio": {"encoder": 1}} for i in range(n)]}, open(sys.argv[1], "w"))
GROUPS
  echo "kill series: ${kills} kills over ${transmissions} transmissions on ${groups} groups, storage root slowed to ${writes} writes/s; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  SAVELOAD_IN_NAMESPACE=1 SAVELOAD_RUN="$run" SLOW_CGROUP="$slow_disk_cgroup" SLOW_DEVICE="$(slow_disk_device)" \
    timeout -k 10 900 unshare --net bash "$0" "$build" "$kills" "$transmissions" "$writes"
  exit $?
fi

run="$SAVELOAD_RUN"
storage="$run/disk/timelines"
database() { ls "$run"/data/*.sqlite 2>/dev/null | head -n 1; }
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo
failed=0
orld=""
talkers=()
cleanup() {
  for pid in "${talkers[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$orld" ] && kill -KILL "$orld" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

start_orld() {
  rm -f "$run/status.json" "$run/up"
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$SLOW_CGROUP" \
    "$build/recorder/orld" "-cfg:$run/orld_conf.json" > "$run/orld.$1.out" 2>&1 &
  orld=$!
  for _ in $(seq 1 600); do
    if [ "$(grep -o '"state":1' "$run/status.json" 2>/dev/null | wc -l)" -ge "$groups" ]; then
      touch "$run/up"
      return 0
    fi
    kill -0 "$orld" 2>/dev/null || break
    sleep 0.1
  done
  echo "orld did not join its groups (start $1; see $run/orld.$1.out)"
  return 1
}

# The temporary names the engine's writers use (".tmp" and 12 hex digits, or a dot-file ending in
# ".tmp").
temporaries() {
  find "$storage" -type f \( -name '.tmp????????????' -o -name '.*.tmp' \) 2>/dev/null | sort
}

check() {  # <label> [final]
  local figures
  figures=$("$build/tools/recordcheck/orld_record_check" "$(database)" "$storage" "$run/identity.crt")
  echo "$1: $figures"
  for key in rows_without_file unverified short; do
    echo "$figures" | grep -q " $key=0 " || failed=1
  done
  echo "$figures" | grep -q "integrity=ok$" || failed=1
  if [ "${2:-}" = final ]; then
    echo "$figures" | grep -q " in_progress=0 .*files_without_row=0 .*temporaries=0 " || failed=1
  fi
}

sent() { cat "$run"/talks.* 2>/dev/null | wc -l; }

# Transmissions back to back while orld is up (a restart does not eat them), until the run has its
# count.
talk() {  # <group index>
  local address="239.255.78.$(( $1 + 1 ))" port=$(( 47100 + 2 * $1 ))
  while [ "$(sent)" -lt "$transmissions" ]; do
    if [ -e "$run/up" ]; then
      "$build/tools/talker/orld_demo_talker" "$address" "$port" 127.0.0.1 >> "$run/talks.$1" || sleep 0.1
    else
      sleep 0.05
    fi
  done
}

start_orld 0 || exit 1
for i in $(seq 0 $((groups - 1))); do talk "$i" & talkers+=($!); done
# Kill k falls at a random moment of a random transmission of the k-th share of them.
share=$(( transmissions / kills > 0 ? transmissions / kills : 1 ))
for k in $(seq 1 "$kills"); do
  target=$(( (k - 1) * share + RANDOM % share ))
  while [ "$(sent)" -lt "$target" ]; do sleep 0.05; done
  sleep "$(awk -v seed="$RANDOM" 'BEGIN{srand(seed); printf "%.3f", rand() * 1.2}')"
  rm -f "$run/up"
  kill -KILL "$orld"
  wait "$orld" 2>/dev/null
  left=$(temporaries)
  start_orld "$k" || { failed=1; break; }
  still=0
  for file in $left; do [ -e "$file" ] && still=$((still + 1)); done
  echo "kill ${k} after $(cat "$run"/talks.* 2>/dev/null | wc -l) transmissions: $(echo -n "$left" | grep -c .) temporary files left, ${still} of them still there after the restart's clean-up"
  [ "$still" -eq 0 ] || failed=1
  check "  after restart ${k}"
done
for pid in "${talkers[@]}"; do wait "$pid"; done
talkers=()
# The slowdown ends; the stop saves what orld holds.
echo "$SLOW_DEVICE 0" > "$SLOW_CGROUP/blkio.throttle.write_iops_device" 2>/dev/null \
  || echo "$SLOW_DEVICE wiops=max" > "$SLOW_CGROUP/io.max"
started=$(date +%s%N)
kill -TERM "$orld"
wait "$orld"
code=$?
orld=""
echo "SIGTERM: exit ${code} after $(( ($(date +%s%N) - started) / 1000000 )) ms; $(cat "$run"/talks.* | wc -l) transmissions sent"
[ "$code" -eq 0 ] || failed=1
check "end" final
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $( [ "$failed" = 0 ] && echo "every check held" || echo "A CHECK FAILED" )"
exit "$failed"
