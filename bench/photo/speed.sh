#!/usr/bin/env bash
# The photo mode's speed against the exact mode and the OpenCV script, in the same run, on a
# large JPEG pair (bench/photo/make_pair.py). Usage: bash bench/photo/speed.sh [ROUNDS] [CLI]
# [BEFORE_CLI]. Prints each run's wall time and peak memory, then the medians. With BEFORE_CLI
# (another build, e.g. the previous commit's) its photo mode runs in the same rounds as well.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
cli=${2:-build/cli/zorvane-cli}
before=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/photo/make_pair.py "$work"
run() {  # name command...
  local name=$1; shift
  /usr/bin/time -f "$name %e %M" "$@" 2>>"$work/times" >/dev/null || true
}
# Each run pays for the memory it needs beyond what the run before it gave back (a virtual
# machine hands freed memory to its host, and taking it back costs page faults): each round
# runs them in its own order (a fixed shuffle per round, the same in every use of the script),
# so that no run always follows the same one.
runs=(exact photo-bmp photo-png)
[ -n "$before" ] && runs+=(before-bmp before-png)
runs+=(opencv-script)
one() {
  case $1 in
    exact) run exact "$cli" -q -b "$work/plate.jpg" -o "$work/exact.bmp" "$work/photo.jpg" ;;
    photo-bmp) run photo-bmp "$cli" --photo -q -b "$work/plate.jpg" -o "$work/photo.bmp" "$work/photo.jpg" ;;
    photo-png) run photo-png "$cli" --photo -q -b "$work/plate.jpg" -o "$work/photo.png" "$work/photo.jpg" ;;
    before-bmp) run before-bmp "$before" --photo -q -b "$work/plate.jpg" -o "$work/before.bmp" "$work/photo.jpg" ;;
    before-png) run before-png "$before" --photo -q -b "$work/plate.jpg" -o "$work/before.png" "$work/photo.jpg" ;;
    opencv-script) run opencv-script /usr/bin/python3 bench/e2e/cutout_opencv.py "$work/photo.jpg" \
      "$work/plate.jpg" "$work/opencv.png" ;;
  esac
}
for r in $(seq 0 $((rounds - 1))); do
  for name in $(/usr/bin/python3 -c 'import random, sys
names = sys.argv[2:]
random.Random(int(sys.argv[1])).shuffle(names)
print(" ".join(names))' "$r" "${runs[@]}"); do
    one "$name"
  done
done
grep -E '^(exact|photo-bmp|photo-png|before-bmp|before-png|opencv-script) ' "$work/times"
/usr/bin/python3 - "$work/times" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 3 and parts[0] in ('exact', 'photo-bmp', 'photo-png', 'before-bmp', 'before-png',
                                         'opencv-script'):
        rows.setdefault(parts[0], []).append((float(parts[1]), int(parts[2])))
exact = statistics.median(t for t, _ in rows['exact'])
for name, runs in rows.items():
    t = statistics.median(x for x, _ in runs)
    mem = max(m for _, m in runs) / 1024
    print(f"{name:14s} median {t:6.2f} s  ({t / exact:5.2f} x exact)  peak {mem:6.0f} MB")
PY
