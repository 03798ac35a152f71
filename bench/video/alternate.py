#!/usr/bin/python3
"""Times whole commands in alternation (A B A B ...), so that a change of the machine's load
hits both alike: a shared machine makes back-to-back blocks of runs of one command unfair.

Usage: alternate.py OUT_JSON RUNS NAME=COMMAND [NAME=COMMAND ...] [--prepare COMMAND]
Writes {"results": [{"command": NAME, "mean", "stddev", "median", "times"}], "ratios": [...]}
where ratios[i] is the first command's time over the second's in round i, and cpu is the
median CPU time (user + system) of a run: steadier than the wall time when others share the
machine.
"""
import json
import resource
import statistics
import subprocess
import sys
import time


def main():
    out, runs = sys.argv[1], int(sys.argv[2])
    prepare = None
    cmds = []
    args = sys.argv[3:]
    i = 0
    while i < len(args):
        if args[i] == "--prepare":
            prepare = args[i + 1]
            i += 2
            continue
        name, cmd = args[i].split("=", 1)
        cmds.append((name, cmd))
        i += 1
    times = {name: [] for name, _ in cmds}
    cpu = {name: [] for name, _ in cmds}  # user + system time of the process and its children
    for r in range(runs):
        for name, cmd in cmds:
            if prepare:
                subprocess.run(prepare, shell=True, check=True)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            subprocess.run(cmd, shell=True, check=True)
            times[name].append(time.monotonic() - t0)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[name].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
            print("round %d %s: %.2f s, CPU %.1f s" % (r + 1, name, times[name][-1], cpu[name][-1]),
                  flush=True)
    results = []
    for name, _ in cmds:
        t = times[name]
        results.append({"command": name, "mean": statistics.mean(t),
                        "stddev": statistics.stdev(t) if len(t) > 1 else 0.0,
                        "median": statistics.median(t), "times": t,
                        "cpu": statistics.median(cpu[name])})
    ratios = []
    if len(cmds) >= 2:
        a, b = cmds[0][0], cmds[1][0]
        ratios = [x / y for x, y in zip(times[a], times[b])]
    with open(out, "w") as f:
        json.dump({"results": results, "ratios": ratios}, f, indent=1)


if __name__ == "__main__":
    main()
