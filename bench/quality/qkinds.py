#!/usr/bin/python3
"""Other kinds of figure than the benchmark's own, to check the photo mode on scenes it was not
tuned on. Each case goes through qgen's degradations and is scored against every baseline.

Kinds (each renders its exact alpha at qgen's supersampling, over a real photograph):
  product  an opaque object with smooth shading and a highlight, sharp edges and a handle (a
           ring 5 to 10 px wide with a real hole in it); plain colour or textured
  defocus  the benchmark's own scene out of focus (a lens blur of 1 to 2.5 px): every edge soft
  wheel    a rim, a hub and 16 to 40 spokes 0.4 to 1.4 px wide: opaque parts seen as partial
  veil     a body with a large part of uniform partial opacity (0.35 to 0.7), tinted
  cutoff   the benchmark's scene moved down by a third: a figure cut by the frame's edge
  small    two small figures, 3 to 6 % of the picture's smaller side in radius

Writes WORK/cases/DEGRADATION-KINDSEED/ (qgen's layout), WORK/mattes/METHOD/, WORK/results.json
(qrun's layout) and prints, per kind, the photo mode's mean SAD and the geometric mean of its
ratio to the best baseline of each case, then every case at 0.9 or more of that baseline.

Usage: qkinds.py WORK [--kinds a,b] [--seeds 0,1] [--degradations a,b] [--methods ...]
                 [--cli PATH] [--jobs N] [--keep]
  --methods photo with --keep: the photo mode again, the baselines taken from results.json.
"""
import argparse
import concurrent.futures as cf
import json
import os
import statistics
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qgen  # noqa: E402
import qrun  # noqa: E402
from qgen import BACKGROUNDS, BG_SS, MARGIN, SS  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
DEGRADATIONS = ["screenshot", "noise5", "jpeg85", "shadow", "tripod", "handheld"]


def base(seed, w, h, kind):
    rng = qgen.rng_for("kinds", kind, seed)
    bg_name = BACKGROUNDS[rng.integers(len(BACKGROUNDS))]
    big = qgen.cover_crop(qgen.load_photo(bg_name), BG_SS * (w + 2 * MARGIN),
                          BG_SS * (h + 2 * MARGIN), rng).astype(np.float32)
    return rng, bg_name, big, qgen.texture(rng, w, h, bg_name)


def scene_of(big, P, alpha, w, h, seed, kind, bg_name, hole=None):
    none = np.zeros((h, w), bool)
    return {"big": big, "P": P, "alpha": alpha, "strand_cov": np.zeros((h, w), np.float32),
            "strands": none, "near": none, "near_offset": np.zeros(3, np.float32),
            "hole": none if hole is None else hole,
            "desc": {"seed": seed, "size": [w, h], "background": bg_name, "kind": kind}}


def shading(w, h, rng):
    """A smooth light over a figure: a slope across it and a highlight (factor, added levels)."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    ang = rng.uniform(0, 2 * np.pi)
    slope = 0.9 + 0.35 * ((xx - w / 2) * np.cos(ang) + (yy - h / 2) * np.sin(ang)) / max(w, h)
    hx, hy = rng.uniform(0.3, 0.7) * w, rng.uniform(0.3, 0.7) * h
    light = 90 * np.exp(-((xx - hx) ** 2 + (yy - hy) ** 2) / (2 * (0.05 * min(w, h)) ** 2))
    return slope[..., None], light[..., None]


def fixed(v):
    """A sub-pixel position or length for OpenCV's drawing with 4 fractional bits."""
    return int(round(v * SS * 16))


def product(seed, w, h):
    rng, bg_name, big, tex = base(seed, w, h, "product")
    hh, ww = h * SS, w * SS
    radius = rng.uniform(0.2, 0.3) * min(w, h)
    cx, cy = rng.uniform(0.4, 0.6) * w, rng.uniform(0.45, 0.6) * h
    poly, _, _ = qgen.blob_polygon(cx, cy, radius, rng, harmonics=3, wobble=0.1)
    body = qgen.fill_hr((hh, ww), poly)
    hx = cx + rng.choice([-1, 1]) * radius * 1.05
    ring = np.zeros((hh, ww), np.uint8)
    cv2.ellipse(ring, (fixed(hx), fixed(cy)), (fixed(radius * 0.45), fixed(radius * 0.55)), 0, 0,
                360, 1, int(radius * 0.12 * SS), cv2.LINE_8, 4)
    body |= ring
    inside = np.zeros((hh, ww), np.uint8)
    cv2.ellipse(inside, (fixed(hx), fixed(cy)), (fixed(radius * 0.36), fixed(radius * 0.46)), 0,
                0, 360, 1, -1, cv2.LINE_8, 4)
    hole = qgen.down((inside & (1 - body)).astype(np.float32)) >= 0.75
    if rng.random() < 0.5:  # a plain colour half the time
        colour = rng.uniform(20, 235, 3).astype(np.float32)
        tex = np.ones((h, w, 3), np.float32) * colour + \
            rng.normal(0, 2, (h, w, 3)).astype(np.float32)
    slope, light = shading(w, h, rng)
    tex = np.clip(tex * slope + light, 0, 255)
    P = qgen.down(qgen.up(tex) * body[..., None].astype(np.float32))
    return scene_of(big, P, qgen.down(body.astype(np.float32)), w, h, seed, "product", bg_name,
                    hole)


def defocus(seed, w, h):
    scene = qgen.render_scene(1000 + seed, w, h)
    blur = qgen.rng_for("kinds", "defocus", seed).uniform(1.0, 2.5)
    scene["P"] = cv2.GaussianBlur(scene["P"].astype(np.float32), (0, 0), blur)
    scene["alpha"] = cv2.GaussianBlur(scene["alpha"].astype(np.float32), (0, 0), blur)
    none = np.zeros((h, w), bool)
    scene["strands"], scene["near"] = none, none  # neither is what it was once blurred
    scene["hole"] = scene["hole"] & (scene["alpha"] < 0.01)
    scene["desc"]["kind"] = "defocus"
    return scene


def wheel(seed, w, h):
    rng, bg_name, big, _ = base(seed, w, h, "wheel")
    hh, ww = h * SS, w * SS
    R = rng.uniform(0.3, 0.42) * min(w, h)
    cx, cy = rng.uniform(0.42, 0.58) * w, rng.uniform(0.42, 0.58) * h
    mask = np.zeros((hh, ww), np.uint8)
    centre = (fixed(cx), fixed(cy))
    cv2.circle(mask, centre, fixed(R), 1, int(rng.uniform(0.05, 0.09) * R * SS), cv2.LINE_8, 4)
    cv2.circle(mask, centre, fixed(0.12 * R), 1, -1, cv2.LINE_8, 4)
    n = int(rng.integers(16, 40))
    width = max(1, int(round(rng.uniform(0.4, 1.4) * SS)))
    for k in range(n):
        a = 2 * np.pi * k / n + rng.uniform(-0.02, 0.02)
        cv2.line(mask, centre, (fixed(cx + R * np.cos(a)), fixed(cy + R * np.sin(a))), 1, width,
                 cv2.LINE_8, 4)
    colour = rng.uniform(10, 240, 3).astype(np.float32)
    slope, light = shading(w, h, rng)
    f = np.clip(np.ones((h, w, 3), np.float32) * colour * slope + 0.5 * light, 0, 255)
    P = qgen.down(qgen.up(f) * mask[..., None].astype(np.float32))
    return scene_of(big, P, qgen.down(mask.astype(np.float32)), w, h, seed, "wheel", bg_name)


def veil(seed, w, h):
    rng, bg_name, big, tex = base(seed, w, h, "veil")
    hh, ww = h * SS, w * SS
    radius = rng.uniform(0.17, 0.24) * min(w, h)
    cx, cy = rng.uniform(0.4, 0.6) * w, rng.uniform(0.4, 0.55) * h
    poly, _, _ = qgen.blob_polygon(cx, cy, radius, rng)
    body = qgen.fill_hr((hh, ww), poly).astype(np.float32)
    ang = rng.uniform(0, 2 * np.pi)
    vpoly, _, _ = qgen.blob_polygon(cx + 1.1 * radius * np.cos(ang),
                                    cy + 1.1 * radius * np.sin(ang),
                                    radius * rng.uniform(0.8, 1.1), rng, wobble=0.2)
    cover = qgen.fill_hr((hh, ww), vpoly).astype(np.float32) * (1 - body)
    opacity = rng.uniform(0.35, 0.7)
    colour = rng.uniform(20, 235, 3).astype(np.float32)
    a_hr = body + cover * opacity
    p_hr = qgen.up(tex) * body[..., None] + colour * (cover * opacity)[..., None]
    return scene_of(big, qgen.down(p_hr), qgen.down(a_hr), w, h, seed, "veil", bg_name)


def cutoff(seed, w, h):
    scene = qgen.render_scene(2000 + seed, w, h)
    dy = int(round(qgen.rng_for("kinds", "cutoff", seed).uniform(0.25, 0.35) * h))
    move = np.float32([[1, 0, 0], [0, 1, dy]])
    # P is the figure's premultiplied colour, 0 beyond it: it moves with the alpha
    scene["P"] = cv2.warpAffine(scene["P"].astype(np.float32), move, (w, h))
    scene["alpha"] = cv2.warpAffine(scene["alpha"].astype(np.float32), move, (w, h))
    for k in ("strands", "hole"):
        scene[k] = cv2.warpAffine(scene[k].astype(np.uint8), move, (w, h)).astype(bool)
    # the near part followed the background where it was drawn; moved, it is a part like others
    scene["near"] = np.zeros((h, w), bool)
    scene["desc"]["kind"] = "cutoff"
    return scene


def small(seed, w, h):
    rng, bg_name, big, tex = base(seed, w, h, "small")
    hh, ww = h * SS, w * SS
    mask = np.zeros((hh, ww), np.uint8)
    for _ in range(2):
        r = rng.uniform(0.03, 0.06) * min(w, h)
        poly, _, _ = qgen.blob_polygon(rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h, r,
                                       rng)
        mask |= qgen.fill_hr((hh, ww), poly)
    P = qgen.down(qgen.up(tex) * mask[..., None].astype(np.float32))
    return scene_of(big, P, qgen.down(mask.astype(np.float32)), w, h, seed, "small", bg_name)


KINDS = {"product": product, "defocus": defocus, "wheel": wheel, "veil": veil,
         "cutoff": cutoff, "small": small}


def generate(args):
    cases_dir, kind, seed, degs, w, h = args
    scene = KINDS[kind](seed, w, h)
    for d in degs:
        qgen.write_case(os.path.join(cases_dir, f"{d}-{kind}{seed}"), scene, d, 100 + seed)


def summary(records):
    by = {}
    for r in records:
        if "metrics" in r:
            by.setdefault(r["case"], {})[r["method"]] = r["metrics"]["sad"]
    kinds, close = {}, []
    for case in sorted(by):
        sad = by[case]
        baselines = {m: v for m, v in sad.items() if m != "photo"}
        if "photo" not in sad or not baselines:
            continue
        best = min(baselines, key=baselines.get)
        ratio = sad["photo"] / baselines[best] if baselines[best] > 0 else float("inf")
        kind = case.split("-", 1)[1].rstrip("0123456789")
        kinds.setdefault(kind, []).append((sad["photo"], ratio))
        if ratio >= 0.9:
            close.append(f"{case}: {sad['photo']:.2f}k against {best} {baselines[best]:.2f}k "
                         f"({ratio:.2f})")
    lines = ["| kind | photo mode SAD k | its ratio to the best baseline (geometric mean) | "
             "cases at or above the best baseline |", "|---|---:|---:|---:|"]
    for kind, v in kinds.items():
        lines.append(f"| {kind} | {statistics.mean(s for s, _ in v):.2f} | "
                     f"{statistics.geometric_mean(max(r, 1e-6) for _, r in v):.2f} | "
                     f"{sum(r >= 1 for _, r in v)} of {len(v)} |")
    return "\n".join(lines + [""] + (["Cases at 0.9 or more of the best baseline:"] +
                                      [f"- {c}" for c in close] if close else []))


def main():
    ap = argparse.ArgumentParser(description="other kinds of figure")
    ap.add_argument("work")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--seeds", default="0,1")
    ap.add_argument("--degradations", default=",".join(DEGRADATIONS))
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--methods", default=",".join(qrun.METHODS))
    ap.add_argument("--cli", default=os.path.join(REPO, "build", "cli", "zorvane-cli"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", action="store_true", help="reuse the cases already generated")
    a = ap.parse_args()
    kinds = [k for k in a.kinds.split(",") if k]
    for k in kinds:
        if k not in KINDS:
            print(f"unknown kind '{k}' (known: {', '.join(KINDS)})", file=sys.stderr)
            return 2
    seeds = [int(s) for s in a.seeds.split(",")]
    degs = [d for d in a.degradations.split(",") if d]
    methods = [m for m in a.methods.split(",") if m]
    w, h = (int(v) for v in a.size.lower().split("x"))
    work = os.path.abspath(a.work)
    cases_dir = os.path.join(work, "cases")
    names = [f"{d}-{k}{s}" for k in kinds for s in seeds for d in degs]
    if not a.keep or not all(os.path.exists(os.path.join(cases_dir, n)) for n in names):
        with cf.ProcessPoolExecutor(a.jobs) as ex:
            list(ex.map(generate, [(cases_dir, k, s, degs, w, h) for k in kinds for s in seeds]))
    records = []
    inproc = [m for m in methods if m != "blender"]
    with cf.ProcessPoolExecutor(a.jobs) as ex:
        futs = [ex.submit(qrun.run_case, work, n, inproc, a.cli) for n in names]
        if "blender" in methods:
            records += qrun.run_blender(work, names, a.jobs)
        for f in futs:
            records += f.result()
    results_path = os.path.join(work, "results.json")
    if a.keep and os.path.exists(results_path):
        wanted = set(names)
        records += [r for r in json.load(open(results_path))["records"]
                    if r["case"] in wanted and r["method"] not in methods]
    with open(results_path, "w") as f:
        json.dump({"kinds": kinds, "seeds": seeds, "degradations": degs, "size": [w, h],
                   "command": " ".join(["/usr/bin/python3 bench/quality/qkinds.py"] +
                                       sys.argv[1:]),
                   "records": records}, f, indent=1)
    print(summary(records))
    return 0


if __name__ == "__main__":
    sys.exit(main())
