#!/usr/bin/env python3
"""Compares what two builds of virivu load from the same Standard MIDI Files, damaged ones too.

    bench/smf_load_compare.py OLD_VIRIVU NEW_VIRIVU [INPUT...]

Inputs are the given files, the .mid and .rmi files under examples/ and tests/, and the songs of
smf_save_compare.py's generator, some of them with a division the song scales (an odd number of
ticks or SMPTE frames). Each input of up to 200 KB also gives 30 damaged variants (fixed seed):
cut short, status bytes planted, bytes deleted. Both builds print each one with `events --json`
and `info`; the exit status is 1 when any output, message or exit status differs (each input is
named). Each program runs with its own directory as LD_LIBRARY_PATH, so that it loads its own
library whatever the environment says.
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smf_save_compare import song  # noqa: E402

PLANTED = [0x80, 0x90, 0xB0, 0xC0, 0xE0, 0xF0, 0xF7, 0xFF, 0xF2, 0xF8, 0x7F, 0x00]
# Divisions the song scales: ticks no resolution takes as they are, and SMPTE frames x ticks.
SCALED_DIVISIONS = [7, 1000, 0xE728, 0xE350, 0xE20A]


def repository_songs(root):
    found = []
    for top in ("examples", "tests"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            found += [os.path.join(folder, n) for n in sorted(names) if n.lower().endswith((".mid", ".rmi"))]
    return sorted(found)


def damaged(rng, data, count=30):
    variants = []
    for k in range(count):
        d = bytearray(data)
        op = k % 3
        if op == 0 and len(d) > 14:
            d = d[: rng.randrange(14, len(d))]
        elif op == 1 and len(d) > 14:
            for _ in range(rng.randrange(1, 5)):
                d[rng.randrange(14, len(d))] = rng.choice(PLANTED + [rng.randrange(256)])
        elif len(d) > 22:
            at = rng.randrange(22, len(d))
            del d[at : at + rng.randrange(1, 4)]
        variants.append(("#%d" % k, bytes(d)))
    return variants


def run(program, args):
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(program)))
    r = subprocess.run([program] + args, capture_output=True, env=env)
    return r.returncode, r.stdout, r.stderr


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old, new = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rng = random.Random(26)
    inputs = [(p, open(p, "rb").read()) for p in sys.argv[3:] + repository_songs(root)]
    for i in range(200):
        data = bytearray(song(rng, i % 2))
        if i % 4 == 3:
            data[12:14] = rng.choice(SCALED_DIVISIONS).to_bytes(2, "big")
        inputs.append(("generated %d" % i, bytes(data)))
    cases = []
    for name, data in inputs:
        cases.append((name, data))
        if len(data) <= 200000:
            cases += [(name + tag, d) for tag, d in damaged(rng, data)]
    work = tempfile.mkdtemp(prefix="smf_load_compare.")
    path = os.path.join(work, "in.mid")
    differ = 0
    for name, data in cases:
        with open(path, "wb") as f:
            f.write(data)
        for args in (["events", path, "--json"], ["info", path]):
            if run(old, args) != run(new, args):
                differ += 1
                print("differs: %s (%s)" % (name, args[0]))
    print("%d inputs (%d files, %d damaged) compared with events --json and info, %d differ"
          % (len(cases), len(inputs), len(cases) - len(inputs), differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
