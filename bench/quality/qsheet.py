#!/usr/bin/python3
"""Contact sheets: photo, truth and each method's matte side by side for a few cases.

Top row: the whole picture at half size; bottom row: a 1:1 crop where the strands are.
Usage: qsheet.py WORK OUTDIR CASE...   (writes OUTDIR/CASE.png)
"""
import json
import os
import sys

import cv2
import numpy as np

TILE_W, TILE_H = 240, 180
LABELS = {"photo": "photo mode", "exact": "exact rule", "opencv": "OpenCV script",
          "soft": "soft key", "blender": "Blender key"}


def labelled(img, text):
    out = img.copy()
    cv2.rectangle(out, (0, 0), (out.shape[1], 18), (0, 0, 0), -1)
    cv2.putText(out, text, (4, 13), cv2.FONT_HERSHEY_SIMPLEX, 0.42, (255, 255, 255), 1,
                cv2.LINE_AA)
    return out


def grey3(a):
    a8 = np.clip(np.round(a * 255), 0, 255).astype(np.uint8)
    return cv2.cvtColor(a8, cv2.COLOR_GRAY2BGR)


def sheet(work, case, methods):
    case_dir = os.path.join(work, "cases", case)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import qscore
    photo = cv2.imread(os.path.join(case_dir, "photo.png"))
    tiles = [("photo", photo), ("truth", grey3(qscore.read_alpha(os.path.join(case_dir,
                                                                               "alpha.png"))))]
    for m in methods:
        p = os.path.join(work, "mattes", m, case + ".png")
        if os.path.exists(p):
            tiles.append((LABELS.get(m, m), grey3(qscore.read_alpha(p))))
    strands = cv2.imread(os.path.join(case_dir, "strands.png"), 0)
    ys, xs = np.nonzero(strands)
    h, w = photo.shape[:2]
    cy, cx = (int(np.median(ys)), int(np.median(xs))) if len(ys) else (h // 2, w // 2)
    y0 = int(np.clip(cy - TILE_H // 2, 0, h - TILE_H))
    x0 = int(np.clip(cx - TILE_W // 2, 0, w - TILE_W))
    top = [labelled(cv2.resize(t, (TILE_W, TILE_H), interpolation=cv2.INTER_AREA), name)
           for name, t in tiles]
    bottom = [labelled(t[y0:y0 + TILE_H, x0:x0 + TILE_W], name + " 1:1") for name, t in tiles]
    sep = np.full((TILE_H, 2, 3), 128, np.uint8)

    def row(ts):
        parts = []
        for t in ts:
            parts += [t, sep]
        return np.hstack(parts[:-1])

    return np.vstack([row(top), np.full((2, row(top).shape[1], 3), 128, np.uint8), row(bottom)])


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    work, outdir = sys.argv[1], sys.argv[2]
    results = json.load(open(os.path.join(work, "results.json")))
    os.makedirs(outdir, exist_ok=True)
    for case in sys.argv[3:]:
        img = sheet(work, case, results["methods"])
        path = os.path.join(outdir, case + ".png")
        cv2.imwrite(path, img, [cv2.IMWRITE_PNG_COMPRESSION, 9])
        print(f"{path}: {os.path.getsize(path) // 1024} KB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
