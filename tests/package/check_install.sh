#!/usr/bin/env bash
# The installed package, from the build in BUILD_DIR: the umbrella header compiles alone with the
# flags pkg-config gives, no platform-internal header is installed, and an installed engine
# whose folder the user may not write keeps its settings in the user's config folder.
#
# The engine folder is made read-only with chmod. Root writes there all the same, so as root the
# front end runs without the capabilities that override file permissions (setpriv), which makes
# the folder read-only for it as for any other user.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }

pc=$(find "$prefix" -name virivu.pc)
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir virivu)
[ -L "$libdir/libvirivu.so" ] && [ -L "$libdir/libvirivu.so.0" ] || fail "library links missing"
readelf -d "$libdir/libvirivu.so.0" | grep -q 'soname: \[libvirivu.so.0\]' || fail "soname"

# The front end with its manual page and completion, when the tree has them.
source=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$prefix/bin/virivu" ] || fail "no virivu program"
if [ -f "$source/apps/virivu/virivu.1" ]; then
  [ -f "$prefix/share/man/man1/virivu.1" ] || fail "manual page not installed"
fi
if [ -f "$source/apps/virivu/virivu.bash" ]; then
  [ -f "$prefix/share/bash-completion/completions/virivu" ] || fail "completion not installed"
fi
[ -f "$prefix/share/virivu/instruments/virivu_gm.ins" ] && [ -f "$prefix/share/virivu/songs/demo.mid" ] ||
  fail "instrument definitions or demo songs not installed"

include=$prefix/include/virivu
[ -f "$include/virivu.h" ] || fail "no umbrella header"
private=$(cd "$include" && find . -path '*/drivers/*' -o -name '*internal.h')
[ -z "$private" ] || fail "platform-internal headers installed: $private"
drivers=$(grep -rlE '#include <(jack|alsa|fluidsynth|sndfile)' "$include" || true)
[ -z "$drivers" ] || fail "installed headers include a driver's system headers: $drivers"
printf '#include <virivu/virivu.h>\nint main() { return SeqOpen(nullptr) == SEQOPEN_OK ? 0 : 1; }\n' \
  > "$work/umbrella.cpp"
"${CXX:-c++}" -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags virivu) -c \
  "$work/umbrella.cpp" -o "$work/umbrella.o" || fail "the umbrella header does not compile alone"

# The settings file of `virivu status`.
status() {
  local runner=()
  if [ "$(id -u)" = 0 ]; then runner=(setpriv --bounding-set -dac_override,-dac_read_search --); fi
  env -u VIRIVU_CONFIG_DIR -u XDG_CONFIG_HOME VIRIVU_MIDI=virtual "$@" "${runner[@]}" \
    "$prefix/bin/virivu" status | sed -n 's/^settings file: //p'
}
expect() {  # expect WHAT GOT WANT
  [ "$(realpath -m "$2")" = "$(realpath -m "$3")" ] || fail "$1: settings file $2, expected $3"
}
if [ "$(id -u)" = 0 ]; then
  setpriv --bounding-set -dac_override,-dac_read_search -- true ||
    fail "as root, setpriv cannot drop the capabilities that override file permissions"
fi
home=$work/home
mkdir -p "$home"
expect "writable engine folder" "$(status HOME="$home")" "$libdir/VIRIVU.INI"
chmod a-w "$libdir"
expect "read-only engine folder" "$(status HOME="$home" XDG_CONFIG_HOME="$work/xdg")" \
  "$work/xdg/virivu/VIRIVU.INI"
[ -d "$work/xdg/virivu" ] || fail "the user's config folder was not made"
expect "read-only engine folder, no XDG_CONFIG_HOME" "$(status HOME="$home")" \
  "$home/.config/virivu/VIRIVU.INI"
expect "VIRIVU_CONFIG_DIR" "$(status HOME="$home" VIRIVU_CONFIG_DIR="$work/own")" \
  "$work/own/VIRIVU.INI"
echo "package: installed headers and settings folders as expected"
