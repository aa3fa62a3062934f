#!/usr/bin/env bash
# Checks the one naming rule of the kept fuzz corpora: the seeds of fuzz/<Name>Fuzz.cpp live in
# fuzz/corpus/<Name>/. A folder there that no fuzzer reads, anything else lying in fuzz/corpus, or a
# fuzzer without seeds is an error: the fuzz stage would silently start that fuzzer from nothing.
# Prints every problem and exits 1 when there is one. Run from anywhere; tools/test.sh runs it first.
set -euo pipefail
cd "$(dirname "$0")/.."
problems=0

for entry in fuzz/corpus/* fuzz/corpus/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=$(basename "$entry")
  if [ -L "$entry" ] || [ ! -d "$entry" ]; then
    echo "fuzz corpus: '$entry' is not a folder; seeds go in fuzz/corpus/<Name>/" >&2
    problems=$((problems + 1))
  elif [ ! -f "fuzz/${name}Fuzz.cpp" ]; then
    echo "fuzz corpus: '$entry' has no fuzzer fuzz/${name}Fuzz.cpp (seeds of fuzz/<Name>Fuzz.cpp go in fuzz/corpus/<Name>/)" >&2
    problems=$((problems + 1))
  fi
done

for source in fuzz/*Fuzz.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" Fuzz.cpp)
  if [ -z "$(find "fuzz/corpus/$name" -maxdepth 1 -type f -print -quit 2>/dev/null)" ]; then
    echo "fuzz corpus: fuzzer '$source' has no seeds in fuzz/corpus/$name/" >&2
    problems=$((problems + 1))
  fi
done

if [ "$problems" -ne 0 ]; then
  echo "fuzz corpus: $problems problem(s)" >&2
  exit 1
fi
echo "fuzz corpus: every fuzzer has its seeds in fuzz/corpus/<Name>/"
