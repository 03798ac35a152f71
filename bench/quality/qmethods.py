"""The methods the benchmark compares. Each takes a case folder and returns (alpha, params), the
alpha as float 0..1 in the photo's frame, or None when the method is not available here.

The baselines are tuned per case by grid search against the truth (lowest SAD): each is shown
at its best, which no user could do without the truth. The photo mode gets no tuning.
"""
import os
import subprocess
import tempfile

import cv2
import numpy as np

import qscore


def read_pair(case_dir):
    photo = cv2.imread(os.path.join(case_dir, "photo.png"), cv2.IMREAD_COLOR)
    plate = cv2.imread(os.path.join(case_dir, "plate.png"), cv2.IMREAD_COLOR)
    return photo, plate


def best_of(candidates, truth):
    """candidates: iterable of (params, alpha); returns the (alpha, params) of lowest SAD."""
    best = None
    for params, alpha in candidates:
        s = qscore.sad(alpha, truth)
        if best is None or s < best[0]:
            best = (s, alpha, params)
    return best[1], best[2]


# --- the exact rule, through zorvane-cli ---------------------------------------------------

def exact_rule(case_dir, truth, cli, tolerances=range(0, 65)):
    if not os.access(cli, os.X_OK):
        return None, {"missing": f"{cli} not built (scripts/build.sh)"}
    photo = os.path.join(case_dir, "photo.png")
    plate = os.path.join(case_dir, "plate.png")

    def runs():
        with tempfile.TemporaryDirectory() as tmp:
            for t in tolerances:
                out = os.path.join(tmp, f"t{t}.png")
                subprocess.run([cli, "-q", "-b", plate, "-t", str(t), "--alpha", "-o", out, photo],
                               check=True, stdout=subprocess.DEVNULL)
                yield {"tolerance": t}, qscore.read_alpha(out)
                os.remove(out)

    return best_of(runs(), truth)


# --- an OpenCV script as a user would write it ------------------------------------------------

def opencv_script(case_dir, truth, thresholds=range(2, 62, 2), blurs=(1, 5)):
    photo, plate = read_pair(case_dir)
    grey = cv2.cvtColor(cv2.absdiff(photo, plate), cv2.COLOR_BGR2GRAY)
    open_k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3))
    close_k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (7, 7))
    min_area = photo.shape[0] * photo.shape[1] // 1000

    def runs():
        for blur in blurs:
            g = cv2.GaussianBlur(grey, (blur, blur), 0) if blur > 1 else grey
            for t in thresholds:
                _, m = cv2.threshold(g, t, 255, cv2.THRESH_BINARY)
                m = cv2.morphologyEx(m, cv2.MORPH_OPEN, open_k)
                m = cv2.morphologyEx(m, cv2.MORPH_CLOSE, close_k)
                n, labels, stats, _ = cv2.connectedComponentsWithStats(m, connectivity=8)
                keep = np.zeros(n, bool)
                keep[1:] = stats[1:, cv2.CC_STAT_AREA] >= min_area
                yield {"blur": blur, "threshold": t}, keep[labels].astype(np.float64)

    return best_of(runs(), truth)


# --- a soft difference key: tolerance and falloff ----------------------------------------------

def soft_key(case_dir, truth, tolerances=range(0, 50, 2), falloffs=(1, 2, 4, 8, 12, 16, 24, 32)):
    photo, plate = read_pair(case_dir)
    d = np.sqrt(((photo.astype(np.float32) - plate.astype(np.float32)) ** 2).sum(axis=2) / 3.0)

    def runs():
        for tol in tolerances:
            for fo in falloffs:
                yield {"tolerance": tol, "falloff": fo}, \
                    np.clip((d - tol) / fo, 0.0, 1.0).astype(np.float64)

    return best_of(runs(), truth)


# --- the photo mode ----------------------------------------------------------------------------

def photo_mode(case_dir, truth, cli, out_path):
    if not os.access(cli, os.X_OK):
        return None, {"missing": f"{cli} not built (scripts/build.sh)"}
    photo = os.path.join(case_dir, "photo.png")
    plate = os.path.join(case_dir, "plate.png")
    r = subprocess.run([cli, "--photo", "-q", "-b", plate, "-o", out_path, photo],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or not os.path.exists(out_path):
        first = (r.stderr.strip().splitlines() or [""])[0]
        return None, {"missing": f"zorvane-cli --photo failed ({r.returncode}): {first}"}
    return qscore.read_alpha(out_path), {}
