#!/usr/bin/env bash
# Sets everything up, builds and runs the tests: first the normal build, then the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer (skip that with OSTREL_SKIP_SANITIZE=1).
set -euo pipefail
cd "$(dirname "$0")/.."
openssl_root=$(bash tools/setup.sh | tail -n 1)
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" -DOSTREL_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build
if [ "${OSTREL_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
