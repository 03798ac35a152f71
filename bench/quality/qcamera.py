#!/usr/bin/python3
"""Copies a run's screenshot cases as a camera would have shot them again: each pair gets its
own noise (sigma 2 unless said), and the photo a change that is no gain of the plate's:

  plain      nothing more (the reference: the same noise)
  ev         exposure +10 % in linear light, through a filmic tone curve (as a camera meters
             again when the figure comes in): up to 6 levels off the best gain and offset
  evdown     the same, -10 %
  ev2        the same, +20 %
  wb         the white balance changed through the filmic curve: blue -7 %, red +8 % in
             linear light
  gamma      the photo's tone changed by a gamma of 0.93
  scurve     the photo's tone bent by 5 levels either way (v + 5 sin(2 pi v / 255))
  light      the light 2.5 % up to 4.5 % stronger or weaker across the scene
  vignette   the photo 5 % darker towards its corners (another aperture)
  iso        the photo's noise sigma 4, the plate's 1.5
  poisson    noise that grows with the level (variance 0.5 + 0.06 v)
  softplate  the plate out of focus by a Gaussian of 0.8 px (focused elsewhere for it)
  refocus    the photo's background out of focus by 0.8 px, its figure sharp (focused on the
             figure when it came in)
  NAMEjpeg   any of them, then both pictures JPEG 90 with the colour at half resolution

Truth and masks are the screenshot's. Run the benchmark on the copy with --keep.

Usage: qcamera.py SRC_WORK DST_WORK [VARIANT,...]   (default: every variant, and plainjpeg,
       evjpeg, ev2jpeg, wbjpeg, gammajpeg, lightjpeg, vignettejpeg, poissonjpeg)
  e.g. qcamera.py /tmp/q /tmp/qcam && bash bench/quality/run.sh --work /tmp/qcam --keep \\
       --degradations plain,ev,light --jobs 8
"""
import json
import os
import shutil
import sys
import zlib

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qgen  # noqa: E402

VARIANTS = ["plain", "ev", "evdown", "ev2", "wb", "gamma", "scurve", "light", "vignette", "iso",
            "poisson", "softplate", "refocus"]
FOCUS_PX = 0.8
DEFAULT = VARIANTS + ["plainjpeg", "evjpeg", "ev2jpeg", "wbjpeg", "gammajpeg", "lightjpeg",
                      "vignettejpeg", "poissonjpeg"]
EXPOSURE = {"ev": 1.1, "evdown": 0.9, "ev2": 1.2}


def filmic(x):
    """A filmic tone curve of linear light (0 to about 3) onto 0..1."""
    a, b, c, d, e = 2.51, 0.03, 2.43, 0.59, 0.14
    return np.clip((x * (a * x + b)) / (x * (c * x + d) + e), 0, 1)


WHITE = 16.0  # the linear light that the camera takes for white (level 255)


def exposed(v, k):
    """Level v (0..255) of a camera with a filmic curve and a gamma of 2.2, its exposure times k
    (light beyond its white clips at 255)."""
    linear = np.linspace(1e-5, WHITE, 400001)
    levels = 255 * (filmic(linear) / filmic(WHITE)) ** (1 / 2.2)
    return np.interp(k * np.interp(v, levels, linear), linear, levels, right=255.0)


def variant(photo, plate, alpha, name, rng):
    """The pair `name` makes of a screenshot's photo and plate (float, 0..255) and its truth
    (0..1): the screenshot's photo is alpha F + (1 - alpha) plate."""
    base = name[:-4] if name.endswith("jpeg") else name
    h, w = photo.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    u, v = xx / w - 0.5, yy / h - 0.5
    sigma_photo = sigma_plate = 2.0
    if base in EXPOSURE:
        photo = exposed(photo, EXPOSURE[base])
    elif base == "wb":
        photo = photo.copy()
        for c, k in enumerate((0.93, 1.0, 1.08)):  # blue, green, red
            photo[..., c] = exposed(photo[..., c], k)
    elif base == "gamma":
        photo = 255 * (photo / 255) ** 0.93
    elif base == "scurve":
        photo = photo + 5 * np.sin(2 * np.pi * photo / 255)
    elif base == "light":
        photo = photo * (1 + 0.05 * u + 0.04 * v)[..., None]
    elif base == "vignette":
        photo = photo * (1 - 0.05 * 2 * (u * u + v * v))[..., None]
    elif base == "iso":
        sigma_photo, sigma_plate = 4.0, 1.5
    elif base == "softplate":
        plate = cv2.GaussianBlur(plate, (0, 0), FOCUS_PX)
    elif base == "refocus":
        photo = photo + (1 - alpha)[..., None] * (cv2.GaussianBlur(plate, (0, 0), FOCUS_PX) - plate)
    elif base != "plain" and base != "poisson":
        raise ValueError(f"unknown variant '{name}' (known: {', '.join(VARIANTS)}, NAMEjpeg)")
    if base == "poisson":
        photo = photo + rng.normal(0, 1, photo.shape) * np.sqrt(0.5 + 0.06 * np.clip(photo, 0, 255))
        plate = plate + rng.normal(0, 1, plate.shape) * np.sqrt(0.5 + 0.06 * np.clip(plate, 0, 255))
    else:
        photo = photo + rng.normal(0, sigma_photo, photo.shape)
        plate = plate + rng.normal(0, sigma_plate, plate.shape)
    photo, plate = qgen.to8(photo), qgen.to8(plate)
    if name.endswith("jpeg"):
        photo, plate = qgen.jpeg(photo, 90, "420"), qgen.jpeg(plate, 90, "420")
    return photo, plate


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    src, dst = sys.argv[1], sys.argv[2]
    names = sys.argv[3].split(",") if len(sys.argv) > 3 else DEFAULT
    screenshots = sorted(c for c in os.listdir(os.path.join(src, "cases"))
                         if c.startswith("screenshot-s"))
    if not screenshots:
        print(f"no screenshot cases in {src}/cases", file=sys.stderr)
        return 1
    for name in names:
        for case in screenshots:
            seed = case.split("-s")[1]
            a, b = os.path.join(src, "cases", case), os.path.join(dst, "cases", f"{name}-s{seed}")
            os.makedirs(b, exist_ok=True)
            rng = np.random.default_rng(zlib.crc32(f"{name}-{seed}".encode()))
            photo = cv2.imread(os.path.join(a, "photo.png")).astype(np.float64)
            plate = cv2.imread(os.path.join(a, "plate.png")).astype(np.float64)
            alpha = cv2.imread(os.path.join(a, "alpha.png"), cv2.IMREAD_UNCHANGED) / 65535.0
            photo, plate = variant(photo, plate, alpha, name, rng)
            cv2.imwrite(os.path.join(b, "photo.png"), photo)
            cv2.imwrite(os.path.join(b, "plate.png"), plate)
            for f in os.listdir(a):
                if f not in ("photo.png", "plate.png", "meta.json"):
                    shutil.copy(os.path.join(a, f), b)
            meta = json.load(open(os.path.join(a, "meta.json")))
            meta["degradation"] = name
            meta["camera_variant_of"] = case
            with open(os.path.join(b, "meta.json"), "w") as f:
                json.dump(meta, f, indent=1)
    print(f"{len(names) * len(screenshots)} cases into {dst}/cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
