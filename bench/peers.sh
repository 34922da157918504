#!/usr/bin/env bash
# Side by side: loading and saving one large Standard MIDI File with other programs and
# libraries a user might pick, and with `virivu convert`, each as a whole process.
#
#   bash bench/peers.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a build of this repository with the benchmarks (default: build-release, as the
# README's first command makes it); RUNS how many times each command runs (default 5). The file
# is the benchmark song of bench/big_song.h as a format 1 file (about a million MIDI events in
# 17 track chunks), written by bench/make_big_song.
#
# The peers come from Debian and are installed here when missing (as root; not part of CI):
# libsmf (C, with a small driver built against it in a temporary folder), portSMF (C++, the
# same), midicsv and csvmidi (C programs: the file to text and back), and mido (Python). Nothing
# of theirs is kept: the drivers and every file made live in a temporary folder removed at the
# end.
#
# For every command: the median over the runs of the wall time and of the peak resident memory
# (the process's maximum resident set), the MIDI events per second, and the ratio of each peer to
# Virivu (time and memory; above 1 means the peer takes more). "load" only reads the file,
# "load+save" reads it and writes it again. midicsv's load+save is midicsv then csvmidi (times
# added, the larger memory). The MIDI events each written file holds are counted and printed, so
# a peer that writes less shows.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-release}
runs=${2:-5}
virivu=$build/virivu
gen=$build/bench/make_big_song
py=/usr/bin/python3

if [ ! -x "$virivu" ] || [ ! -x "$gen" ]; then
  echo "peers.sh: $virivu or $gen is missing; build first:" >&2
  echo "  cmake --preset release && cmake --build build-release -j" >&2
  exit 2
fi

# ---- the peers -------------------------------------------------------------------------------
packages=(libsmf-dev libportsmf-dev midicsv python3-mido pkg-config g++ gcc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/virivu-peers-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/smf_driver.c" <<'EOF'
/* libsmf: load a file, and with "save" write it again. */
#include <smf.h>
#include <string.h>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  smf_t* smf = smf_load(argv[2]);
  if (!smf) return 1;
  if (strcmp(argv[1], "save") == 0 && (argc < 4 || smf_save(smf, argv[3]) != 0)) return 1;
  smf_delete(smf);
  return 0;
}
EOF
cat >"$work/portsmf_driver.cpp" <<'EOF'
// portSMF: load a file, and with "save" write it again.
#include <cstring>  // allegro.h uses memcpy without including it
#include <allegro.h>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Alg_seq seq(argv[2], true);
  if (seq.get_read_error() != alg_no_error) return 1;
  if (std::strcmp(argv[1], "save") == 0 && (argc < 4 || !seq.smf_write(argv[3]))) return 1;
  return 0;
}
EOF
cat >"$work/mido_driver.py" <<'EOF'
# mido: load a file, and with "save" write it again.
import sys
import mido
f = mido.MidiFile(sys.argv[2])
if sys.argv[1] == "save":
    f.save(sys.argv[3])
EOF
# Runs a command RUNS times; prints the median wall seconds and the median peak resident KB.
cat >"$work/measure.py" <<'EOF'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
cmds = [c.split("\x1f") for c in sys.argv[2:]]  # several commands run one after the other
walls, mems = [], []
for _ in range(runs):
    wall, mem = 0.0, 0
    for cmd in cmds:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        wall += time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            print("FAILED", " ".join(cmd), file=sys.stderr)
            sys.exit(1)
        mem = max(mem, usage.ru_maxrss)
    walls.append(wall)
    mems.append(mem)
print(f"{statistics.median(walls):.4f} {int(statistics.median(mems))}")
EOF

have_smf=0 have_portsmf=0 have_mido=0
gcc -O2 -o "$work/smf_driver" "$work/smf_driver.c" $(pkg-config --cflags --libs smf) 2>"$work/cc.log" && have_smf=1 ||
  echo "peers.sh: the libsmf driver did not build (see below); left out" >&2
g++ -O2 -o "$work/portsmf_driver" "$work/portsmf_driver.cpp" $(pkg-config --cflags --libs portSMF) 2>>"$work/cc.log" &&
  have_portsmf=1 || echo "peers.sh: the portSMF driver did not build; left out" >&2
"$py" -c 'import mido' 2>/dev/null && have_mido=1 || echo "peers.sh: mido is not importable; left out" >&2
[ -s "$work/cc.log" ] && [ $((have_smf + have_portsmf)) -lt 2 ] && cat "$work/cc.log" >&2

# ---- the file ---------------------------------------------------------------------------------
song=$work/big.mid
"$gen" "$song" >"$work/gen.txt"
events=$("$gen" --count "$song" | sed -n 's/.*: \([0-9]*\) MIDI events.*/\1/p')
bytes=$(stat -c %s "$song")
cfg=$work/config
mkdir -p "$cfg"
export VIRIVU_CONFIG_DIR=$cfg

echo "Standard MIDI File of format 1: $events MIDI events, $bytes bytes; $runs runs each, medians"
echo "machine: $(nproc) cores, $(uname -r); $(date -u +%Y-%m-%dT%H:%MZ)"
echo

# ---- the runs ---------------------------------------------------------------------------------
US=$'\x1f'
declare -A wall mem
names=()
measure() {  # name, then commands (fields separated by US)
  local name=$1
  shift
  local out
  if out=$("$py" "$work/measure.py" "$runs" "$@"); then
    wall[$name]=${out% *}
    mem[$name]=${out#* }
    names+=("$name")
  else
    echo "peers.sh: $name failed; left out" >&2
  fi
}

measure "virivu convert|load+save" "$virivu${US}convert${US}$song${US}$work/out-virivu.mid"
measure "virivu info|load" "$virivu${US}info${US}$song"
if [ $have_smf = 1 ]; then
  measure "libsmf (C)|load+save" "$work/smf_driver${US}save${US}$song${US}$work/out-libsmf.mid"
  measure "libsmf (C)|load" "$work/smf_driver${US}load${US}$song"
fi
if [ $have_portsmf = 1 ]; then
  measure "portSMF (C++)|load+save" "$work/portsmf_driver${US}save${US}$song${US}$work/out-portsmf.mid"
  measure "portSMF (C++)|load" "$work/portsmf_driver${US}load${US}$song"
fi
measure "midicsv+csvmidi (C)|load+save" "midicsv${US}$song${US}$work/song.csv" "csvmidi${US}$work/song.csv${US}$work/out-midicsv.mid"
measure "midicsv (C)|load" "midicsv${US}$song${US}$work/song.csv"
if [ $have_mido = 1 ]; then
  measure "mido (Python)|load+save" "$py${US}$work/mido_driver.py${US}save${US}$song${US}$work/out-mido.mid"
  measure "mido (Python)|load" "$py${US}$work/mido_driver.py${US}load${US}$song"
fi

# ---- the table --------------------------------------------------------------------------------
printf '%-22s %-10s %10s %12s %10s %12s %12s\n' "program" "does" "wall s" "MIDI ev/s" "peak MB" "time ratio" "memory ratio"
for n in "${names[@]}"; do
  prog=${n%|*}
  what=${n#*|}
  ref="virivu convert|load+save"
  [ "$what" = load ] && ref="virivu info|load"
  awk -v p="$prog" -v w="$what" -v t="${wall[$n]}" -v m="${mem[$n]}" -v rt="${wall[$ref]:-0}" -v rm="${mem[$ref]:-0}" -v e="$events" \
    'BEGIN { tr = "-"; mr = "-"
             if (rt > 0) tr = sprintf("%.2f", t / rt)
             if (rm > 0) mr = sprintf("%.2f", m / rm)
             printf "%-22s %-10s %10.3f %12.0f %10.1f %12s %12s\n", p, w, t, e / t, m / 1024, tr, mr }'
done
echo
echo "MIDI events in each written file (the input holds $events):"
for f in "$work"/out-*.mid; do
  [ -e "$f" ] && "$gen" --count "$f" | sed "s|$work/out-||"
done
