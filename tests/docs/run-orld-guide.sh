#!/usr/bin/env bash
# Runs the operator's guide as an operator would. The blocks it runs are taken from docs/orld.md
# itself, marked there by an HTML comment "<!-- test: NAME -->" (or "<!-- test: NAME writes FILE -->"
# for a file's content) on the line before the block, so an edit to the guide is what is tested.
# The only changes made to them: the guide's example paths become this run's, and the build
# commands are left out (the test runs after the build).
#   run-orld-guide.sh <source dir> <build dir>         (as root: the walk-through makes a namespace)
set -uo pipefail
source_dir="$1"
build_dir="$2"
guide="$source_dir/docs/orld.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
ln -s "$build_dir" build
# The guide's commands name the build directory "build", relative to where they run.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The blocks marked NAME, in the guide's order, as one script: an indented block's lines as they
# are, a fenced block marked "writes FILE" as a here-document that writes FILE.
blocks() {
  awk -v name="$1" '
    function take(line) {
      if (line ~ /^<!-- test: .* -->$/) {
        text = substr(line, 12, length(line) - 15)
        split(text, words, " ")
        file = ""
        if (words[2] == "writes")
          file = substr(text, index(text, " writes ") + 8)
        state = words[1] == name ? 1 : 0
        return
      }
      if (state == 1) {
        if (line ~ /^```/) {
          state = 2
          if (file != "")
            print "cat > " file " <<'"'"'GUIDE_EOF'"'"'"
          return
        }
        if (line ~ /^    /) {
          state = 3
        } else {
          state = 0
          return
        }
      }
      if (state == 2) {
        if (line ~ /^```/) {
          if (file != "")
            print "GUIDE_EOF"
          state = 0
        } else {
          print line
        }
        return
      }
      if (state == 3) {
        if (line ~ /^    /) {
          for (; blank > 0; --blank)
            print ""
          print substr(line, 5)
        } else if (line ~ /^ *$/) {
          ++blank
        } else {
          state = 0
          blank = 0
          take(line)
        }
      }
    }
    { take($0) }
  ' "$guide"
}

# replace TEXT OLD NEW: TEXT with every OLD replaced by NEW; OLD must be there, or the guide no
# longer says what this test expects and the test must follow it.
replace() {
  if [[ "$1" != *"$2"* ]]; then
    echo "the guide's block no longer holds '$2'" >&2
    return 1
  fi
  printf '%s' "${1//"$2"/"$3"}"
}

# Leaves out the build command, which must be there.
without_build() {
  grep -q '^cmake --build ' <<<"$1" || { echo "the guide's block no longer builds" >&2; return 1; }
  grep -v '^cmake --build ' <<<"$1"
}

echo "== the usage line"
usage=$(blocks usage)
printed=$(build/recorder/orld -no-such-switch)
status=$?
[ "$status" = 1 ] || fail "orld with an unknown switch exited with $status"
if [ "$(tr -s ' \n' '  ' <<<"$usage" | sed 's/ *$//')" != "$(tr -s ' \n' '  ' <<<"$printed" | sed 's/ *$//')" ]; then
  fail "the guide's usage line differs from orld's:"
  echo "guide: $usage"
  echo "orld:  $printed"
fi
for switch in $(grep -o '\[-\{1,2\}[a-z]*' <<<"$usage" | tr -d '['); do
  grep -q "^| \`${switch}[:\`]" "$guide" || grep -q "^| .*, \`${switch}[:\`]" "$guide" \
    || fail "the switch table does not explain $switch"
done

echo "== switches given a value they cannot take"
# Each line of the block: the command, then after "#" what it says on standard error.
refused=$(blocks refused)
[ -n "$refused" ] || fail "the guide shows no refused switch"
while IFS= read -r line; do
  [ -n "$line" ] || continue
  command=${line%%#*}
  said=$(sed 's/^ *//' <<<"${line#*#}")
  printed=$(PATH="$build_dir/recorder:$PATH" bash -c "$command" 2>&1 >/dev/null)
  status=$?
  [ "$status" = 1 ] || fail "'$command' exited with $status"
  [ "$printed" = "$said" ] || fail "'$command' said '$printed', the guide '$said'"
done <<<"$refused"

echo "== timeline limits below 1"
below=$(blocks below-one)
[ -n "$below" ] || fail "the guide shows no warning of a limit below 1"
mkdir below-one
printf '{ "id": "below-one", "configurationCheckSignalName": "", "enginePolicy": { "dataDirectory": "%s",
  "timelines": { "maxEvents": 0 } } }\n' "$work/below-one/data" >below-one/orld_conf.json
timeout -k 10 60 build/recorder/orld -cfg:below-one/orld_conf.json -mrs:1 >below-one/out.txt 2>&1
while IFS= read -r line; do
  [ -n "$line" ] || continue
  said=$(grep -cF -- "$line" below-one/out.txt)
  [ "$said" = 1 ] || { cat below-one/out.txt; fail "orld said $said times: $line"; }
done <<<"$below"

echo "== orld in a folder of its own"
one=$(blocks one-folder)
if one=$(replace "$one" /usr/local "$work/prefix") && one=$(replace "$one" /opt/orld "$work/one-folder"); then
  "${CMAKE:-cmake}" --install "$build_dir" --prefix "$work/prefix" >install.log 2>&1 \
    || { cat install.log; fail "cmake --install"; }
  # The guide names the library folder of a /usr/local prefix; take the one this install used.
  libdir=$(dirname "$(find "$work/prefix" -name 'libostrel.so.1' | head -n 1)")
  one=${one//"$work/prefix/lib/"/$libdir/}
  out=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD bash -e -c "$one" 2>&1)
  status=$?
  { [ "$status" = 0 ] && [[ "$out" =~ [0-9]+\.[0-9]+\.[0-9]+$ ]]; } || { echo "$out"; fail "the one-folder copy ($status)"; }
  rm -rf "$work/prefix" "$work/one-folder"
else
  fail "one-folder"
fi

echo "== the service, installed twice and removed"
service=$(blocks service)
mkdir units
printf '#!/bin/sh\necho "$*" >> %s/systemctl.calls\n' "$work" >systemctl
chmod +x systemctl
export OSTREL_SYSTEMD_UNIT_DIR="$work/units" OSTREL_SYSTEMCTL="$work/systemctl"
PATH="$build_dir/recorder:$PATH" bash -c "$service" >service.out 2>&1
status=$?
{ [ "$status" = 1 ] && grep -q '^installed!$' service.out && grep -q '^ExecStart=' units/VTQORL.service; } \
  || { cat service.out; fail "the service install ($status)"; }
PATH="$build_dir/recorder:$PATH" bash -c "$service" >again.out 2>&1
{ grep -q '^failed to install$' again.out && grep -q 'CreateService failed (17)' again.out; } \
  || { cat again.out; fail "a second install"; }
build/recorder/orld -svcremove >remove.out 2>&1
status=$?
{ [ "$status" = 0 ] && grep -q '^removed!$' remove.out && [ ! -e units/VTQORL.service ]; } \
  || { cat remove.out; fail "the service removal ($status)"; }
unset OSTREL_SYSTEMD_UNIT_DIR OSTREL_SYSTEMCTL

echo "== the signing identity"
identity=$(blocks identity)
mkdir -p "$work/etc-orld"
if identity=$(replace "$identity" /etc/orld "$work/etc-orld"); then
  bash -e -c "$identity" >identity.out 2>&1 || { cat identity.out; fail "the identity commands failed"; }
  [ "$(stat -c %a "$work/etc-orld/identity.key" 2>/dev/null)" = 600 ] || fail "the identity key is not mode 600"
  openssl x509 -in "$work/etc-orld/identity.crt" -noout -subject | grep -q 'CN = orld recorder-1' \
    || fail "the identity certificate is not the recorder's"
else
  fail "identity"
fi

echo "== the walk-through"
walk=$(blocks walk-through)
first="$work/first"
if walk=$(replace "$walk" /tmp/orld-first "$first") && walk=$(without_build "$walk"); then
  # Fed on standard input, as typed: "unshare --net bash" reads the rest of it in the new namespace.
  printf '%s\n' "$walk" >walk.sh
  timeout -k 30 300 bash <walk.sh >walk.out 2>&1
  status=$?
  cat walk.out
  grep -q '^orld exited with status 0$' walk.out || fail "the walk-through did not end with a clean stop ($status)"
  for group in first-mc first-relay; do
    ls "$first/recordings/$group/"*.wav >/dev/null 2>&1 || fail "no recording of $group"
  done
  [ "$failures" = 0 ] || { echo "-- orld.log"; cat "$first/orld.log"; echo "-- relay.log"; cat "$first/relay.log"; }
else
  fail "walk-through"
fi
recording=$(find "$first/recordings/first-mc" -name '*.wav' 2>/dev/null | head -n 1)
tx_id=$(grep -o 'on 239.255.77.1:47000 .*transmission id [0-9]*' walk.out 2>/dev/null | grep -o '[0-9]*$')

echo "== verifying a recording"
if [ -n "$recording" ]; then
  recipe=$(blocks verify)
  if recipe=$(replace "$recipe" "/srv/recordings/ops-north/{0F6A...}.wav" "$recording"); then
    mkdir good
    (cd good && bash -c "$recipe") >verify.out 2>&1
    cat verify.out
    grep -q '^Verified OK$' verify.out || fail "the recipe does not verify a recording orld signed"
    grep -q 'CN = orld first' verify.out || fail "the recipe does not show the signing certificate"
    # One bit of audio changed: the recipe must say so, or it checks less than the signature covers.
    cp "$recording" tampered.wav
    at=$(($(LC_ALL=C grep -obUa 'fmt ' tampered.wav | head -n 1 | cut -d: -f1) + 24 + 8 + 40))
    byte=$(od -An -t u1 -j "$at" -N 1 tampered.wav | tr -d ' ')
    printf '%b' "\\0$(printf %03o $((byte ^ 1)))" | dd of=tampered.wav bs=1 seek="$at" conv=notrunc status=none
    mkdir bad
    (cd bad && bash -c "${recipe//"$recording"/$work/tampered.wav}") >tampered.out 2>&1
    if grep -q '^Verified OK$' tampered.out || ! grep -q 'Verification failure' tampered.out; then
      cat tampered.out
      fail "the recipe verifies a recording whose audio was changed"
    fi
  else
    fail "verify"
  fi
else
  fail "no recording to verify"
fi

echo "== the index and the record check"
if [ -n "$recording" ]; then
  index=$(blocks index)
  if index=$(replace "$index" /var/lib/orld/data "$first/data") && index=$(replace "$index" "'ops-north'" "'first-mc'") \
    && index=$(replace "$index" "tx_id = 3000000000" "tx_id = ${tx_id:-0}"); then
    bash -e -c "$index" >index.out 2>&1
    cat index.out
    [ "$(grep -c "$(basename "$recording")" index.out)" = 2 ] || fail "the queries do not find the recording"
    { grep -q '^first-mc|1$' index.out && grep -q '^first-relay|1$' index.out; } || fail "the count query"
  else
    fail "index"
  fi
  check=$(blocks record-check)
  if check=$(without_build "$check") && check=$(replace "$check" /var/lib/orld/data "$first/data") \
    && check=$(replace "$check" /srv/recordings "$first/recordings") \
    && check=$(replace "$check" /etc/orld/identity.crt "$first/identity.crt"); then
    bash -c "$check" >check.out 2>&1 || fail "the record check failed"
    cat check.out
    grep -q 'rows=2 .*rows_without_file=0 files_without_row=0 unverified=0' check.out || fail "the record check's figures"
  else
    fail "record-check"
  fi
fi

# matches_lines BLOCK FILE: every line of BLOCK is in FILE, its placeholders ('<...>', a lone N or
# M, a number) standing for what orld put there.
matches_lines() {
  local line pattern
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    pattern=$(perl -pe 's/<[^>]*>/\x01/g; s/\b[NM]\b/\x02/g; s/[0-9]+/\x02/g;
                       s/([\\^\$.|?*+()\[\]{}])/\\$1/g; s/\x01/.*/g; s/\x02/[0-9]+/g' <<<"$line")
    grep -qE -- "$pattern" "$2" || { echo "not said: $line"; return 1; }
  done <<<"$1"
}

# wait_for_exit PID SECONDS: the exit status, or 255 when it did not end in time (then killed).
wait_for_exit() {
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && { kill -KILL "$1"; wait "$1"; return 255; }
  wait "$1"
}

# stop_once LOG TEXT PID SECONDS: waits up to 120 s for TEXT in LOG (a file's name: for that file
# to be there), sends PID SIGTERM and gives its exit status (255 when it did not end in SECONDS).
stop_once() {
  local i
  for ((i = 0; i < 1200; ++i)); do
    if [[ "$2" == /* ]]; then [ -e "$2" ] && break; else grep -q -- "$2" "$1" && break; fi
    sleep 0.1
  done
  kill -TERM "$3"
  wait_for_exit "$3" "$4"
}

# check_run STATUS EXPECTED LOG BLOCK WHAT: the run ended with EXPECTED and said every line of BLOCK.
check_run() {
  if [ "$1" != "$2" ] || ! matches_lines "$4" "$3"; then
    tail -n 40 "$3"
    fail "$5 ($1)"
  fi
}

echo "== a stop during the start's rebuild, and the next start"
said=$(blocks start-stop)
again=$(blocks start-goes-on)
[ -n "$said" ] && [ -n "$again" ] || fail "the guide shows no lines of a stop during the start"
start="$work/start"
mkdir -p "$start/data/timelines/earlier"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=orld start" \
  -keyout "$start/identity.key" -out "$start/identity.crt" >/dev/null 2>&1 || fail "no identity for the start"
printf '{ "id": "start-stop", "configurationCheckSignalName": "", "enginePolicy": { "dataDirectory": "%s",
  "database": { "type": 2 }, "networking": { "defaultNic": "lo" }, "timelines": { "maxEvents": 100000 },
  "security": { "certificate": { "certificate": "@file://%s", "key": "@file://%s" } } } }\n' \
  "$start/data" "$start/identity.crt" "$start/identity.key" >"$start/orld_conf.json"
sqlite3 "$start/data/ostrel-engine.sqlite" "CREATE TABLE engine_kv_pairs(key_name CHAR(64) PRIMARY KEY NOT NULL,
  key_value TEXT); INSERT INTO engine_kv_pairs VALUES('shutdown_ok', '0');"
for i in $(seq 1000 2999); do
  printf '{"ostrelEvent":{"groupId":"earlier","id":"e%s","started":1700000000000,"type":3}}' "$i" \
    >"$start/data/timelines/earlier/e$i.json"
done
# The test build's orld holds its rebuild after three batches, as a store of millions would still be
# rebuilding, unless the engine is told to stop.
echo 3 >"$start/hold"
ORLD_TEST_REBUILD_HOLD="$start/hold" "$build_dir/tests/orld_rejoining_host" -cfg:"$start/orld_conf.json" -ll:4 \
  >"$start/out.txt" 2>&1 &
stop_once "$start/out.txt" "$start/hold.holding" $! 60
check_run $? 0 "$start/out.txt" "$said" "a stop during the start's rebuild"
rm -f "$start/hold"
build/recorder/orld -cfg:"$start/orld_conf.json" -ll:4 >"$start/again.txt" 2>&1 &
stop_once "$start/again.txt" 'reached non-interactive running state' $! 200
check_run $? 0 "$start/again.txt" "$again" "the start after a stop during the rebuild"
[ "$(sqlite3 "$start/data/ostrel-engine.sqlite" 'SELECT COUNT(*) FROM timeline_events')" = 2000 ] \
  || fail "the rebuild that went on left recordings without their rows"

echo "== the hung-stop line"
hung=$(blocks hung-stop)
[ -n "$hung" ] || fail "the guide shows no hung-stop line"
mkdir -p "$work/hung"
printf '{ "id": "hung", "configurationCheckSignalName": "", "enginePolicy": {} }\n' >"$work/hung/orld_conf.json"
# The test build's orld over a stand-in engine whose stop never ends.
ORLD_TEST_HANG_STOP=1 "$build_dir/tests/orld_test_host" -cfg:"$work/hung/orld_conf.json" >"$work/hung/out.txt" 2>&1 &
stop_once "$work/hung/out.txt" 'reached non-interactive running state' $! 200
check_run $? 134 "$work/hung/out.txt" "$hung" "the hung-stop line"

[ "$failures" = 0 ] && echo "the guide runs as written"
exit $((failures > 0))
