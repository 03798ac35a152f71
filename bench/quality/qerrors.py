#!/usr/bin/python3
"""Error maps of one method's mattes, to see where it goes wrong.

Each map: grey = the true alpha at a quarter of its brightness, red = alpha predicted above the
truth (background kept: specks, shadow, ringing), cyan = alpha predicted below it (figure lost:
strands, the near part), both as bright as the error is large.
Usage: qerrors.py WORK METHOD [CASE...]   (all cases by default; writes WORK/errors/METHOD/CASE.png)
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qscore  # noqa: E402


def error_map(pred, truth):
    d = pred - truth
    base = 0.25 * truth
    r = np.clip(base + np.maximum(d, 0), 0, 1)
    gb = np.clip(base + np.maximum(-d, 0), 0, 1)
    img = np.dstack([gb, gb, r])  # BGR
    return np.round(img * 255).astype(np.uint8)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    work, method = sys.argv[1], sys.argv[2]
    mattes = os.path.join(work, "mattes", method)
    cases = sys.argv[3:] or sorted(f[:-4] for f in os.listdir(mattes) if f.endswith(".png"))
    out = os.path.join(work, "errors", method)
    os.makedirs(out, exist_ok=True)
    for c in cases:
        truth = qscore.read_alpha(os.path.join(work, "cases", c, "alpha.png"))
        pred = qscore.read_alpha(os.path.join(mattes, c + ".png"))
        cv2.imwrite(os.path.join(out, c + ".png"), error_map(pred, truth))
    print(f"{len(cases)} maps in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
