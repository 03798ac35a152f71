#!/usr/bin/python3
"""Turns the measurements of compare.sh into bench/RESULTS-cli.md.

Usage: report.py RESULTS_DIR FRAMES CORES OUTPUT_MD WORKDIR COMMAND
"""
import datetime
import json
import os
import subprocess
import sys

PAIR_PIXELS = 6000 * 4000
# Four images of 32-bit pixels plus 64 MiB, in KiB as /usr/bin/time reports the peak.
MEMORY_BUDGET_KB = (4 * PAIR_PIXELS * 4 + 64 * 1024 * 1024) // 1024


def load(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def mean(r):
    return r["mean"]


def fmt_time(r):
    return "%.3f s ± %.3f" % (r["mean"], r["stddev"] or 0.0)


def shell(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def main():
    results, frames, cores, out_md, work, command = sys.argv[1:7]
    frames = int(frames)
    lines = []
    add = lines.append
    add("# zorvane-cli end to end")
    add("")
    add("Whole processes timed by hyperfine in one run on the same machine: zorvane-cli against")
    add("ImageMagick (`convert CH BG -compose difference -composite -colorspace gray -threshold 4% OUT`)")
    add("and a Python OpenCV script doing the same job (`bench/e2e/cutout_opencv.py`: imread both, xor,")
    add("grey, threshold, mask, imwrite), both from Debian's packages. Every program writes a BMP file.")
    add("")
    add("- Date: %s" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"))
    add("- Command: `%s`" % command.strip())
    add("- Work folder (inputs and outputs): `%s` (%s)" % (
        work, shell("df -T %s | tail -1 | awk '{print $2}'" % work)))
    add("- Machine: `nproc` = %s; load average (1, 5, 15 min) at the end: %s (the machine is shared)" % (
        shell("nproc"), shell("cut -d' ' -f1-3 /proc/loadavg")))
    add("")
    add("```")
    add(shell("lscpu | head"))
    add("```")
    add("")

    add("## One 6000 x 4000 pair")
    add("")
    add("| Input | zorvane-cli | ImageMagick | OpenCV | faster peer / zorvane-cli | target | met |")
    add("|---|---|---|---|---|---|---|")
    verdicts = []
    for kind, label, target in (("bmp", "BMP", 4.0), ("jpg", "JPEG", 2.5)):
        r = load(os.path.join(results, "pair-%s.json" % kind))
        z, im, cv = r["zorvane-cli"], r["ImageMagick"], r["OpenCV"]
        ratio = min(mean(im), mean(cv)) / mean(z)
        met = ratio >= target
        verdicts.append(("%s pair %.2fx (target %.1fx)" % (label, ratio, target), met))
        add("| %s | %s | %s | %s | %.2fx | %.1fx | %s |" % (
            label, fmt_time(z), fmt_time(im), fmt_time(cv), ratio, target, "yes" if met else "NO"))
    add("")
    r = load(os.path.join(results, "pair-bmp-disk.json"))
    z, cv = r["zorvane-cli"], r["OpenCV"]
    add("Written to the disk instead (`build-e2e/e2e-out`): zorvane-cli %s, OpenCV %s, ratio %.2fx."
        % (fmt_time(z), fmt_time(cv), mean(cv) / mean(z)))
    add("zorvane-cli flushes each output to the disk before it replaces anything (a failed or")
    add("interrupted write never destroys an existing file); the other two programs leave their")
    add("output in the page cache.")
    add("")

    add("## Peak memory of one pair")
    add("")
    add("Maximum resident set size from `/usr/bin/time -f %M`; budget: four images of 6000 x 4000")
    add("32-bit pixels plus 64 MiB = %d KiB." % MEMORY_BUDGET_KB)
    add("")
    add("| Input | peak (KiB) | peak (MB) | within budget |")
    add("|---|---|---|---|")
    for kind, label in (("bmp", "BMP"), ("jpg", "JPEG")):
        with open(os.path.join(results, "rss-%s.txt" % kind)) as f:
            kb = int(f.read().split()[-1])
        met = kb <= MEMORY_BUDGET_KB
        verdicts.append(("%s pair peak %d KiB (budget %d KiB)" % (label, kb, MEMORY_BUDGET_KB), met))
        add("| %s | %d | %.0f | %s |" % (label, kb, kb * 1024 / 1e6, "yes" if met else "NO"))
    add("")

    add("## %d frames of 1920 x 1080 (JPEG) against one background" % frames)
    add("")
    batch = load(os.path.join(results, "batch.json"))
    im = load(os.path.join(results, "batch-im.json"))["ImageMagick loop"]
    im_rate = frames / mean(im)
    add("| Jobs | time | frames/s | speed-up over -j 1 | vs ImageMagick loop |")
    add("|---|---|---|---|---|")
    one = None
    best = 0.0
    for name, r in batch.items():
        rate = frames / mean(r)
        one = one or rate
        best = max(best, rate)
        add("| %s | %s | %.1f | %.2fx | %.1fx |" % (
            name.replace("zorvane-cli ", ""), fmt_time(r), rate, rate / one, rate / im_rate))
    most_jobs_rate = rate
    add("| ImageMagick, shell loop | %s | %.1f | | 1.0x |" % (fmt_time(im), im_rate))
    disk = load(os.path.join(results, "batch-disk.json"))
    for name, r in disk.items():
        add("| %s | %s | %.1f | | %.1fx |" % (
            name.replace("zorvane-cli ", ""), fmt_time(r), frames / mean(r),
            frames / mean(r) / im_rate))
    add("")
    add("The frames and the outputs are on the RAM disk; each output is 6.2 MB. With the output on")
    add("the disk every file is flushed before it is renamed into place, so that run is bound by the")
    add("disk's write rate, not by the processor.")
    if most_jobs_rate < best:
        add("The machine is shared with other work (see the load average above), so the curve")
        add("flattens before the core count.")
    add("")
    met = best / im_rate >= 5.0
    verdicts.append(("batch best %.1fx the ImageMagick loop (target 5x)" % (best / im_rate), met))

    add("## Targets")
    add("")
    for text, ok in verdicts:
        add("- %s: %s" % (text, "met" if ok else "MISSED"))
    add("")
    # The formats table (bench/e2e/formats.sh) lives in the same page; keep it.
    kept = ""
    if os.path.exists(out_md):
        old = open(out_md).read()
        if "<!-- formats -->" in old and "<!-- /formats -->" in old:
            kept = "<!-- formats -->" + old.split("<!-- formats -->", 1)[1].split(
                "<!-- /formats -->", 1)[0] + "<!-- /formats -->\n"
    with open(out_md, "w") as f:
        f.write("\n".join(lines))
        if kept:
            f.write("\n" + kept)
    return 0


if __name__ == "__main__":
    sys.exit(main())
