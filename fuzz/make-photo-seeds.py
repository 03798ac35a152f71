#!/usr/bin/python3
"""Writes the seeds of fuzz_photo: pairs that reach every stage of the photo mode (a figure of
discs, boxes and strands over a flat, graded, textured or tiled plate, with and without noise, an
exposure change and a moved plate, every kind of threshold shift, both shadow modes), laid out as
FuzzPhotoCut.cpp reads its input. Deterministic: the same files every time.

Usage: make-photo-seeds.py FOLDER
"""
import os
import random
import sys


def seed(rng, n):
    b = bytearray()
    w, h = rng.randint(24, 64), rng.randint(24, 64)
    b += bytes([w - 1, h - 1])
    kind = n % 4
    b.append(kind)
    if kind == 0:
        b += bytes(rng.randrange(256) for _ in range(3))
    elif kind == 1:
        b += bytes(rng.randrange(256) for _ in range(6))
    elif kind == 2:
        b += bytes(rng.randrange(256) for _ in range(4))
        b += bytes([rng.randrange(8), rng.randrange(41)])  # cell 1..8, grain 0..40
    else:
        tw, th = rng.randint(1, 6), rng.randint(1, 6)
        b += bytes([tw - 1, th - 1])
        b += bytes(rng.randrange(256) for _ in range(3 * tw * th))
    identical = n == 5
    b.append(0 if identical else 1)
    if not identical:
        shapes = rng.randint(1, 6)
        b.append(shapes)
        for _ in range(shapes):
            b.append(rng.randrange(3))  # box, disc, strand
            b += bytes(rng.randrange(256) for _ in range(3))
            b.append(rng.choice([255, 255, 200, 128, 40]))  # opacity
            b += bytes([rng.randrange(w), rng.randrange(h), rng.randrange(w), rng.randrange(h)])
        noisy = n % 3 != 0
        b.append(int(noisy))
        if noisy:
            b += bytes(rng.randrange(256) for _ in range(4))
            b.append(rng.choice([1, 2, 3, 5, 8]))  # amplitude
            b += bytes(rng.randrange(81) for _ in range(3))  # gain -40..40 per channel
        moved = n % 4 == 1
        b.append(int(moved))
        if moved:
            b += bytes([rng.randrange(5), rng.randrange(5)])
    shift = n % 4
    b.append(shift)
    if shift == 1:
        b.append(rng.randrange(129))
    elif shift == 2:
        v = rng.randrange(1281)
        b += bytes([v >> 8, v & 0xFF])
    elif shift == 3:
        b.append(rng.randrange(2))
    b += bytes([n % 2, 1, 1])  # shadows kept on odd seeds, the 16-bit alpha, no stop
    return bytes(b)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20270101)
    for n in range(16):
        with open(os.path.join(folder, f"pair-{n:02d}"), "wb") as f:
            f.write(seed(rng, n))
    # One that asks to stop before the run begins.
    with open(os.path.join(folder, "stop-at-once"), "wb") as f:
        f.write(bytes([31, 31, 0, 10, 20, 30, 1, 0, 0, 0, 0, 0, 1, 0]))


if __name__ == "__main__":
    main()
