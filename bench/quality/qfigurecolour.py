#!/usr/bin/python3
"""Three ways to get a strand's colour, tried on the photo mode's own mattes.

The soft alpha solves I = a F + (1 - a) B with the plate B known and F, the figure's colour,
taken from the most distinct figure pixel near by. A strand of 1 to 3 pixels has no pixel of
its own colour, so F is what limits it. This script takes a work folder's photo mattes and, on
their pixels, solves the same equation again with another F, then scores the result:

  true     the generator's true colour (its premultiplied figure over its alpha) on the matte's
           partly transparent pixels: how much F alone could still give;
  lines    the point nearest to the lines from the plate through the photo of the partly
           transparent pixels within 2 px whose colour (B + (I - B) / a of the matte) is within
           40 levels of the pixel's (with --group true: whose true colour is the pixel's, an
           oracle of which pixels share a strand), pulled to the matte's own colour a little
           (ridge 0.05, or 0.01 with --group true): over a textured plate a strand's pixels see
           different B, and their lines meet at its F;
  black    F on a colour line through black, the principal direction of the distinct figure
           pixels within 40 px outside the solid body (one material under varying light): the
           point of that line nearest to the pixel's line from the plate, where the samples lie
           on it (99 % of their second moment) and the two lines nearly meet (within 15 levels);
  centred  the same with the samples' own principal line (through their mean, 90 %), as the
           local colour-line model of matting has it.

The plate is each case's own; for the exposure and tripod cases the generator's noiseless
background times the case's exposure gain (a perfect colour match, alignment and plate), so only
the screenshot, noise, JPEG, exposure and tripod cases are measured. The pixels left alone keep the matte's alpha.

Usage: qfigurecolour.py WORK MODE [--degradations screenshot,noise2] [--seeds 0,1,2,3,4,5]
       [--group true]
"""
import argparse
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qgen  # noqa: E402
from qceiling import case_inputs  # noqa: E402
from qscore import read_alpha, score  # noqa: E402

DEGRADATIONS = ("screenshot", "noise2", "noise5", "jpeg85", "exposure", "tripod")


def box_sum(x, r):
    return cv2.boxFilter(x, -1, (2 * r + 1, 2 * r + 1), normalize=False,
                         borderType=cv2.BORDER_CONSTANT)


def shifted(a, dx, dy):
    """Slices (target, source) of a shift by (dx, dy) within a picture of a's size."""
    h, w = a.shape[:2]
    t = (slice(max(0, dy), h + min(0, dy)), slice(max(0, dx), w + min(0, dx)))
    s = (slice(max(0, -dy), h + min(0, -dy)), slice(max(0, -dx), w + min(0, -dx)))
    return t, s


def solve(d, f):
    return np.clip((d * f).sum(-1) / np.maximum((f * f).sum(-1), 1e-6), 0, 1)


def lines_colour(photo, plate, alpha, own, true_colour, group_true):
    d = photo - plate
    band = (alpha > 0.02) & (alpha < 0.98)
    n2 = (d * d).sum(2)
    u = d / np.sqrt(np.maximum(n2, 1e-9))[..., None]
    proj = np.eye(3)[None, None] - u[..., :, None] * u[..., None, :]
    proj_b = np.einsum("hwij,hwj->hwi", proj, plate)
    weight = n2 * ((alpha > 0.1) & (alpha < 0.999))
    key, near, ridge = (true_colour, 2.0, 0.01) if group_true else (own, 40.0, 0.05)
    a_sum = np.zeros(alpha.shape + (3, 3))
    b_sum = np.zeros(alpha.shape + (3,))
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            t, s = shifted(alpha, dx, dy)
            same = np.sqrt(((key[t] - key[s]) ** 2).sum(2) / 3) < near
            w = weight[s] * same
            a_sum[t] += w[..., None, None] * proj[s]
            b_sum[t] += w[..., None] * proj_b[s]
    lam = ridge * np.maximum(np.trace(a_sum, axis1=2, axis2=3), 1.0)
    a_sum += lam[..., None, None] * np.eye(3)
    b_sum += lam[..., None] * own
    out = alpha.copy()
    f = np.linalg.solve(a_sum[band], b_sum[band][..., None])[..., 0] - plate[band]
    out[band] = solve(d[band], f)
    return out


def colour_line(photo, plate, alpha, through_black):
    d = photo - plate
    n2 = (d * d).sum(2)
    solid = cv2.morphologyEx((alpha >= 0.98).astype(np.uint8), cv2.MORPH_OPEN,
                             np.ones((15, 15), np.uint8))
    near_solid = cv2.dilate(solid, np.ones((5, 5), np.uint8)) > 0
    weight = (alpha > 0.5) * ~near_solid * n2 ** 2
    weight = weight / max(weight.max(), 1e-12)
    r = 40
    sw = box_sum(weight, r)
    m1 = np.stack([box_sum(weight * photo[..., c], r) for c in range(3)], -1)
    m2 = np.zeros(alpha.shape + (3, 3))
    for i in range(3):
        for j in range(i, 3):
            m2[..., i, j] = m2[..., j, i] = box_sum(weight * photo[..., i] * photo[..., j], r)
    sel = (alpha > 0) & ~near_solid & (sw > 0)
    m = m2[sel]
    if through_black:
        mean = np.zeros((m.shape[0], 3))
        need = 0.99
    else:
        mean = m1[sel] / sw[sel][:, None]
        m = m / sw[sel][:, None, None] - mean[:, :, None] * mean[:, None, :]
        need = 0.9
    ev, evec = np.linalg.eigh(m)
    fit = ev[:, 2] / np.maximum(ev.sum(1), 1e-12)
    h = evec[:, :, 2]
    b = plate[sel] - mean
    ds = d[sel]
    # nearest points of the lines b + t ds and s h: t is 1 / alpha
    aa = (ds * ds).sum(1)
    ab = (ds * h).sum(1)
    den = aa - ab * ab
    t = (ab * (b * h).sum(1) - (b * ds).sum(1)) / np.maximum(den, 1e-9)
    p = b + t[:, None] * ds
    miss = np.linalg.norm(p - (p * h).sum(1)[:, None] * h, axis=1)
    ok = (fit >= need) & (den >= 0.05 * aa) & (t >= 1) & (miss <= 15) & (aa > 9)
    a_new = np.clip(1 / np.maximum(t, 1e-9), 0, 1)
    a_new = np.where(a_new > 0.97, 1.0, a_new)
    out = alpha.copy()
    out[sel] = np.where(ok, a_new, alpha[sel])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("work")
    ap.add_argument("mode", choices=("true", "lines", "black", "centred"))
    ap.add_argument("--seeds", default="0,1,2,3,4,5")
    ap.add_argument("--degradations", default=",".join(DEGRADATIONS))
    ap.add_argument("--group", choices=("own", "true"), default="own")
    args = ap.parse_args()
    rows = {}
    for seed in [int(s) for s in args.seeds.split(",") if s]:
        scenes = {}
        for deg in [d for d in args.degradations.split(",") if d]:
            if deg not in DEGRADATIONS:
                sys.exit(f"qfigurecolour.py: {deg}: only {', '.join(DEGRADATIONS)} are measured")
            inputs = case_inputs(args.work, qgen.case_name(deg, seed),
                                 deg in ("exposure", "tripod"), scenes)
            if inputs is None:
                continue
            photo, plate, premultiplied, truth, matte = inputs
            alpha = read_alpha(matte)
            a3 = np.maximum(alpha, 1e-3)[..., None]
            own = np.where(alpha[..., None] > 1e-3, plate + (photo - plate) / a3, 0.0)
            t3 = truth.alpha[..., None]
            true_colour = np.where(t3 > 1e-3, premultiplied / np.maximum(t3, 1e-3), own)
            if args.mode == "true":
                band = (alpha > 0.02) & (alpha < 0.98)
                out = alpha.copy()
                out[band] = solve((photo - plate)[band], (true_colour - plate)[band])
            elif args.mode == "lines":
                out = lines_colour(photo, plate, alpha, own, true_colour, args.group == "true")
            else:
                out = colour_line(photo, plate, alpha, args.mode == "black")
            rows.setdefault(deg, []).append((score(alpha, truth), score(out, truth)))
    print(f"{'degradation':12s} {'SAD k':>7s} {'IoU':>6s}   {args.mode + ' SAD k':>12s} {'IoU':>6s}")
    every = []
    for deg, pairs in rows.items():
        every += pairs
        mean = lambda k, i, p=pairs: sum(x[i][k] for x in p) / len(p)  # noqa: E731
        print(f"{deg:12s} {mean('sad', 0):7.3f} {mean('iou', 0):6.4f}   "
              f"{mean('sad', 1):12.3f} {mean('iou', 1):6.4f}")
    if every:
        mean = lambda k, i: sum(x[i][k] for x in every) / len(every)  # noqa: E731
        print(f"{'all':12s} {mean('sad', 0):7.3f} {mean('iou', 0):6.4f}   "
              f"{mean('sad', 1):12.3f} {mean('iou', 1):6.4f}")


if __name__ == "__main__":
    main()
