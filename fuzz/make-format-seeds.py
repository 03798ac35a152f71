#!/usr/bin/python3
"""Writes the intake seeds of the formats only the command-line tool reads (PNG at 8 and 16
bits, palette PNG, TIFF, WebP, a JPEG with EXIF orientation and a colour profile) into
fuzz/seeds/fuzz_intake/. Each seed starts with the fuzz target's selector byte: 0x81 (name
x.jpg, 16-bit samples kept). Uses Debian's python3-opencv and python3-pil.
"""
import io
import os
import struct
import sys

import cv2
import numpy as np
from PIL import Image

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds",
                                                         "fuzz_intake")
SELECTOR = b"\x81"


def picture(w, h, channels, dtype=np.uint8):
    rng = np.random.default_rng(w * 31 + h * 7 + channels)
    top = 65535 if dtype == np.uint16 else 255
    img = rng.integers(0, top + 1, (h, w, channels)).astype(dtype)
    img[:, : w // 3] = 0  # a transparent strip, as in a cut-out
    return img


def encoded(ext, img, params=()):
    ok, data = cv2.imencode(ext, img, list(params))
    assert ok, ext
    return data.tobytes()


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(SELECTOR + data)


def jpeg_with_exif(orientation, icc):
    jpeg = encoded(".jpg", picture(12, 8, 3))
    exif = b"Exif\0\0MM\0\x2a\0\0\0\x08\0\x01" + struct.pack(">HHIHH", 0x0112, 3, 1,
                                                             orientation, 0) + b"\0\0\0\0"
    segments = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
    half = len(icc) // 2
    for seq, part in ((1, icc[:half]), (2, icc[half:])):
        payload = b"ICC_PROFILE\0" + bytes([seq, 2]) + part
        segments += b"\xff\xe2" + struct.pack(">H", len(payload) + 2) + payload
    return jpeg[:2] + segments + jpeg[2:]


def main():
    os.makedirs(out, exist_ok=True)
    save("png8-rgba", encoded(".png", picture(9, 7, 4)))
    save("png16-rgb", encoded(".png", picture(9, 7, 3, np.uint16)))
    save("png16-rgba", encoded(".png", picture(6, 5, 4, np.uint16)))
    save("png16-grey", encoded(".png", picture(7, 4, 1, np.uint16)))
    buf = io.BytesIO()
    Image.fromarray(picture(8, 6, 3)).convert("P", palette=Image.ADAPTIVE, colors=16).save(
        buf, "PNG", transparency=0)
    save("png-palette-trns", buf.getvalue())
    buf = io.BytesIO()
    Image.fromarray(picture(8, 6, 4)).save(buf, "PNG", interlace=1)
    save("png-interlaced", buf.getvalue())
    tiff_rgba = encoded(".tiff", picture(9, 7, 4), [cv2.IMWRITE_TIFF_COMPRESSION, 8])
    save("tiff8-rgba-deflate", tiff_rgba)
    save("tiff16-rgb", encoded(".tiff", picture(7, 5, 3, np.uint16)))
    save("tiff8-grey-lzw", encoded(".tiff", picture(7, 5, 1), [cv2.IMWRITE_TIFF_COMPRESSION, 5]))
    buf = io.BytesIO()
    Image.fromarray(picture(8, 6, 3)).convert("P", palette=Image.ADAPTIVE, colors=16).save(
        buf, "TIFF")
    save("tiff-palette", buf.getvalue())
    save("tiff-truncated", tiff_rgba[: len(tiff_rgba) // 2])
    webp = encoded(".webp", picture(9, 7, 4), [cv2.IMWRITE_WEBP_QUALITY, 101])  # lossless
    save("webp-lossless-rgba", webp)
    save("webp-lossy", encoded(".webp", picture(16, 12, 3), [cv2.IMWRITE_WEBP_QUALITY, 60]))
    save("webp-truncated", webp[: len(webp) // 2])
    profile = b"\0\0\x01\x00" + b"lcms" + b"\x02\x10\0\0mntrRGB XYZ " + bytes(228)
    save("jpeg-exif-orientation-icc", jpeg_with_exif(6, profile))


if __name__ == "__main__":
    main()
