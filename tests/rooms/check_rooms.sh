#!/usr/bin/env bash
# Each room of the engine compiles with its own headers and refuses a header of the room above
# it. Usage: check_rooms.sh BUILD/rooms/rooms.tsv (written by the configure step); CXX is the
# compiler of the build.
set -uo pipefail
table=$1
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
rooms=0

while IFS='|' read -r room own higher dirs; do
  rooms=$((rooms + 1))
  flags=(-std=c++20 -fsyntax-only)
  IFS=: read -ra folders <<<"$dirs"
  for dir in "${folders[@]}"; do flags+=(-I "$dir"); done

  printf '#include "%s"\n' "$own" >"$work/own.cpp"
  if ! "$cxx" "${flags[@]}" "$work/own.cpp" 2>"$work/own.err"; then
    echo "FAIL $room: its own header $own does not compile:"; cat "$work/own.err"
    failures=$((failures + 1))
  fi

  [ -n "$higher" ] || continue
  printf '#include "%s"\n' "$higher" >"$work/up.cpp"
  if "$cxx" "${flags[@]}" "$work/up.cpp" 2>"$work/up.err"; then
    echo "FAIL $room: includes $higher of the room above it"
    failures=$((failures + 1))
  elif ! grep -qF "$higher: No such file" "$work/up.err"; then
    echo "FAIL $room: $higher failed for another reason than not being found:"; cat "$work/up.err"
    failures=$((failures + 1))
  fi
done <"$table"

if [ "$rooms" -lt 2 ]; then
  echo "FAIL: $table lists $rooms rooms"
  exit 1
fi
[ "$failures" -eq 0 ] && echo "$rooms rooms: each refuses the room above it"
exit $((failures > 0))
