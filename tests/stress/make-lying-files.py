#!/usr/bin/env python3
"""Writes tiny image files whose headers claim 20000 x 20000 pixels (GIF: 16000 x 16000, the most
Qt's GIF reader takes) that their data cannot fill, into the folder given (default: lying/). Used for the memory
figures in bench/RESULTS-hardening.md; the tests build the same kinds of files themselves."""
import os
import struct
import subprocess
import sys
import zlib

W = H = 20000
out = sys.argv[1] if len(sys.argv) > 1 else "lying"
os.makedirs(out, exist_ok=True)


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")


# JPEG: an 8 x 8 baseline picture, its frame header changed to claim W x H.
jpeg = bytearray(subprocess.run(["convert", "-size", "8x8", "xc:#3366cc", "jpg:-"],
                                check=True, capture_output=True).stdout)
sof = jpeg.index(b"\xff\xc0")
jpeg[sof + 5:sof + 9] = struct.pack(">HH", H, W)
put("lying.jpg", bytes(jpeg))

# RLE8 BMP: two rows of two pixels, then the end-of-bitmap code (what a 2 x 2 picture holds).
rle = b"\x02\x01\x00\x00\x02\x01\x00\x00\x00\x01"
header = struct.pack("<2sIHHI", b"BM", 54 + len(rle), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 1, len(rle), 0, 0, 0, 0)
put("lying-rle8.bmp", header + info + rle)

# GIF: a 16000 x 16000 screen and frame whose data holds one pixel, then the end code.
GW = GH = 16000
def gif(frame_w, frame_h, codes):
    b = b"GIF89a" + struct.pack("<HHBBB", GW, GH, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    b += b"\x2c" + struct.pack("<HHHHB", 0, 0, frame_w, frame_h, 0) + b"\x02"
    acc = nbits = 0
    data = bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        data.append(acc & 0xFF)
    return b + bytes([len(data)]) + bytes(data) + b"\x00\x3b"

put("lying.gif", gif(GW, GH, [4, 1, 5]))

# PNG: 8-bit RGBA and palette, W x H, the one IDAT chunk holding the first two rows only.
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

for name, colour_type, channels in (("lying.png", 6, 4), ("lying-palette.png", 3, 1)):
    rows = b"".join(b"\x00" + b"\x01" * (channels * W) for _ in range(2))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, colour_type, 0, 0, 0))
    if colour_type == 3:
        png += chunk(b"PLTE", b"\x10\x20\x30\x40\x50\x60")
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    put(name, png)

# JPEG, arithmetic-coded: the same frame marked as such (SOF9), which no lower bound covers.
jpeg[sof + 1] = 0xC9
put("lying-arithmetic.jpg", bytes(jpeg))

# The same arithmetic-coded frame under a restart interval of one MCU: its scan would need a
# restart marker after every MCU, and holds none.
sos = jpeg.index(b"\xff\xda")
put("lying-arithmetic-restarts.jpg", bytes(jpeg[:sos] + b"\xff\xdd\x00\x04\x00\x01" + jpeg[sos:]))
