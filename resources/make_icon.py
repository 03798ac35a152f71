#!/usr/bin/env python3
"""Draws the application icon and writes it as zorvane.ico and PNG files.

The picture: a yellow figure on black inside a teal frame, the look of a cut-out result.
The .ico holds seven images: 64, 32 and 16 pixels in 24-bit colour, the same sizes in 256
colours (8-bit palette) and 16 pixels in 16 colours (4-bit, the standard 16-colour palette).
The PNG files (16 to 256 pixels) serve desktops that look icons up by size.

Usage: make_icon.py [output folder]   (default: the folder of this script)
Standard library only; the output is the same byte for byte on every run.
"""

import os
import struct
import sys
import zlib

TEAL = (0, 128, 128)
BLACK = (0, 0, 0)
YELLOW = (255, 255, 0)
DESIGN_COLOURS = [BLACK, TEAL, YELLOW]

# The standard 16-colour palette; the design's colours are all in it.
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def colour_at(u, v, frame):
    """The design's colour at (u, v), both in [0, 1), for a frame of `frame` width."""
    if u < frame or v < frame or u >= 1 - frame or v >= 1 - frame:
        return TEAL
    head = (u - 0.5) ** 2 + (v - 0.36) ** 2 <= 0.15 ** 2
    body = v >= 0.58 and ((u - 0.5) / 0.30) ** 2 + ((v - 0.98) / 0.40) ** 2 <= 1.0
    return YELLOW if head or body else BLACK


def render(size, samples):
    """size x size pixels, rows top first; `samples` per axis (1: only the design's colours)."""
    frame = max(1.0 / size, 1.0 / 16)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((x + (sx + 0.5) / samples) / size,
                                  (y + (sy + 0.5) / samples) / size, frame)
                    for i in range(3):
                        acc[i] += c[i]
            n = samples * samples
            row.append(tuple((a + n // 2) // n for a in acc))
        rows.append(row)
    return rows


def palette256():
    """The design's colours first, then a 6x6x6 colour cube, then greys, 256 in all."""
    pal = list(DESIGN_COLOURS)
    for r in range(6):
        for g in range(6):
            for b in range(6):
                c = (r * 51, g * 51, b * 51)
                if c not in pal:
                    pal.append(c)
    grey = 8
    while len(pal) < 256:
        if (grey, grey, grey) not in pal:
            pal.append((grey, grey, grey))
        grey += 6
    return pal[:256]


def nearest(pal, c):
    return min(range(len(pal)),
               key=lambda i: sum((pal[i][k] - c[k]) ** 2 for k in range(3)))


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def dib(rows, bits, pal=None):
    """One icon image: header, palette, colour rows and an all-opaque mask, rows bottom first."""
    size = len(rows)
    colour = b""
    for row in reversed(rows):
        if bits == 24:
            line = bytes(v for (r, g, b) in row for v in (b, g, r))
        else:
            idx = [nearest(pal, px) for px in row]
            if bits == 8:
                line = bytes(idx)
            else:
                line = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, size, 2))
        colour += padded(line)
    mask = padded(b"\0" * ((size + 7) // 8)) * size
    palette = b"" if pal is None else b"".join(bytes((b, g, r, 0)) for (r, g, b) in pal)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0,
                         len(colour) + len(mask), 0, 0, len(pal) if pal else 0, 0)
    return header + palette + colour + mask


def ico(images):
    """images: (size, bits, dib bytes) in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, bits, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 16 if bits == 4 else 0, 0,
                               1, bits, len(data), offset)
        offset += len(data)
    return out + entries + b"".join(d for _, _, d in images)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(out, "icons"), exist_ok=True)
    pal = palette256()
    images = []
    for size in (64, 32, 16):
        images.append((size, 24, dib(render(size, 4), 24)))
    for size in (64, 32, 16):
        images.append((size, 8, dib(render(size, 4), 8, pal)))
    images.append((16, 4, dib(render(16, 1), 4, VGA16)))
    with open(os.path.join(out, "zorvane.ico"), "wb") as f:
        f.write(ico(images))
    for size in (16, 32, 48, 64, 128, 256):
        with open(os.path.join(out, "icons", "zorvane-%d.png" % size), "wb") as f:
            f.write(png(render(size, 4)))


if __name__ == "__main__":
    main()
