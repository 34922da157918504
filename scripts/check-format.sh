#!/usr/bin/env bash
# Checks that every C++ file git tracks is formatted as .clang-format says; lists the files that
# are not and exits nonzero. With --fix, formats them in place instead.
#
#   scripts/check-format.sh [--fix]
#
# clang-format 14 is the version the tree is formatted with (another version may format some
# lines differently); scripts/install-deps.sh installs it.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
case ${1:-} in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
  echo "check-format: clang-format 14 is needed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
  exit 0
fi
# The name of each file that would change (one short line each, so parallel runs do not mix them).
unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" sh -c \
  'for f; do "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' "$format" | sort)
if [ -n "$unformatted" ]; then
  echo "$unformatted"
  echo "check-format: $(echo "$unformatted" | wc -l) files are not formatted;" \
    "scripts/check-format.sh --fix formats them" >&2
  exit 1
fi
