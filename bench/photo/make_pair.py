#!/usr/bin/python3
"""A large photo pair for the photo mode's speed figures.

Usage: make_pair.py OUTDIR [WIDTH HEIGHT]   (default 6000 x 4000)
Writes OUTDIR/plate.jpg and OUTDIR/photo.jpg (JPEG 90): scikit-image's astronaut scaled up as the
scene, a textured figure with strands in front of it, each picture with its own noise (sigma 2),
the plate moved by a pixel and turned 0.1 degree, the photo 2 % brighter.
"""
import os
import sys

import cv2
import numpy as np

DATA = '/usr/lib/python3/dist-packages/skimage/data/'


def main():
    out = sys.argv[1]
    w, h = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) == 4 else (6000, 4000)
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(0)
    scene = cv2.resize(cv2.imread(DATA + 'astronaut.png'), (w, h), interpolation=cv2.INTER_CUBIC)
    texture = cv2.resize(cv2.imread(DATA + 'chelsea.png'), (w, h), interpolation=cv2.INTER_CUBIC)
    alpha = np.zeros((h, w), np.uint8)
    cv2.ellipse(alpha, (w // 2, h // 2), (w // 6, h // 4), 0, 0, 360, 255, -1)
    for _ in range(400):
        t = rng.uniform(0, 2 * np.pi)
        x0, y0 = w // 2 + np.cos(t) * w / 6, h // 2 + np.sin(t) * h / 4
        x1, y1 = x0 + np.cos(t) * w / 12, y0 + np.sin(t) * h / 8
        cv2.line(alpha, (int(x0), int(y0)), (int(x1), int(y1)), 255, int(rng.integers(2, 6)),
                 cv2.LINE_AA)
    a = (alpha.astype(np.float32) / 255)[..., None]
    photo = a * texture + (1 - a) * scene
    photo = photo * 1.02 + rng.normal(0, 2, photo.shape)
    m = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), 0.1, 1.0)
    m[0, 2] += 1.0
    plate = cv2.warpAffine(scene, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)
    plate = plate + rng.normal(0, 2, plate.shape)
    q = [cv2.IMWRITE_JPEG_QUALITY, 90]
    cv2.imwrite(os.path.join(out, 'photo.jpg'), np.clip(photo, 0, 255).astype(np.uint8), q)
    cv2.imwrite(os.path.join(out, 'plate.jpg'), np.clip(plate, 0, 255).astype(np.uint8), q)
    return 0


if __name__ == '__main__':
    sys.exit(main())
