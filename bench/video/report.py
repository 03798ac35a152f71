#!/usr/bin/python3
"""Turns the measurements of bench/video/run.sh into bench/RESULTS-video.md.

Usage: report.py RESULTS_DIR FRAMES OUTPUT_MD
"""
import datetime
import json
import os
import statistics
import subprocess
import sys


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        data = json.load(f)
    out = {r["command"]: r for r in data["results"]}
    out["ratios"] = data.get("ratios", [])
    return out


def shell(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def fmt(r, frames):
    return "%.2f s (%.1f frames/s; runs %s)" % (
        r["median"], frames / r["median"], ", ".join("%.1f" % t for t in r["times"]))


def main():
    results, frames, out_md = sys.argv[1:4]
    frames = int(frames)
    lines = []
    add = lines.append
    add("# zorvane-cli on a clip")
    add("")
    add("A generated 1920 x 1080, 30 fps, 20 s clip (%d frames; H.264 High, 4:2:0, CRF 18, as a" % frames)
    add("camera writes it: a still busy picture with a figure walking over it) cut against the")
    add("still plate in the exact mode (`-t 8`), the whole process for each output, beside the")
    add("`ffmpeg` program decoding the same clip and encoding the same codec with the same settings")
    add("in the same run: the floor, what the transcode alone costs. The two programs run in")
    add("alternation, one round after the other (`bench/video/alternate.py`), because the machine")
    add("is shared and its load changes by the minute; times are the median of the rounds and the")
    add("ratio is the median of the rounds' ratios (each round ran both back to back).")
    add("")
    add("- Date: %s" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"))
    add("- Command: `bench/video/run.sh` (the exact command lines are in the script)")
    add("- FFmpeg libraries: libavcodec %s, libavformat %s (Debian 12)" % (
        shell("pkg-config --modversion libavcodec"), shell("pkg-config --modversion libavformat")))
    enc = []
    for name, fmt_ in (("prores_ks", "yuva444p10le"), ("libvpx-vp9", "yuva420p")):
        formats = shell("ffmpeg -hide_banner -h encoder=%s | sed -n 's/.*Supported pixel formats: //p'" % name)
        enc.append("%s with %s: %s" % (name, fmt_, "yes" if fmt_ in formats.split() else "NO"))
    add("- Alpha encoders in the installed FFmpeg: " + "; ".join(enc))
    add("- Machine: `nproc` = %s, %s; load average (1, 5, 15 min) at the end: %s (shared with"
        " other work)" % (shell("nproc"), shell("lscpu | sed -n 's/Model name: *//p'"),
                          shell("cut -d' ' -f1-3 /proc/loadavg")))
    add("")
    add("| Output | zorvane-cli | ffmpeg (floor) | zorvane-cli / floor | CPU time zorvane-cli / floor | target | met |")
    add("|---|---|---|---|---|---|---|")
    rows = (
        ("prores", "ProRes 4444 `.mov` (prores_ks, yuva444p10le)", "ratio", 1.25),
        ("png", "PNG folder (`--alpha`; ffmpeg: `-pix_fmt rgba %06d.png`)", "fps", 100.0),
        ("vp9", "VP9 with alpha `.webm` (libvpx-vp9, yuva420p, CRF 32, good, cpu-used 4)", None, None),
    )
    for key, label, kind, target in rows:
        r = load(os.path.join(results, key + ".json"))
        if r is None:
            add("| %s | not measured | | | | | |" % label)
            continue
        z, f = r["zorvane-cli"], r["ffmpeg"]
        # The median of the rounds' ratios: each round ran both programs back to back.
        ratio = statistics.median(r["ratios"])
        if kind == "ratio":
            goal, met = "≤ %.2fx" % target, ratio <= target
        elif kind == "fps":
            goal, met = "≥ %.0f frames/s" % target, frames / z["median"] >= target
        else:
            goal, met = "reported", None
        cpu = ("%.0f s / %.0f s = %.2fx" % (z["cpu"], f["cpu"], z["cpu"] / f["cpu"])
               if "cpu" in z and f.get("cpu") else "-")
        add("| %s | %s | %s | %.2fx | %s | %s | %s |" % (
            label, fmt(z, frames), fmt(f, frames), ratio, cpu, goal,
            "-" if met is None else ("yes" if met else "NO")))
    add("")
    p = load(os.path.join(results, "photo.json"))
    if p is None:
        add("The photo mode (`--photo`): not measured (not part of this build).")
    else:
        with open(os.path.join(results, "photo-frames.txt")) as f:
            photo_frames = int(f.read().strip())
        add("The photo mode (`--photo`, ProRes 4444 out) on the clip's first %d frames: %s."
            % (photo_frames, fmt(p["zorvane-cli"], photo_frames)))
    add("")
    add("The PNG frames are written by the tool's parallel PNG writer, the same as a batch's PNG")
    add("files; each frame's deflate work is spread over the cores while other frames are cut.")
    add("Earlier in the day, with the Qt PNG encoder the tool used before, the same folder took")
    add("about 0.2 s of CPU per frame (128 s for the clip against 84 s for ffmpeg) and 35 to 60")
    add("frames/s.")
    add("")
    add("The floor's alpha is opaque everywhere (its input has none); ours carries the cut's")
    add("edges. VP9 codes the alpha as a second stream, so that stream has real work in our file")
    add("and almost none in the floor's; ProRes codes alpha losslessly in either case.")
    add("")
    add("## Where the time goes")
    add("")
    add("Sampled with `perf record -g` on the clip's first 4 s (`ffmpeg -i clip.mp4 -t 4 -c copy")
    add("short.mp4`, then the same zorvane-cli command lines as above), 2026-12-22:")
    add("")
    add("- ProRes 4444: about 90 % of the CPU time is inside libavcodec (prores_ks's quantiser")
    add("  search), 1 to 2 % in the cut, about 1 % in the two colour conversions (libswscale).")
    add("  The cut runs on its own threads beside the decoder and the encoder, so the process")
    add("  costs what the transcode costs.")
    add("- PNG folder, with the Qt PNG encoder used before: 84 % in it (zlib 47 %,")
    add("  libpng 36 %, through Qt's writer at the tool's setting), 5 % in our cut, 5 % in the")
    add("  H.264 decoder. The frames are written in parallel, one per cutter thread; the PNG")
    add("  encoder sets the figure.")
    add("")
    with open(out_md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
