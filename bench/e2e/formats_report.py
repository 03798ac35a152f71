#!/usr/bin/python3
"""Turns the formats benchmark's hyperfine results into a table and splices it into
RESULTS-cli.md between the formats markers (appended when they are missing)."""
import datetime
import json
import os
import subprocess
import sys

BEGIN, END = "<!-- formats -->", "<!-- /formats -->"
FILES = {
    "zorvane-cli BMP": "z.bmp", "zorvane-cli PNG": "z.png", "zorvane-cli PNG 16": "z16.png",
    "zorvane-cli TIFF": "z.tif", "zorvane-cli TIFF 16": "z16.tif", "zorvane-cli WebP": "z.webp",
    "zorvane-cli WebP q80": "zq.webp", "Qt PNG (quality 50)": "qt.png",
    "ImageMagick PNG": "im.png", "ImageMagick TIFF": "im.tif", "ImageMagick WebP": "im.webp",
    "ImageMagick WebP q80": "im-q.webp",
}
PEERS = {"PNG": "ImageMagick PNG", "PNG 16": None, "TIFF": "ImageMagick TIFF",
         "TIFF 16": None, "WebP": "ImageMagick WebP", "WebP q80": "ImageMagick WebP q80"}


def main():
    results, work, out_md, command = sys.argv[1:5]
    runs = {}
    for path in results.split(","):
        with open(path) as f:
            runs.update({r["command"]: r for r in json.load(f)["results"]})
    size = {name: os.path.getsize(os.path.join(work, path)) for name, path in FILES.items()}
    t = {name: (r["median"], r["stddev"] or 0.0) for name, r in runs.items()}
    bmp = t["zorvane-cli BMP"][0]
    lines = [BEGIN, "", "## Output formats: one 6000 x 4000 JPEG pair, --alpha", ""]
    lines.append("- Date: %s UTC" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))
    lines.append("- Command: `%s` (hyperfine, medians)" % command)
    load = open("/proc/loadavg").read().split()[:3]
    lines.append("- Machine: `nproc` = %s; load average at the end: %s (shared)" %
                 (subprocess.check_output(["nproc"]).decode().strip(), " ".join(load)))
    lines.append("- zorvane-cli times are the whole process (decode both JPEGs, cut, write); the")
    lines.append("  peers only encode the same cut-out from raw RGBA in memory (`convert -size")
    lines.append("  6000x4000 -depth 8 rgba:cut.rgba ...`; `qt_png_peer`: Qt's PNG writer at quality")
    lines.append("  50, what zorvane-cli used before). Every lossless file was checked to hold the")
    lines.append("  same pixels (ImageMagick's WebP: where the alpha is not 0). ImageMagick's lossless")
    lines.append("  WebP ran 3 times, everything else %d times." % runs["zorvane-cli BMP"]["times"].__len__())
    lines.append("")
    lines.append("| Output | zorvane-cli | / BMP output | size | ImageMagick | its size |")
    lines.append("|---|---|---|---|---|---|")
    for fmt, peer in PEERS.items():
        name = "zorvane-cli " + fmt
        m, s = t[name]
        cells = ["%s" % fmt, "%.3f s ± %.3f" % (m, s), "%.2fx" % (m / bmp),
                 "%.2f MB" % (size[name] / 1e6)]
        if peer:
            cells += ["%.3f s ± %.3f" % t[peer], "%.2f MB" % (size[peer] / 1e6)]
        else:
            cells += ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("| BMP (no alpha) | %.3f s ± %.3f | 1.00x | %.2f MB | | |" %
                 (t["zorvane-cli BMP"] + (size["zorvane-cli BMP"] / 1e6,)))
    qt_m, qt_s = t["Qt PNG (quality 50)"]
    png = size["zorvane-cli PNG"] / size["Qt PNG (quality 50)"]
    lines.append("")
    lines.append("Qt's PNG writer at quality 50 on the same pixels: %.3f s ± %.3f for the encoding "
                 "alone, %.2f MB." % (qt_m, qt_s, size["Qt PNG (quality 50)"] / 1e6))
    lines.append("")
    lines.append("- PNG whole process / BMP whole process: %.2fx (target 1.5x): %s" %
                 (t["zorvane-cli PNG"][0] / bmp, "met" if t["zorvane-cli PNG"][0] / bmp <= 1.5
                  else "not met"))
    lines.append("- PNG size / Qt's: %.3f (target at most 1.10): %s" %
                 (png, "met" if png <= 1.10 else "not met"))
    lines.append("")
    lines.append(END)
    block = "\n".join(lines) + "\n"

    text = open(out_md).read() if os.path.exists(out_md) else ""
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + block + rest.split(END, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(out_md, "w") as f:
        f.write(text)
    print(block)


if __name__ == "__main__":
    main()
