#!/usr/bin/python3
"""Scores a predicted alpha against a case's truth.

Metrics (all over the whole picture; the standard matting benchmark restricts the last two to
the trimap's unknown band, we have no trimap):
  iou        IoU of the masks alpha > 0.5
  sad        sum of |pred - true| alpha over the picture, in thousands
  mse        mean squared alpha error, times 1000
  grad       gradient error: sum of (|grad pred| - |grad true|)^2 with first-order Gaussian
             derivative filters, sigma 1.4, in thousands
  conn       connectivity error with threshold step 0.1 (largest 4-connected part), in
             thousands
  specks     connected parts (8-neighbour) of the predicted mask alpha > 0.5 that touch no true
             figure pixel (true alpha > 0, grown by one pixel)
  strand_lost  fraction of true strand pixels (strand coverage >= 0.5 outside the body)
             predicted alpha < 0.5
  near_lost  fraction of the near-colour part's pixels predicted alpha < 0.5
  hole_filled  fraction of the hole's pixels predicted alpha >= 0.5

A prediction is read from a PNG/BMP/TIFF: 4 channels -> the alpha channel; 1 channel -> the
grey value as alpha (8 or 16 bit); 3 channels -> kept (any channel non-zero) or black.

Usage: qscore.py CASEDIR PRED.png   (prints the metrics as JSON)
"""
import json
import os
import sys

import cv2
import numpy as np

METRICS = ["iou", "sad", "mse", "grad", "conn", "specks", "strand_lost", "near_lost",
           "hole_filled"]


def read_alpha(path):
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if img is None:
        raise ValueError(f"cannot read {path}")
    scale = 65535.0 if img.dtype == np.uint16 else 255.0
    if img.ndim == 2:
        return img.astype(np.float64) / scale
    if img.shape[2] == 4:
        return img[..., 3].astype(np.float64) / scale
    if img.shape[2] == 3:
        return (img.max(axis=2) > 0).astype(np.float64)
    return img[..., 0].astype(np.float64) / scale


class Truth:
    def __init__(self, case_dir):
        self.dir = case_dir
        self.alpha = read_alpha(os.path.join(case_dir, "alpha.png"))
        self.strands = cv2.imread(os.path.join(case_dir, "strands.png"), 0) > 127
        self.near = cv2.imread(os.path.join(case_dir, "near.png"), 0) > 127
        self.hole = cv2.imread(os.path.join(case_dir, "hole.png"), 0) > 127
        support = (self.alpha > 0).astype(np.uint8)
        self.support = cv2.dilate(support, np.ones((3, 3), np.uint8)) > 0
        self.grad = gauss_grad_mag(self.alpha)
        self.mask = self.alpha > 0.5


def gauss_grad_mag(a, sigma=1.4, epsilon=1e-2):
    """Gradient magnitude by first-order Gaussian derivative filters, built as the matting
    benchmark builds them: half size from sigma and epsilon, each 2-D filter scaled to unit
    L2 norm, replicated borders."""
    half = int(np.ceil(sigma * np.sqrt(-2 * np.log(np.sqrt(2 * np.pi) * sigma * epsilon))))
    x = np.arange(-half, half + 1, dtype=np.float64)
    g = np.exp(-x * x / (2 * sigma * sigma)) / (sigma * np.sqrt(2 * np.pi))
    dg = -x * g / (sigma * sigma)
    g /= np.sqrt((g * g).sum())
    dg /= np.sqrt((dg * dg).sum())
    gx = cv2.sepFilter2D(a, cv2.CV_64F, dg, g, borderType=cv2.BORDER_REPLICATE)
    gy = cv2.sepFilter2D(a, cv2.CV_64F, g, dg, borderType=cv2.BORDER_REPLICATE)
    return np.sqrt(gx * gx + gy * gy)


def largest_component(mask):
    """The largest 4-connected part, as the benchmark's connectivity error takes it."""
    n, labels, stats, _ = cv2.connectedComponentsWithStats(mask.astype(np.uint8), connectivity=4)
    if n <= 1:
        return np.zeros(mask.shape, bool)
    k = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    return labels == k


def connectivity_error(pred, gt, step=0.1):
    steps = np.arange(0, 1 + step / 2, step)
    l_map = np.full(pred.shape, -1.0)
    for i in range(1, len(steps)):
        omega = largest_component((pred >= steps[i]) & (gt >= steps[i]))
        flag = (l_map == -1) & ~omega
        l_map[flag] = steps[i - 1]
    l_map[l_map == -1] = 1
    pd = pred - l_map
    gd = gt - l_map
    pred_phi = 1 - pd * (pd >= 0.15)
    gt_phi = 1 - gd * (gd >= 0.15)
    return float(np.abs(pred_phi - gt_phi).sum()) / 1000.0


def count_specks(pred_mask, support):
    n, labels = cv2.connectedComponents(pred_mask.astype(np.uint8), connectivity=8)
    if n <= 1:
        return 0
    touching = np.unique(labels[support & pred_mask])
    return int((n - 1) - np.count_nonzero(touching))


def sad(pred, truth):
    return float(np.abs(pred - truth.alpha).sum()) / 1000.0


def score(pred, truth):
    if pred.shape != truth.alpha.shape:
        raise ValueError(f"prediction is {pred.shape[1]}x{pred.shape[0]}, truth "
                         f"{truth.alpha.shape[1]}x{truth.alpha.shape[0]}")
    pred = np.clip(pred, 0.0, 1.0)
    diff = pred - truth.alpha
    pm = pred > 0.5
    union = np.count_nonzero(pm | truth.mask)
    inter = np.count_nonzero(pm & truth.mask)

    def lost(region):
        n = np.count_nonzero(region)
        return float(np.count_nonzero(region & ~pm)) / n if n else 0.0

    hole_n = np.count_nonzero(truth.hole)
    return {
        "iou": inter / union if union else 1.0,
        "sad": float(np.abs(diff).sum()) / 1000.0,
        "mse": float((diff * diff).mean()) * 1000.0,
        "grad": float(((gauss_grad_mag(pred) - truth.grad) ** 2).sum()) / 1000.0,
        "conn": connectivity_error(pred, truth.alpha),
        "specks": count_specks(pm, truth.support),
        "strand_lost": lost(truth.strands),
        "near_lost": lost(truth.near),
        "hole_filled": float(np.count_nonzero(truth.hole & pm)) / hole_n if hole_n else 0.0,
    }


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    truth = Truth(sys.argv[1])
    print(json.dumps(score(read_alpha(sys.argv[2]), truth), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
