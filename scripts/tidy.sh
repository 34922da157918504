#!/usr/bin/env bash
# Runs clang-tidy 14 with .clang-tidy over the sources of src/ and apps/ (and the headers they
# include from there), using the compile commands of a configured build; prints the findings and
# exits nonzero when there are any.
#
#   scripts/tidy.sh [BUILD_DIR] [FILE_REGEX]
#
# BUILD_DIR defaults to build (cmake --preset debug makes it); FILE_REGEX picks fewer sources.
# Environment: TIDY_JOBS (parallel runs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
regex=${2:-"$root/(src|apps)/.*\\.cpp\$"}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json; configure first (cmake --preset debug)" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || true)
tidy=$(command -v clang-tidy-14 || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "tidy: clang-tidy 14 is needed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "${TIDY_JOBS:-$(nproc)}" -quiet "$regex" \
  >"$log" 2>&1 || true
# One line per finding, each once (a header's finding comes from every source including it).
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) findings" >&2
  exit 1
fi
echo "tidy: clean"
