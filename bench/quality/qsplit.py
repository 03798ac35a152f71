#!/usr/bin/python3
"""Where one method's SAD comes from: the error split by the truth's regions.

Every pixel belongs to the first region that holds it:
  near     the near-colour part (near.png)
  hole     the hole through the body (hole.png)
  inside   the body's inside: true alpha 1, more than 2 px from any pixel that is not
  strands  within 2 px of a strand pixel (strands.png), the gaps between strands included
  edge     within 2 px of a pixel whose true alpha is strictly between 0 and 1
  rest     everything else (specks, shadows, ringing far from the figure)
Each region's SAD (thousands) is split into "over" (predicted above the truth: background kept,
gaps filled) and "under" (figure lost). "opaque strands" is the over of the strands region at
pixels predicted fully opaque (>= 0.99) where the truth is not: a mat of strands taken for body.

Usage: qsplit.py WORK METHOD [--degradations tripod,jpeg85] [--seeds 0,1]
  prints the mean over the chosen cases, per degradation
"""
import argparse
import collections
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qscore import Truth, read_alpha  # noqa: E402

REGIONS = ("near", "hole", "inside", "strands", "edge", "rest")


def regions(truth):
    t = truth.alpha
    k5 = np.ones((5, 5), np.uint8)
    opaque = (t >= 0.999).astype(np.uint8)
    inside = cv2.erode(opaque, k5, borderType=cv2.BORDER_REPLICATE) > 0
    strands = cv2.dilate(truth.strands.astype(np.uint8), k5) > 0
    mixed = ((t > 0) & (t < 0.999)).astype(np.uint8)
    edge = cv2.dilate(mixed, k5) > 0
    taken = np.zeros(t.shape, bool)
    out = {}
    for name, m in (("near", truth.near), ("hole", truth.hole), ("inside", inside),
                    ("strands", strands), ("edge", edge), ("rest", np.ones(t.shape, bool))):
        out[name] = m & ~taken
        taken |= m
    return out


def split(case_dir, matte):
    truth = Truth(case_dir)
    pred = read_alpha(matte)
    d = pred - truth.alpha
    row = {}
    for name, m in regions(truth).items():
        row[name + " over"] = float(np.maximum(d, 0)[m].sum()) / 1000
        row[name + " under"] = float(np.maximum(-d, 0)[m].sum()) / 1000
    sm = regions(truth)["strands"] & (pred >= 0.99)
    row["opaque strands"] = float(np.maximum(d, 0)[sm].sum()) / 1000
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("method")
    ap.add_argument("--degradations", default="")
    ap.add_argument("--seeds", default="")
    args = ap.parse_args()
    cases_dir = os.path.join(args.work, "cases")
    mattes = os.path.join(args.work, "mattes", args.method)
    degs = set(filter(None, args.degradations.split(",")))
    seeds = set(filter(None, args.seeds.split(",")))
    groups = collections.defaultdict(list)
    for case in sorted(os.listdir(cases_dir)):
        deg, seed = case.rsplit("-s", 1)
        if (degs and deg not in degs) or (seeds and seed not in seeds):
            continue
        matte = os.path.join(mattes, case + ".png")
        if not os.path.exists(matte):
            continue
        row = split(os.path.join(cases_dir, case), matte)
        groups[deg].append(row)
        groups["all"].append(row)
    if not groups:
        sys.exit("no case with a matte of that method")
    cols = [f"{r} {s}" for r in REGIONS for s in ("over", "under")] + ["opaque strands"]
    print("| degradation | " + " | ".join(c for c in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for deg, rows in groups.items():
        mean = [sum(r[c] for r in rows) / len(rows) for c in cols]
        print(f"| {deg} | " + " | ".join(f"{v:.2f}" for v in mean) + " |")


if __name__ == "__main__":
    main()
