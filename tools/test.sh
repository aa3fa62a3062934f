#!/usr/bin/env bash
# Sets everything up, builds and runs the tests: first the normal build, then the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer (skip that with OSTREL_SKIP_SANITIZE=1), last a
# short bounded run of every libFuzzer target (skip with OSTREL_SKIP_FUZZ=1; OSTREL_FUZZ_SECONDS sets
# the time each fuzzer gets, 15 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
openssl_root=$(bash tools/setup.sh | tail -n 1)
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" -DOSTREL_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 | tee "$dir/ctest.log"
  local total
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
  passed=$((passed + ${total:-0}))
}
passed=0

run_suite build
if [ "${OSTREL_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi

if [ "${OSTREL_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" \
    -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target ostrel_fuzzers
  for fuzzer in build-fuzz/fuzz/*Fuzz; do
    name=$(basename "$fuzzer" Fuzz)
    work=$(mktemp -d)
    # Work on a copy of the kept corpus so the run never changes the repository.
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    echo "fuzzing $name for ${OSTREL_FUZZ_SECONDS:-15} s"
    "$fuzzer" -max_total_time="${OSTREL_FUZZ_SECONDS:-15}" -print_final_stats=0 "$work" 2>"$work.log" ||
      { tail -n 40 "$work.log"; echo "fuzzer $name failed"; exit 1; }
    grep -E '^Done [0-9]+ runs' "$work.log" || true
    rm -rf "$work" "$work.log"
  done
fi

# One closing line over every suite that ran (any failure has already stopped the script).
echo "tests: $passed passed, 0 failed"
