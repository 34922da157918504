#!/usr/bin/env bash
# What a user waits for at the edges, each command a whole process, with its peer measured in
# the same run: `virivu events` of the large benchmark song against midicsv printing the same
# file, and the start-up (`virivu --version` against a C++ hello-world, a `convert` of the small
# example song into the temporary folder and, where /dev/shm is, into memory, against the
# hello-world and midicsv printing the same small song).
#
#   bash bench/edges.sh [BUILD_DIR] [RUNS] [start-up]
#
# BUILD_DIR is a build of this repository with the benchmarks (default: build-release); RUNS how
# many times each command runs, interleaved (default 9); "start-up" leaves out the large song's
# lines. For every command: the best and the median wall time over the runs (a busy machine only
# adds to them) and the best CPU time (user + system), with the ratio of the best to the peer's.
# midicsv comes from Debian (apt-get install midicsv) and is left out when missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-release}
runs=${2:-9}
only=${3:-}
virivu=$build/virivu
gen=$build/bench/make_big_song
if [ ! -x "$virivu" ] || [ ! -x "$gen" ]; then
  echo "edges.sh: $virivu or $gen is missing; build first:" >&2
  echo "  cmake --preset release && cmake --build build-release -j" >&2
  exit 2
fi

work=$(mktemp -d /tmp/virivu-edges-XXXXXX)
trap 'rm -rf "$work"' EXIT
export VIRIVU_CONFIG_DIR=$work/config
mkdir -p "$VIRIVU_CONFIG_DIR"
# The settings of a user who chose devices and set a few options.
cat >"$VIRIVU_CONFIG_DIR/VIRIVU.INI" <<'INI'
[Options]
TimerPeriod=2
ChaseDelay=20
SendLocalOff=1
SysxSendPacketSize=256
[MIDI Output Devices]
0=Virtual Out
1=Built-in Synth
MaxOutPort=1
[MIDI Input Devices]
0=Virtual In
MaxInPort=1
INI
[ "$only" = start-up ] || "$gen" "$work/big.mid" >/dev/null
printf '#include <iostream>\nint main() { std::cout << "hello, world\\n"; }\n' >"$work/hello.cpp"
g++ -O2 -o "$work/hello" "$work/hello.cpp"

# name|command (fields separated by US); each runs RUNS times, the commands taking turns.
US=$'\x1f'
small=$root/examples/demo.mid
cmds=()
[ "$only" = start-up ] || cmds=("midicsv|midicsv${US}$work/big.mid"
  "events --json|$virivu${US}events${US}$work/big.mid${US}--json"
  "events|$virivu${US}events${US}$work/big.mid")
cmds+=("hello-world|$work/hello"
  "midicsv small|midicsv${US}$small"
  "--version|$virivu${US}--version"
  "small convert|$virivu${US}convert${US}$small${US}$work/demo-out.mid")
# convert syncs the file it writes and its folder to the disk; in memory (tmpfs) that costs
# nothing, which leaves the process itself.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  shm=$(mktemp -d /dev/shm/virivu-edges-XXXXXX)
  trap 'rm -rf "$work" "$shm"' EXIT
  cmds+=("convert to tmpfs|$virivu${US}convert${US}$small${US}$shm/demo-out.mid")
fi
if ! command -v midicsv >/dev/null; then
  echo "edges.sh: midicsv is missing; its lines left out" >&2
  for i in "${!cmds[@]}"; do [[ ${cmds[$i]} == midicsv* ]] && unset "cmds[$i]"; done
  cmds=("${cmds[@]}")
fi

python3 - "$runs" "${cmds[@]}" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
cmds = [(c.split("|", 1)[0], c.split("|", 1)[1].split("\x1f")) for c in sys.argv[2:]]
wall = {n: float("inf") for n, _ in cmds}
cpu = dict(wall)
walls = {n: [] for n, _ in cmds}
for _ in range(runs):
    for name, cmd in cmds:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"edges.sh: {' '.join(cmd)} failed")
        wall[name] = min(wall[name], t)
        walls[name].append(t)
        cpu[name] = min(cpu[name], usage.ru_utime + usage.ru_stime)
peers = {"events --json": ["midicsv"], "events": ["midicsv"], "--version": ["hello-world"],
         "small convert": ["hello-world", "midicsv small"],
         "convert to tmpfs": ["hello-world", "midicsv small"]}
print(f"best and median of {runs}, whole processes; ratio = best of this / best of its peer")
print(f"{'command':<16} {'wall ms':>9} {'median':>9} {'cpu ms':>9} {'wall ratio':>11} {'cpu ratio':>10}")
for name, _ in cmds:
    line = f"{name:<16} {1000 * wall[name]:9.2f} {1000 * statistics.median(walls[name]):9.2f} {1000 * cpu[name]:9.2f}"
    ps = [p for p in peers.get(name, []) if p in wall]
    for i, p in enumerate(ps):
        wr = f"{wall[name] / wall[p]:.2f}"
        cr = f"{cpu[name] / cpu[p]:.2f}" if cpu[p] > 0 else "-"
        line += ("" if i == 0 else "\n" + " " * 46) + f" {wr:>11} {cr:>10}  (vs {p})"
    print(line)
PY
