#!/usr/bin/python3
"""A few-second check of the generator's and the scorer's contracts on one small scene.

Usage: selfcheck.py   (exit 0 when every check holds; one line per failed check otherwise)
"""
import os
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qgen  # noqa: E402
import qscore  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED: " + what)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        qgen.generate(tmp, [3], ["screenshot", "shift1", "tripod"], 240, 180, log=lambda s: None)
        shot = os.path.join(tmp, "screenshot-s3")
        truth = qscore.Truth(shot)
        a = truth.alpha
        photo = cv2.imread(os.path.join(shot, "photo.png")).astype(int)
        plate = cv2.imread(os.path.join(shot, "plate.png")).astype(int)

        # the screenshot differs from its plate exactly where the figure covers something
        check(np.all(photo[a == 0] == plate[a == 0]), "screenshot: photo equals plate where alpha 0")
        check(0.02 < (a > 0.5).mean() < 0.5, "figure covers a sensible share of the picture")
        check(((a > 0) & (a < 1)).sum() > 2000, "thousands of partly covered pixels")
        check(truth.strands.sum() > 500 and truth.near.sum() > 100 and truth.hole.sum() > 10,
              "strand, near-part and hole masks are not empty")
        check(np.all(a[truth.hole] <= 0.35), "the hole shows the background")
        d = np.abs(photo - plate).max(axis=2)[truth.near]
        check(d.max() <= 7 and np.median(d) >= 3, "the near part is 3 to 6 levels off the plate")

        # a whole-pixel move of the plate is exact: some shift of it matches the screenshot's
        moved = cv2.imread(os.path.join(tmp, "shift1-s3", "plate.png")).astype(int)
        hits = [np.array_equal(np.roll(moved, (dy, dx), axis=(0, 1))[2:-2, 2:-2], plate[2:-2, 2:-2])
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))]
        check(sum(hits) == 1, "shift1: the plate is the background moved by exactly one pixel")

        # the scorer: the truth is perfect, nothing and everything are scored as they must be
        s = qscore.score(a, truth)
        check(s["iou"] == 1 and s["sad"] == 0 and s["grad"] == 0 and s["conn"] == 0
              and s["specks"] == 0 and s["strand_lost"] == 0 and s["near_lost"] == 0
              and s["hole_filled"] == 0, "the truth scores perfectly")
        s = qscore.score(np.zeros_like(a), truth)
        check(s["iou"] == 0 and s["strand_lost"] == 1 and s["near_lost"] == 1
              and abs(s["sad"] - a.sum() / 1000) < 1e-9, "an empty matte loses everything")
        p = a.copy()
        p[2:6, 2:6] = 1.0  # a corner far from the figure
        p[truth.hole] = 1.0
        s = qscore.score(p, truth)
        check(s["specks"] == 1 and s["hole_filled"] == 1, "a speck is counted, a filled hole seen")
        soft = np.clip(a + 0.2 * (a > 0), 0, 1)
        check(qscore.score(soft, truth)["conn"] > 0 and qscore.score(soft, truth)["grad"] >= 0,
              "connectivity error sees a changed matte")
    print("selfcheck: " + ("all checks hold" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
