#!/bin/bash
# The CPU that `virivu play` uses on a sparse song (a short note a second), in real time on the
# virtual MIDI driver: the whole process and each of its threads, as a share of one core, and
# each thread's wake-ups (context switches) a second, measured from /proc over the middle of the
# run. Usage: bench/play_quiet.sh [VIRIVU] [SECONDS] [PLAY OPTIONS...] (e.g. --loop 1:1 5:1, or
# --sync midi --in 0 for the wait for a master that never comes); with QUIET_STEP=1 it measures
# `virivu step OUT --in 0` waiting for input instead.
set -euo pipefail
virivu=${1:-build-release/virivu}
seconds=${2:-12}
shift $(($# < 2 ? $# : 2))
dir=$(mktemp -d /tmp/virivu-quiet-XXXXXX)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/sparse.mid" "$seconds" <<'PY'
import struct, sys
path, seconds = sys.argv[1], int(sys.argv[2])
body = bytearray(b'\x00\xff\x51\x03\x07\xa1\x20')  # 120 BPM
for i in range(seconds * 2):  # a note a second at 480 ticks a beat
    body += bytes([0x83, 0x60, 0x90, 60, 90]) if i else bytes([0x00, 0x90, 60, 90])
    body += bytes([0x83, 0x60, 0x80, 60, 0])
body += b'\x00\xff\x2f\x00'
with open(path, 'wb') as f:
    f.write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 480))
    f.write(b'MTrk' + struct.pack('>I', len(body)) + body)
PY
export VIRIVU_MIDI=virtual VIRIVU_CONFIG_DIR="$dir" VIRIVU_VIRTUAL_OUTPUTS=quiet VIRIVU_VIRTUAL_INPUTS=keys
run=(play "$dir/sparse.mid")
[[ ${QUIET_STEP:-} ]] && run=(step "$dir/out.mid" --in 0)
# One line per task: tid, CPU (utime + stime, clock ticks), context switches so far.
sample() {
  for task in /proc/$1/task/*; do
    local tid=${task##*/} cpu
    cpu=$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null) || continue
    awk -v tid="$tid" -v cpu="$cpu" '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print tid, cpu, n }' \
      "$task/status" 2>/dev/null || true
  done
}
"$virivu" "${run[@]}" --seconds "$seconds" "$@" >/dev/null 2>&1 &
pid=$!
sleep 1
t0=$(date +%s.%N); sample $pid >"$dir/s0"; p0=$(awk '{print $14 + $15}' /proc/$pid/stat)
sleep $((seconds - 3))
t1=$(date +%s.%N); sample $pid >"$dir/s1"; p1=$(awk '{print $14 + $15}' /proc/$pid/stat)
wait $pid
t=$(echo "$t1 - $t0" | bc)
awk -v t="$t" -v p=$((p1 - p0)) -v hz="$(getconf CLK_TCK)" -v pid=$pid -v what="${run[0]}${*:+ $*}" '
  BEGIN { printf "%s: process %.2f %% of a core (over %.1f s)\n", what, 100 * p / hz / t, t }
  FNR == NR { cpu[$1] = $2; cs[$1] = $3; next }
  ($1 in cpu) {
    printf "  thread %s%s: %.2f %% of a core, %.1f wake-ups a second\n", $1, $1 == pid ? " (main)" : "",
      100 * ($2 - cpu[$1]) / hz / t, ($3 - cs[$1]) / t
  }' "$dir/s0" "$dir/s1"
