#!/usr/bin/env bash
# Sets everything up, builds and runs the tests, in stages:
#   setup the conventions first, as they fail in seconds: no relative include in engine/, every C and
#         C++ file laid out by tools/format.sh (the files that are not are listed); then the Debian
#         packages and OpenSSL (tools/setup.sh).
#   test  one tree built with clang, holding the tests, the benchmarks and the libFuzzer targets, so
#         the product's code is compiled once: AddressSanitizer and UndefinedBehaviorSanitizer on
#         the whole tree (test and benchmark code with AddressSanitizer only, which halves their
#         compile time), the product's code also with the fuzzers' coverage instrumentation;
#         unoptimised with line tables only (-O0 -g1), which builds fastest and still gives
#         sanitizer reports file and line; the test files eight to a compile unit (the tree's
#         default), which halves their part of the build. Every test is run there; benchmarks are built, not run,
#         so they cannot rot. ctest runs twice as many tests at once as there are cores (most tests
#         wait rather than compute), the long ones named in tests/long-tests.cmake first.
#         OSTREL_SKIP_SANITIZE=1 runs the tests in a plain build (the default compiler) instead.
#   fuzz  each libFuzzer target of that tree run for OSTREL_FUZZ_SECONDS (15 by default) on a copy
#         of its kept corpus (fuzz/corpus/<Name>/ for fuzz/<Name>Fuzz.cpp), one fuzzer per core at a
#         time; OSTREL_SKIP_FUZZ=1 skips it (and leaves the fuzzers out of the build). With
#         OSTREL_SKIP_SANITIZE=1 the fuzzers are built here, in a clang tree of their own at -O1.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0
skipped=0
skipped_lines=()
stage_times=()
stage_started=0

begin_stage() { stage_name=$1; stage_started=$(date +%s); echo "== stage $stage_name"; }
end_stage() { stage_times+=("$stage_name $(( $(date +%s) - stage_started )) s"); }

# The reason a skipped test gave: gtest prints it on the line after "<file>:<line>: Skipped".
skip_reasons() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; next }
       want { if ($0 !~ /^\[  SKIPPED \]/) print name "\t" $0; want = 0; next }
       /: Skipped$/ { want = 1 }' "$1"
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local status=0
  # Twice as many tests as cores: most tests spend their time waiting (for sockets, child processes,
  # timers), not computing. The longest ones are named in tests/long-tests.cmake so they start first.
  # A test that fails is run once more before it counts as failed: a few end-to-end tests through orld
  # (grooming against a full index, many groups under the sanitizers) have failed once in many runs
  # on a loaded machine; the first failure's output stays in the log above the second run's.
  # The default time-out is for a hung test, not a slow one: a test of seconds on an idle machine
  # can take minutes on one loaded a hundred times over. The long tests have their own, by their
  # cost (tests/long-tests.cmake).
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" --timeout 900 --repeat until-pass:2 \
    | tee "$dir/ctest.log" || status=$?
  local total failures names name reason
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
  failures=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$dir/ctest.log" | tail -n 1)
  [ -n "$total" ] || { echo "ctest printed no summary in $dir"; exit 1; }
  if [ "$status" != 0 ] && [ "${failures:-0}" = 0 ]; then
    failures=1 # ctest itself failed (a listing that timed out, say)
  fi
  # ctest lists what did not run as "<number> - <name> (Skipped)" (or Disabled, Not Run).
  names=$(sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$dir/ctest.log")
  local count=0
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    count=$((count + 1))
    reason=$(skip_reasons "$dir/Testing/Temporary/LastTest.log" | awk -F '\t' -v n="$name" '$1 == n { print $2; exit }')
    skipped_lines+=("$name: ${reason:-no reason printed}")
  done <<<"$names"
  skipped=$((skipped + count))
  failed=$((failed + failures))
  passed=$((passed + total - failures - count))
}

summary() {
  if [ "$skipped" -gt 0 ]; then
    echo "== skipped tests:"
    printf '   %s\n' "${skipped_lines[@]}"
  fi
  echo "tests: $passed passed, $failed failed, $skipped skipped"
}

# The engine's headers are named from the repository's root ("engine/core/Engine.hpp"): a relative
# one reaches into another layer past the include directories that keep the layers apart.
check_includes() {
  local relative
  relative=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\./' engine \
    --include='*.c' --include='*.h' --include='*.cpp' --include='*.hpp' || true)
  [ -z "$relative" ] || { echo "relative includes in engine/ (name the header from the repository's root):"; echo "$relative"; exit 1; }
}

begin_stage setup
check_includes
bash tools/check-fuzz-corpora.sh
openssl_root=$(bash tools/setup.sh | tail -n 1)
# After the set-up, which installs clang-format.
if ! unformatted=$(bash tools/format.sh --check); then
  echo "tools/format.sh --check failed; files not laid out by tools/format.sh (run it on them):"
  printf '   %s\n' $unformatted
  exit 1
fi
end_stage

fuzz=ON
[ "${OSTREL_SKIP_FUZZ:-0}" != 1 ] || fuzz=OFF
begin_stage test
if [ "${OSTREL_SKIP_SANITIZE:-0}" != 1 ]; then
  # clang compiles the sanitized tree in about a third less time than g++. The compilers are named in the
  # cache, not by CC and CXX, which a tree configured before would ignore.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ="$fuzz" -DOSTREL_BENCH=ON -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1"
  fuzz_tree=build-asan
else
  run_suite build -DOSTREL_BENCH=ON
  fuzz_tree=build-fuzz
fi
end_stage
if [ "$failed" -gt 0 ]; then
  summary
  exit 1
fi

if [ "$fuzz" = ON ]; then
  begin_stage fuzz
  if [ "$fuzz_tree" = build-fuzz ]; then
    # A fuzzer runs for a set time, so slower code costs it only inputs per second, while building
    # the instrumented tree is most of the stage: -O1 with line tables only (enough for the
    # sanitizers' file and line) instead of -O2 -g.
    cmake -S . -B build-fuzz -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
    cmake --build build-fuzz -j "$jobs" --target ostrel_fuzzers
  fi
  fuzz_seconds=${OSTREL_FUZZ_SECONDS:-15}
  fuzz_work=$(mktemp -d)
  # One fuzzer per core at a time, each on a copy of its kept corpus so the run never changes the
  # repository; each writes its log and its exit status into fuzz_work.
  run_fuzzer() {
    local fuzzer=$1 name=$2 status=0
    cp -r "fuzz/corpus/$name/." "$fuzz_work/$name/"
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$fuzz_work/$name" \
      >"$fuzz_work/$name.log" 2>&1 || status=$?
    echo "$status" >"$fuzz_work/$name.status"
  }
  names=()
  for fuzzer in "$fuzz_tree"/fuzz/*Fuzz; do
    name=$(basename "$fuzzer" Fuzz)
    [ -d "fuzz/corpus/$name" ] || { echo "fuzzer $name has no corpus fuzz/corpus/$name"; exit 1; }
    mkdir "$fuzz_work/$name"
    echo "fuzzing $name for $fuzz_seconds s from $(find "fuzz/corpus/$name" -type f | wc -l) seeds"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzzer "$fuzzer" "$name" &
    names+=("$name")
  done
  wait
  fuzz_failed=0
  for name in "${names[@]}"; do
    if [ "$(cat "$fuzz_work/$name.status" 2>/dev/null)" != 0 ]; then
      tail -n 40 "$fuzz_work/$name.log"
      echo "fuzzer $name failed"
      fuzz_failed=1
    else
      echo "$name: $(grep -E '^Done [0-9]+ runs' "$fuzz_work/$name.log" || echo 'no runs reported')"
    fi
  done
  rm -rf "$fuzz_work"
  [ "$fuzz_failed" = 0 ] || exit 1
  end_stage
fi

echo "== stage times ($jobs cores):"
printf '   %s\n' "${stage_times[@]}"
# One closing line over every suite that ran.
summary
