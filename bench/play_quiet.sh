#!/bin/bash
# The CPU that `virivu play` uses on a sparse song (a short note a second), in real time on the
# virtual MIDI driver: the whole process and its main thread, as a share of one core, measured
# from /proc over the middle of the run. Usage: bench/play_quiet.sh [VIRIVU] [SECONDS]
set -euo pipefail
virivu=${1:-build-release/virivu}
seconds=${2:-12}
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
export VIRIVU_MIDI=virtual VIRIVU_CONFIG_DIR="$dir" VIRIVU_VIRTUAL_OUTPUTS=quiet
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "$1"; }  # utime + stime in clock ticks
"$virivu" play "$dir/sparse.mid" --seconds "$seconds" >/dev/null 2>&1 &
pid=$!
sleep 1
t0=$(date +%s.%N); p0=$(cpu /proc/$pid/stat); m0=$(cpu /proc/$pid/task/$pid/stat)
sleep $((seconds - 3))
t1=$(date +%s.%N); p1=$(cpu /proc/$pid/stat); m1=$(cpu /proc/$pid/task/$pid/stat)
wait $pid
awk -v t="$(echo "$t1 - $t0" | bc)" -v p=$((p1 - p0)) -v m=$((m1 - m0)) -v hz="$ticks" \
  'BEGIN { printf "play of a sparse song: process %.2f %% of a core, main thread %.2f %% (over %.1f s)\n", 100 * p / hz / t, 100 * m / hz / t, t }'
