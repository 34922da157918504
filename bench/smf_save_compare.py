#!/usr/bin/env python3
"""Compares the files two builds of virivu write from the same inputs, byte for byte.

    bench/smf_save_compare.py OLD_VIRIVU NEW_VIRIVU [INPUT...]

Inputs are the given files (songs of the repository, fuzz corpora) and songs generated here
with what the writer must order exactly: overlapping notes of equal pitch, notes of length 0,
several events at one tick, running status, system-exclusive messages, texts and map entries,
in format 0 and 1. Each input is converted to smf0, smf1, RIFF MIDI and the native form by
both builds; the exit status is 1 when any output differs (each one is named).
"""
import os
import random
import subprocess
import sys
import tempfile


def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def chunk(tag, body):
    return tag + len(body).to_bytes(4, "big") + body


def track(events):
    """events: (tick, bytes) pairs; written in tick order (stable) with running status."""
    body, last, running = bytearray(), 0, None
    for tick, msg in sorted(events, key=lambda e: e[0]):
        body += vlq(tick - last)
        last = tick
        if msg[0] < 0xF0 and msg[0] == running:
            body += msg[1:]
        else:
            body += msg
            running = msg[0] if msg[0] < 0xF0 else None
    body += b"\x00\xFF\x2F\x00"
    return chunk(b"MTrk", bytes(body))


def meta(kind, data):
    return bytes([0xFF, kind]) + vlq(len(data)) + data


def song(rng, fmt):
    division = rng.choice([96, 120, 480, 960])
    length = rng.choice([200, 4000, 100000])
    tracks = []
    conductor = [(0, meta(0x51, bytes([7, 0xA1, 0x20])))]
    for _ in range(rng.randint(0, 6)):
        t = rng.randint(0, length)
        conductor.append((t, rng.choice([meta(0x51, rng.randbytes(3)), meta(0x58, bytes([rng.randint(1, 12), rng.randint(1, 4), 24, 8])),
                                         meta(0x59, bytes([(rng.randint(0, 14) - 7) & 0xFF, rng.randint(0, 1)])), meta(0x06, b"mark")])))
    tracks.append(conductor)
    for _ in range(rng.randint(1, 5)):
        events, channel = [], rng.randint(0, 15)
        if rng.random() < 0.5:
            events.append((0, meta(0x03, b"name")))
        ticks = [rng.randint(0, length) for _ in range(rng.randint(0, 300))]
        ticks += [rng.choice(ticks)] * 20 if ticks else []  # many at one tick
        for t in ticks:
            ch = channel if rng.random() < 0.9 else rng.randint(0, 15)
            r = rng.random()
            if r < 0.7:
                key = rng.choice([60, 60, 62, rng.randint(0, 127)])  # equal pitches overlap
                length_ = rng.choice([0, 0, 1, 10, 480, rng.randint(0, 70000)])
                events.append((t, bytes([0x90 | ch, key, rng.randint(1, 127)])))
                off = bytes([0x80 | ch, key, 64]) if rng.random() < 0.5 else bytes([0x90 | ch, key, 0])
                events.append((t + length_, off))
            elif r < 0.8:
                events.append((t, bytes([0xB0 | ch, rng.randint(0, 127), rng.randint(0, 127)])))
            elif r < 0.85:
                events.append((t, bytes([0xC0 | ch, rng.randint(0, 127)])))
            elif r < 0.9:
                events.append((t, bytes([rng.choice([0xA0, 0xE0]) | ch, rng.randint(0, 127), rng.randint(0, 127)])))
            elif r < 0.93:
                events.append((t, bytes([0xD0 | ch, rng.randint(0, 127)])))
            elif r < 0.96:
                data = bytes([0x41, 0x10, 0x42]) + rng.randbytes(rng.randint(0, 8)).translate(bytes(range(128)) * 2) + b"\xF7"
                events.append((t, b"\xF0" + vlq(len(data)) + data))
            else:
                events.append((t, meta(rng.choice([0x01, 0x05, 0x06]), b"text %d" % t)))
        tracks.append(events)
    if fmt == 0:
        tracks = [[e for t in tracks for e in t]]
    head = chunk(b"MThd", fmt.to_bytes(2, "big") + len(tracks).to_bytes(2, "big") + division.to_bytes(2, "big"))
    return head + b"".join(track(t) for t in tracks)


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old, new, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
    work = tempfile.mkdtemp(prefix="smf_save_compare.")
    rng = random.Random(25)
    for i in range(200):
        path = os.path.join(work, "gen%03d.mid" % i)
        with open(path, "wb") as f:
            f.write(song(rng, i % 2))
        inputs.append(path)
    compared = differ = 0
    for n, path in enumerate(inputs):
        for kind, ext in (("smf0", "mid"), ("smf1", "mid"), (None, "rmi"), ("native", "vrv")):
            outs = []
            for which, program in (("old", old), ("new", new)):
                out = os.path.join(work, "%d.%s.%s.%s" % (n, kind, which, ext))
                args = [program, "convert", path, out] + (["--to", kind] if kind else [])
                status = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                outs.append((status, open(out, "rb").read() if os.path.exists(out) else None))
            compared += 1
            if outs[0] != outs[1]:
                differ += 1
                print("differs: %s as %s" % (path, kind or ext))
    print("%d outputs of %d inputs compared, %d differ" % (compared, len(inputs), differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
