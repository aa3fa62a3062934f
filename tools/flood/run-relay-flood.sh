#!/usr/bin/env bash
# The runs over one relay link at full size, through orld on a release build, over TLS and QUIC
# (tests/recorder/OrldRelayFloodTest.cpp, which CI runs at a small size):
#   held     HELD_GROUPS (5,000) relay talkers starting within one second while orld's main queue is
#            held up HOLD_MS (4,000) ms, at orld's own packet buffers (BUFFERS: another
#            "maxActiveBufferObjects"): every recording must be whole, orld's count of dropped
#            datagrams must be 0 (it must equal what is lost), and the buffers must have run low (a
#            relay too slow to fill them within the hold shows nothing: give fewer BUFFERS);
#   spoofs   two-packet spoofs over SPOOF_GROUPS (4,000) groups at SPOOF_RATE (2,000) a second for
#            SPOOF_SECS (20) s, while CLEAN_TALKS (23) talks take turns on three clean groups: every
#            clean talk must be recorded whole.
# The test relay program plays every talker and spoof itself; orld is the test build's orld with a
# hold of its main queue asked for by a file (tests/recorder/support/OrldHeldUpMain.cpp), its
# watchdog off. Each run prints its figures; the machine's cores and load come first.
# Usage (root, for the runs' network namespaces): bash tools/flood/run-relay-flood.sh <build directory>
#   environment: RUNS ("held spoofs"), TRANSPORTS ("tls quic"), and the sizes above.
set -uo pipefail
build="$(cd "${1:?usage: run-relay-flood.sh <build directory>}" && pwd)"
tests="$build/tests/recorder_tests"
[ -x "$tests" ] || { echo "no $tests: build the target recorder_tests" >&2; exit 2; }
echo "relay runs; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
for run in ${RUNS:-held spoofs}; do
  case "$run" in
    held) name=TalkersStartingWhileTheMainQueueIsHeldUpLoseNoFrame ;;
    spoofs) name=TwoPacketSpoofsOverOtherGroupsLeaveTheCleanGroupsTalkersWhole ;;
    *) echo "unknown run $run" >&2; exit 2 ;;
  esac
  for transport in ${TRANSPORTS:-tls quic}; do
    log="$build/relay-flood-$run-$transport.log"
    echo "---- $run over $transport (whole output in $log); load $(cut -d' ' -f1-3 /proc/loadavg)"
    OSTREL_RELAY_FLOOD_GROUPS="${HELD_GROUPS:-5000}" OSTREL_RELAY_FLOOD_HOLD_MS="${HOLD_MS:-4000}" \
      OSTREL_RELAY_FLOOD_BUFFERS="${BUFFERS:-0}" OSTREL_RELAY_SPOOF_GROUPS="${SPOOF_GROUPS:-4000}" \
      OSTREL_RELAY_SPOOF_RATE="${SPOOF_RATE:-2000}" OSTREL_RELAY_SPOOF_SECS="${SPOOF_SECS:-20}" \
      OSTREL_RELAY_CLEAN_TALKS="${CLEAN_TALKS:-23}" \
      "$tests" --gtest_filter="Transports/OrldRelayFloodTest.$name/$transport" > "$log" 2>&1
    status=$?
    grep -E '^(tls|quic): |Failure|FAILED|OK \]|Which is|Expected|Actual|^  [0-9]' "$log"
    [ "$status" = 0 ] || failed=1
  done
done
exit $failed
