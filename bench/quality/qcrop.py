#!/usr/bin/python3
"""Copies a run's cases cropped by N pixels off the top and left of every picture (photo,
plate, truth and masks alike), as an editor crops a pair of JPEGs and saves it without loss: the
coder's blocks then start off the picture's corner. Run the benchmark on the copy with --keep.

Usage: qcrop.py SRC_WORK DST_WORK N [CASE ...]   (default: every case of SRC_WORK)
  e.g. qcrop.py /tmp/q /tmp/q-crop3 3 && bash bench/quality/run.sh --work /tmp/q-crop3 --keep
"""
import json
import os
import sys

import cv2

PICTURES = ["photo.png", "plate.png", "alpha.png", "strands.png", "near.png", "hole.png"]


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cases = sys.argv[4:] or sorted(os.listdir(os.path.join(src, "cases")))
    for case in cases:
        a, b = os.path.join(src, "cases", case), os.path.join(dst, "cases", case)
        os.makedirs(b, exist_ok=True)
        for name in PICTURES:
            img = cv2.imread(os.path.join(a, name), cv2.IMREAD_UNCHANGED)
            cv2.imwrite(os.path.join(b, name), img[n:, n:])
        meta = json.load(open(os.path.join(a, "meta.json")))
        meta["cropped_px"] = n
        meta["size"] = [meta["size"][0] - n, meta["size"][1] - n]
        with open(os.path.join(b, "meta.json"), "w") as f:
            json.dump(meta, f, indent=1)
    print(f"{len(cases)} cases cropped by {n} px into {dst}/cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
