#!/usr/bin/env bash
# Formats the C++ sources in place with the project's style (.clang-format) and Debian's clang-format-14.
#   scripts/format.sh [--check] [FILE...]
# With no FILE, every tracked .cpp and .hpp. --check changes nothing: it lists each file that the formatter
# would change, with the number of lines, and fails when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
  echo "format.sh: $clang_format not found; install it with: apt-get install clang-format-14" >&2
  exit 2
fi
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
fi
if ((!check)); then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
changed_files=0
changed_lines=0
for f in "${files[@]}"; do
  n=$("$clang_format" --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
  if ((n > 0)); then
    echo "$f: $n lines"
    changed_files=$((changed_files + 1))
    changed_lines=$((changed_lines + n))
  fi
done
if ((changed_files > 0)); then
  echo "format.sh: $changed_files of ${#files[@]} files need formatting ($changed_lines changed lines, old and new)" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files checked"
