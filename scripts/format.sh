#!/usr/bin/env bash
# The C++ sources in the checked-in .clang-format style.
#   scripts/format.sh           reformats every .cc and .h of the repository in place
#   scripts/format.sh --check   changes nothing; lists the files that differ from
#                               the style (with the number of places) and fails if any do
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed (scripts/deps.sh)" >&2; exit 2; }
# Tracked files and new ones not yet added, less what .gitignore excludes.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' |
                     while read -r f; do [[ -f $f ]] && echo "$f"; done)
case "${1:-}" in
  "")
    clang-format -i --style=file "${files[@]}"
    ;;
  --check)
    report=$(clang-format --dry-run --style=file "${files[@]}" 2>&1 | grep -a 'warning:' |
             cut -d: -f1 | sort | uniq -c || true)
    if [[ -n $report ]]; then
      echo "$report"
      echo "format.sh: $(wc -l <<<"$report") files differ from .clang-format; scripts/format.sh fixes them" >&2
      exit 1
    fi
    echo "format.sh: ${#files[@]} files match .clang-format"
    ;;
  *)
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
