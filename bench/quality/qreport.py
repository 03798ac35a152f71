#!/usr/bin/python3
"""Turns a results.json of qrun.py into Markdown tables and the target checks.

Usage: qreport.py WORK/results.json   (prints the Markdown)
"""
import json
import sys

import numpy as np

COLUMNS = [("iou", "IoU", "{:.4f}"), ("sad", "SAD k", "{:.2f}"), ("mse", "MSE e-3", "{:.2f}"),
           ("grad", "Grad k", "{:.2f}"), ("conn", "Conn k", "{:.2f}"), ("specks", "specks", "{:.1f}"),
           ("strand_lost", "strands lost", "{:.1%}"), ("near_lost", "near lost", "{:.1%}"),
           ("hole_filled", "hole filled", "{:.1%}")]
NAMES = {"photo": "photo mode (`--photo`)", "exact": "exact rule, best -t",
         "opencv": "OpenCV script, best", "soft": "soft key, best", "blender": "Blender Difference Key, best"}
BASELINES = ["exact", "opencv", "soft", "blender"]


def index(out):
    by = {}
    for r in out["records"]:
        by.setdefault(r["method"], {})[r["case"]] = r
    return by


def degradation_of(case):
    return case.rsplit("-s", 1)[0]


def mean_metric(by, method, cases, key):
    vals = [by[method][c]["metrics"][key] for c in cases
            if c in by.get(method, {}) and "metrics" in by[method][c]]
    return float(np.mean(vals)) if len(vals) == len(cases) and vals else None


def tables(out):
    by = index(out)
    methods = [m for m in out["methods"] if m in by]
    cases = sorted({r["case"] for r in out["records"]})
    lines = []
    lines.append(f"Size {out['size'][0]}x{out['size'][1]}, seeds {out['seeds']}; each figure is "
                 f"the mean over the seeds. Command: `{out['command']}`\n")
    missing = {}
    for m in methods:
        for c, r in by[m].items():
            if "metrics" not in r:
                missing.setdefault(m, r["params"].get("missing", "failed"))
    for m, why in missing.items():
        lines.append(f"- **{NAMES.get(m, m)}: not measured** ({why})")
    if missing:
        lines.append("")
    header = "| method | " + " | ".join(c[1] for c in COLUMNS) + " |"
    rule = "|---|" + "---:|" * len(COLUMNS)
    for deg in out["degradations"] + ["all"]:
        dc = [c for c in cases if deg == "all" or degradation_of(c) == deg]
        if not dc:
            continue
        lines.append(f"### {deg}" if deg != "all" else "### all cases")
        lines.append("")
        lines.append(header)
        lines.append(rule)
        for m in methods:
            cells = []
            for key, _, fmt in COLUMNS:
                v = mean_metric(by, m, dc, key)
                cells.append("–" if v is None else fmt.format(v))
            lines.append(f"| {NAMES.get(m, m)} | " + " | ".join(cells) + " |")
        lines.append("")
    lines += targets(out, by, cases)
    lines += per_case(out, by, methods, cases)
    return "\n".join(lines) + "\n"


def per_case(out, by, methods, cases):
    """SAD (thousands) of every method on every case, with the tuned parameters' spread."""
    lines = ["### SAD per case (thousands)", "",
             "| case | " + " | ".join(methods) + " | photo / best baseline |",
             "|---|" + "---:|" * (len(methods) + 1)]
    order = {d: i for i, d in enumerate(out["degradations"])}
    for c in sorted(cases, key=lambda c: (order.get(degradation_of(c), 99), c)):
        vals = {}
        for m in methods:
            r = by[m].get(c)
            vals[m] = r["metrics"]["sad"] if r and "metrics" in r else None
        base = [vals[b] for b in BASELINES if vals.get(b) is not None]
        ratio = f"{vals['photo'] / min(base):.2f}" if vals.get("photo") is not None and base \
            else "–"
        lines.append(f"| {c} | " + " | ".join("–" if vals[m] is None else f"{vals[m]:.2f}"
                                              for m in methods) + f" | {ratio} |")
    lines.append("")
    return lines


def targets(out, by, cases):
    lines = ["### targets for the photo mode", ""]
    photo = by.get("photo", {})
    if not photo or not any("metrics" in r for r in photo.values()):
        return lines + ["The photo mode was not measured: no target can be checked.", ""]

    def m(method, case, key):
        r = by.get(method, {}).get(case)
        return r["metrics"][key] if r and "metrics" in r else None

    base = [b for b in BASELINES if b in by and any("metrics" in r for r in by[b].values())]
    tri = [c for c in cases if degradation_of(c) == "tripod"]
    if tri:
        iou = np.mean([m("photo", c, "iou") for c in tri])
        sad = np.mean([m("photo", c, "sad") for c in tri])
        best = min(np.mean([m(b, c, "sad") for c in tri]) for b in base) if base else None
        ok = iou >= 0.96 and best is not None and sad <= best / 4
        against = (f"against the best baseline's {best:.2f}k, ratio {sad / best:.2f}"
                   if best is not None else "with no baseline in this run")
        lines.append(f"- tripod: IoU {iou:.4f} (target ≥ 0.96), SAD {sad:.2f}k {against} "
                     f"(target ≤ 0.25): **{'met' if ok else 'not met'}**")
    specks = np.mean([m("photo", c, "specks") for c in cases])
    lines.append(f"- specks per picture over all {len(cases)} cases: {specks:.2f} (target ≤ 1): "
                 f"**{'met' if specks <= 1 else 'not met'}**")
    losses = []
    for c in cases:
        ps = m("photo", c, "sad")
        bs = [(m(b, c, "sad"), b) for b in base if m(b, c, "sad") is not None]
        if bs and not ps < min(bs)[0]:
            losses.append(f"{c} ({ps:.2f}k, {min(bs)[1]} {min(bs)[0]:.2f}k)")
    lines.append(f"- every case lower SAD than every baseline: "
                 f"**{'met' if not losses else 'not met'}**"
                 + ("" if not losses else f" (lower on {len(cases) - len(losses)} of {len(cases)} "
                    f"cases); at or above the best baseline on: " + ", ".join(losses)))
    shots = [c for c in cases if degradation_of(c) == "screenshot"]
    if shots and "exact" in base:
        worse = [c for c in shots if m("photo", c, "sad") > m("exact", c, "sad")]
        lines.append(f"- screenshots no worse than the exact rule (SAD): "
                     f"**{'met' if not worse else 'not met'}**"
                     + ("" if not worse else " on " + ", ".join(worse)))
    secs = [r["seconds"] for r in photo.values() if "metrics" in r and "seconds" in r]
    if secs:
        lines.append(f"- (for reference, not a timing benchmark) one `--photo` call per case, "
                     f"start to exit, while other methods ran in parallel: median "
                     f"{np.median(secs):.2f} s")
    lines.append("")
    return lines


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    print(tables(json.load(open(sys.argv[1]))), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
