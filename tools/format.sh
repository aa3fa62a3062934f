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
  unformatted=0
  for file in "${files[@]}"; do
    if ! "$format" --dry-run -Werror "$file" >/dev/null 2>&1; then
      echo "$file"
      unformatted=1
    fi
  done
  exit "$unformatted"
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
