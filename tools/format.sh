#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format (`tools/format.sh`), or checks that
# they are formatted (`tools/format.sh --check`, exit 1 naming the files that are not).
# Generated sources are checked too: their generators fence the tables off from the formatter.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find firmware platform sim tests bench -name '*.cpp' -o -name '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted (run make format): %s\n' "${bad[@]}"
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
