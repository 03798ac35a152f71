#!/usr/bin/python3
"""Runs the quality benchmark: generates the cases, runs every method on each, scores them.

Usage: qrun.py [--quick] [--work DIR] [--seeds 0,1,2,3,4,5] [--degradations a,b] [--size WxH]
               [--methods photo,exact,opencv,soft,blender] [--jobs N] [--cli PATH] [--keep]
               [--merge]

Writes into WORK (default build/quality):
  cases/CASE/     the generated pairs and truths (see qgen.py)
  mattes/METHOD/CASE.png   each method's matte (8-bit grey; the photo mode's own PNG as written)
  results.json    one record per case and method: metrics and the tuned parameters
  report.md       the tables (qreport.py), also printed
"""
import argparse
import concurrent.futures as cf
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qgen  # noqa: E402
import qmethods  # noqa: E402
import qreport  # noqa: E402
import qscore  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
METHODS = ["photo", "exact", "opencv", "soft", "blender"]
QUICK_SEEDS = [0]


def save_matte(path, alpha):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cv2.imwrite(path, np.clip(np.round(alpha * 255), 0, 255).astype(np.uint8))


def run_case(work, case, methods, cli):
    """The in-process and CLI methods on one case; returns a list of records."""
    case_dir = os.path.join(work, "cases", case)
    truth = qscore.Truth(case_dir)
    records = []
    for m in methods:
        t0 = time.time()
        out = os.path.join(work, "mattes", m, case + ".png")
        try:
            if m == "photo":
                os.makedirs(os.path.dirname(out), exist_ok=True)
                if os.path.exists(out):
                    os.remove(out)
                alpha, params = qmethods.photo_mode(case_dir, truth, cli, out)
            elif m == "exact":
                alpha, params = qmethods.exact_rule(case_dir, truth, cli)
            elif m == "opencv":
                alpha, params = qmethods.opencv_script(case_dir, truth)
            elif m == "soft":
                alpha, params = qmethods.soft_key(case_dir, truth)
            else:
                continue
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            alpha, params = None, {"missing": f"failed: {e}"}
        rec = {"case": case, "method": m, "params": params, "seconds": round(time.time() - t0, 2)}
        if alpha is not None:
            if m != "photo":
                save_matte(out, alpha)
            try:
                rec["metrics"] = qscore.score(alpha, truth)
            except ValueError as e:  # a matte of the wrong size
                rec["params"] = {"missing": f"failed: {e}"}
        records.append(rec)
    return records


def run_blender(work, cases, jobs):
    """Blender's Difference Key over all cases, in `jobs` headless processes; tuned per case."""
    blender = shutil.which("blender")
    if blender is None:
        return [{"case": c, "method": "blender", "params": {"missing": "blender not installed"}}
                for c in cases]
    tmp = tempfile.mkdtemp(prefix="blender-", dir=work)
    chunks = [cases[i::jobs] for i in range(jobs) if cases[i::jobs]]
    procs = []
    for k, chunk in enumerate(chunks):
        jf = os.path.join(tmp, f"jobs{k}.txt")
        with open(jf, "w") as f:
            for c in chunk:
                d = os.path.join(work, "cases", c)
                f.write(f"{d}/photo.png\t{d}/plate.png\t{tmp}/{c}\n")
        log = open(os.path.join(tmp, f"log{k}.txt"), "w")
        procs.append(subprocess.Popen(
            [blender, "-b", "--factory-startup", "--python",
             os.path.join(HERE, "blender_key.py"), "--", jf],
            stdout=log, stderr=subprocess.STDOUT))
    for p in procs:
        p.wait()
    sys.path.insert(0, HERE)
    grid_t, grid_f = blender_grid()
    records = []
    for c in cases:
        truth = qscore.Truth(os.path.join(work, "cases", c))
        best = None
        for i, tol in enumerate(grid_t):
            for j, fo in enumerate(grid_f):
                p = f"{tmp}/{c}_t{i}_f{j}.png"
                if not os.path.exists(p):
                    continue
                a = qscore.read_alpha(p)
                s = qscore.sad(a, truth)
                if best is None or s < best[0]:
                    best = (s, a, {"tolerance": tol, "falloff": fo})
        if best is None:
            records.append({"case": c, "method": "blender",
                            "params": {"missing": f"blender wrote no matte (logs in {tmp})"}})
            continue
        save_matte(os.path.join(work, "mattes", "blender", c + ".png"), best[1])
        records.append({"case": c, "method": "blender", "params": best[2],
                        "metrics": qscore.score(best[1], truth)})
    if all("metrics" in r for r in records):
        shutil.rmtree(tmp)
    return records


def blender_grid():
    ns = {}
    src = open(os.path.join(HERE, "blender_key.py")).read()
    for line in src.splitlines():
        if line.startswith(("TOLERANCES", "FALLOFFS")):
            exec(line, ns)
    return ns["TOLERANCES"], ns["FALLOFFS"]


def main():
    ap = argparse.ArgumentParser(description="the quality benchmark")
    ap.add_argument("--quick", action="store_true", help="one seed per degradation")
    ap.add_argument("--work", default=os.path.join(REPO, "build", "quality"))
    ap.add_argument("--seeds", default=None, help="default 0..5 (quick: 0)")
    ap.add_argument("--degradations", default=",".join(qgen.DEGRADATIONS))
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--cli", default=os.path.join(REPO, "build", "cli", "zorvane-cli"))
    ap.add_argument("--keep", action="store_true", help="reuse the cases already generated")
    ap.add_argument("--jpeg-sampling", default="420", choices=qgen.JPEG_SAMPLINGS,
                    help="the JPEG cases' colour resolution: 420 (half, as cameras code it) or "
                         "444 (full); the cases are made afresh when it changes")
    ap.add_argument("--merge", action="store_true",
                    help="with --keep: take the other methods' records from the previous "
                         "results.json (e.g. --methods photo against baselines measured before)")
    a = ap.parse_args()

    seeds = [int(s) for s in (a.seeds or ("0" if a.quick else "0,1,2,3,4,5")).split(",")]
    degs = [d for d in a.degradations.split(",") if d]
    methods = [m for m in a.methods.split(",") if m]
    for m in methods:
        if m not in METHODS:
            print(f"unknown method '{m}' (known: {', '.join(METHODS)})", file=sys.stderr)
            return 2
    w, h = (int(v) for v in a.size.lower().split("x"))
    work = os.path.abspath(a.work)
    cases_dir = os.path.join(work, "cases")
    names = [qgen.case_name(d, s) for s in seeds for d in degs]

    t0 = time.time()
    def sampled_as_asked(n):
        path = os.path.join(cases_dir, n, "meta.json")
        return os.path.exists(path) and json.load(open(path)).get("jpeg_sampling", "420") == a.jpeg_sampling

    if not a.keep or not all(sampled_as_asked(n) for n in names):
        with cf.ProcessPoolExecutor(a.jobs) as ex:
            list(ex.map(gen_seed, [(cases_dir, s, degs, w, h, a.jpeg_sampling) for s in seeds]))
    print(f"{len(names)} cases in {cases_dir} ({time.time() - t0:.0f} s)", flush=True)

    records = []
    inproc = [m for m in methods if m != "blender"]
    with cf.ProcessPoolExecutor(a.jobs) as ex:
        futs = [ex.submit(run_case, work, n, inproc, a.cli) for n in names]
        if "blender" in methods:
            records += run_blender(work, names, a.jobs)
        for f in futs:
            records += f.result()
    print(f"methods done ({time.time() - t0:.0f} s)", flush=True)

    results_path = os.path.join(work, "results.json")
    if a.merge and a.keep and os.path.exists(results_path):
        before = json.load(open(results_path))
        if before.get("size") == [w, h]:
            wanted = set(names)
            kept = [r for r in before["records"]
                    if r["case"] in wanted and r["method"] not in methods]
            records += kept
            methods += [m for m in METHODS if m not in methods and
                        any(r["method"] == m for r in kept)]
    meta = {n: json.load(open(os.path.join(cases_dir, n, "meta.json"))) for n in names}
    out = {"seeds": seeds, "degradations": degs, "size": [w, h], "methods": methods,
           "command": " ".join(["bash bench/quality/run.sh"] + sys.argv[1:]),
           "cases": meta, "records": records}
    with open(results_path, "w") as f:
        json.dump(out, f, indent=1)
    text = qreport.tables(out)
    with open(os.path.join(work, "report.md"), "w") as f:
        f.write(text)
    print(text)
    print(f"results: {work}/results.json, report: {work}/report.md, mattes: {work}/mattes/")
    return 0


def gen_seed(args):
    cases_dir, seed, degs, w, h, jpeg_sampling = args
    qgen.generate(cases_dir, [seed], degs, w, h, jpeg_sampling=jpeg_sampling)


if __name__ == "__main__":
    sys.exit(main())
