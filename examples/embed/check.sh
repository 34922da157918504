#!/usr/bin/env bash
# Installs the engine built in BUILD_DIR (default build/) into a temporary prefix, builds this
# example against it twice, with CMake's find_package and with pkg-config, and runs both on the
# installed demo song: a package that a program outside the tree cannot use fails here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$here" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null

pc=$(find "$prefix" -name virivu.pc)
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir virivu)
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Werror "$here/embed.cpp" -o "$work/with-pkg-config" \
  $(pkg-config --cflags --libs virivu) -Wl,-rpath,"$libdir"

export VIRIVU_MIDI=virtual VIRIVU_CONFIG_DIR=$work/config
for program in "$work/with-cmake/embed" "$work/with-pkg-config"; do
  rm -f "$work/out.mid"
  "$program" "$prefix/share/virivu/songs/demo.mid" "$work/out.mid" 90
  # 90 BPM is 666,667 microseconds a quarter note.
  # Through a file: grep -q would stop reading early, and pipefail would count midicsv's SIGPIPE.
  midicsv "$work/out.mid" > "$work/out.csv"
  grep -q '^1, 0, Tempo, 666667$' "$work/out.csv" || {
    echo "embed: ${program##*/} did not write the new tempo" >&2
    exit 1
  }
done
echo "embed: built and ran with CMake and with pkg-config"
