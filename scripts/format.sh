#!/usr/bin/env bash
# Applies the committed .clang-format to every C++ source and header that git tracks.
#
#   scripts/format.sh            rewrites the files in place
#   scripts/format.sh --check    changes nothing; lists the files that differ and exits 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format: $format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')

if [ $check = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" "$format" -i --style=file
  exit 0
fi

# Each file is formatted to a pipe and compared with itself on disk; the names come out sorted.
differ=$(printf '%s\0' "${files[@]}" |
  xargs -0 -r -P "$(nproc)" -I{} sh -c '"$0" --style=file "$1" | cmp -s - "$1" || echo "$1"' "$format" {} |
  sort)
[ -z "$differ" ] && exit 0
echo "$differ"
exit 1
