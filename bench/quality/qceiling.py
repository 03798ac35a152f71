#!/usr/bin/python3
"""How much of the photo mode's error is its estimate of the figure's colour.

The soft alpha solves the compositing equation I = a F + (1 - a) B with the plate B known at
every pixel and the figure's colour F estimated from the pixels near by. This script solves the
same equation with the true F, which the generator knows (its premultiplied figure over its
alpha), on the photo and the plate of each case as they are: a = <I - B, F - B> / |F - B|^2,
clamped to 0..1. It is solved where the soft alpha solves it, in a band: within 2 pixels of a
pixel whose true alpha is strictly between 0 and 1; elsewhere, and where F is within a level of
B (nothing to measure), it is the truth's. So it is a ceiling with a perfect band and a perfect
F: what is left is the noise's and the compression's share of the per-pixel solve, and the rest
of the photo mode's error comes from its F, its mask and its body. Only cases whose plate is the
photo's background as it is (no movement, no exposure change, no shadow) are measured, and the
tripod case with the generator's own noiseless background in place of its plate (the photo's
background before its noise and compression, times the case's exposure gain, the true F times
it too): what a perfect alignment, colour match and plate would leave of the photo's own noise.

Usage: qceiling.py WORK [--seeds 0,1,2] [--degradations screenshot,noise2]
  WORK  a benchmark work folder whose cases and photo mattes a run.sh made (the same --size)
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qgen  # noqa: E402
from qscore import Truth, read_alpha, score  # noqa: E402

DEGRADATIONS = ("screenshot", "noise2", "noise5", "jpeg85")
# measured with the noiseless background in place of the plate, on request only
CLEAN_PLATE = ("tripod",)


def known_colour_alpha(photo, plate, premultiplied, truth_alpha):
    """The compositing equation's alpha with the true figure colour (float images, BGR)."""
    a = truth_alpha[..., None]
    figure = np.where(a > 1e-3, premultiplied / np.maximum(a, 1e-3), 0.0)
    d = figure - plate
    num = ((photo - plate) * d).sum(axis=2)
    den = (d * d).sum(axis=2)
    solved = np.clip(num / np.maximum(den, 1e-6), 0.0, 1.0)
    mixed = ((truth_alpha > 0) & (truth_alpha < 1)).astype(np.uint8)
    band = cv2.dilate(mixed, np.ones((5, 5), np.uint8)) > 0
    return np.where(band & (den >= 1.0), solved, truth_alpha)


def case_inputs(work, case, clean_plate, scenes):
    """A case of a work folder as floats (BGR): its photo, its plate, the generator's
    premultiplied figure, its truth and its photo matte's path; None (and a note) where the
    folder has no photo matte for it. With `clean_plate` the plate is the generator's noiseless
    background, the plate and the figure times the case's exposure gain. `scenes` keeps each
    seed's rendered scene for the next case of it."""
    case_dir = os.path.join(work, "cases", case)
    matte = os.path.join(work, "mattes", "photo", case + ".png")
    if not os.path.exists(matte):
        print(f"{case}: no photo matte, skipped", file=sys.stderr)
        return None
    meta = json.load(open(os.path.join(case_dir, "meta.json")))
    w, h = meta["size"]
    if meta["seed"] not in scenes:
        scenes[meta["seed"]] = qgen.render_scene(meta["seed"], w, h)
    scene = scenes[meta["seed"]]
    photo = cv2.imread(os.path.join(case_dir, "photo.png"), cv2.IMREAD_COLOR).astype(np.float64)
    premultiplied = scene["P"].astype(np.float64)
    if clean_plate:
        gain = np.array(meta.get("gain_bgr", [1.0, 1.0, 1.0]), np.float64)
        plate = qgen.plate_view(scene["big"], w, h).astype(np.float64) * gain
        premultiplied = premultiplied * gain
    else:
        plate = cv2.imread(os.path.join(case_dir, "plate.png"), cv2.IMREAD_COLOR)
        plate = plate.astype(np.float64)
    return photo, plate, premultiplied, Truth(case_dir), matte


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("work")
    ap.add_argument("--seeds", default="0,1,2,3,4,5")
    ap.add_argument("--degradations", default=",".join(DEGRADATIONS))
    args = ap.parse_args()
    degradations = [d for d in args.degradations.split(",") if d]
    for d in degradations:
        if d not in DEGRADATIONS + CLEAN_PLATE:
            sys.exit(f"qceiling.py: {d}: only {', '.join(DEGRADATIONS)} have the plate as it is, "
                     f"and {', '.join(CLEAN_PLATE)} is measured with the noiseless background")
    rows = []
    for seed in [int(s) for s in args.seeds.split(",") if s]:
        scenes = {}
        for deg in degradations:
            case = qgen.case_name(deg, seed)
            inputs = case_inputs(args.work, case, deg in CLEAN_PLATE, scenes)
            if inputs is None:
                continue
            photo, plate, premultiplied, truth, matte = inputs
            ceiling = known_colour_alpha(photo, plate, premultiplied, truth.alpha)
            rows.append((case, score(read_alpha(matte), truth), score(ceiling, truth)))
    print(f"{'case':16s} {'photo SAD':>10s} {'IoU':>6s}   {'true F SAD':>10s} {'IoU':>6s}")
    for case, p, c in rows:
        print(f"{case:16s} {p['sad']:10.2f} {p['iou']:6.3f}   {c['sad']:10.2f} {c['iou']:6.3f}")
    for deg in degradations:
        sel = [(p, c) for case, p, c in rows if case.rsplit("-s", 1)[0] == deg]
        if not sel:
            continue
        mean = lambda k, i: sum(x[i][k] for x in sel) / len(sel)  # noqa: E731
        print(f"{deg + ' mean':16s} {mean('sad', 0):10.2f} {mean('iou', 0):6.3f}   "
              f"{mean('sad', 1):10.2f} {mean('iou', 1):6.3f}")


if __name__ == "__main__":
    main()
