#!/usr/bin/python3
"""Writes the comparison's test images into the folder given: a 6000x4000 pair (character and
background) as BMP and as JPEG, and a background with 200 frames of 1920x1080 as JPEG.

The scene is a smooth gradient with mild noise, so that JPEG sizes are those of a photo rather
than of a flat colour; the figure is a textured ellipse that moves from frame to frame.
"""
import os
import sys

import cv2
import numpy as np


def scene(w, h, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    b = 60 + 120 * x / w
    g = 80 + 90 * y / h
    r = 140 + 60 * np.sin(x / 300.0) * np.cos(y / 200.0)
    img = np.dstack([b, g, r]) + rng.normal(0, 4, (h, w, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def with_figure(bg, cx, cy, rx, ry, seed):
    rng = np.random.default_rng(seed)
    out = bg.copy()
    mask = np.zeros(bg.shape[:2], np.uint8)
    cv2.ellipse(mask, (cx, cy), (rx, ry), 15, 0, 360, 255, -1)
    texture = rng.integers(0, 256, bg.shape, dtype=np.uint8)
    texture = cv2.GaussianBlur(texture, (0, 0), 3)
    out[mask > 0] = texture[mask > 0]
    return out


def main():
    root = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    os.makedirs(os.path.join(root, "frames"), exist_ok=True)
    bg = scene(6000, 4000, 1)
    ch = with_figure(bg, 3000, 2100, 1300, 1600, 2)
    for name, img in (("bg", bg), ("ch", ch)):
        cv2.imwrite(os.path.join(root, name + ".bmp"), img)
        cv2.imwrite(os.path.join(root, name + ".jpg"), img, [cv2.IMWRITE_JPEG_QUALITY, 92])
    bg = scene(1920, 1080, 3)
    cv2.imwrite(os.path.join(root, "frames-bg.jpg"), bg, [cv2.IMWRITE_JPEG_QUALITY, 92])
    for i in range(frames):
        f = with_figure(bg, 300 + 7 * i, 540, 180, 320, 10 + i)
        cv2.imwrite(os.path.join(root, "frames", "f%03d.jpg" % i), f,
                    [cv2.IMWRITE_JPEG_QUALITY, 92])
    return 0


if __name__ == "__main__":
    sys.exit(main())
