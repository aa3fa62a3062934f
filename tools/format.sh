#!/usr/bin/env bash
# Formats the project's C and C++ sources with the repository's .clang-format (clang-format 14, the
# version Debian 12 ships, so every machine lays the code out alike).
#   tools/format.sh            formats every tracked source in place
#   tools/format.sh FILE...    formats just those files
#   tools/format.sh --check    changes nothing; lists the files that are not formatted, fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || true)
[ -n "$format" ] || { echo "clang-format-14 not found (apt-get install clang-format-14)" >&2; exit 1; }
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
if [ $# -gt 0 ]; then
  # Only C and C++ sources: clang-format would lay out a CMake or shell file as if it were C++.
  files=()
  for file in "$@"; do
    case "$file" in
      *.c | *.h | *.cpp | *.hpp) files+=("$file") ;;
      *) echo "not a C or C++ source, left as it is: $file" >&2 ;;
    esac
  done
  [ "${#files[@]}" -gt 0 ] || exit 0
else
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
fi
if [ "$check" = 1 ]; then
  # Batches checked side by side; clang-format names each file it would change in its own lines
  # ("<file>:<line>:<column>: error: code should be clang-formatted").
  status=0
  report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" --dry-run -Werror 2>&1 >/dev/null) ||
    status=$?
  unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
  if [ -n "$unformatted" ]; then
    echo "$unformatted"
    exit 1
  fi
  # clang-format failed for another reason (a file it cannot read): its own words.
  [ "$status" = 0 ] || { echo "$report" >&2; exit 1; }
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
