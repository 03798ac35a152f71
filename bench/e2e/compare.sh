#!/usr/bin/env bash
# End-to-end speed and memory of zorvane-cli against ImageMagick and a Python OpenCV script
# doing the same job, whole processes timed by hyperfine in one run. Writes bench/RESULTS-cli.md.
#
# Usage: bench/e2e/compare.sh [WORKDIR]
#   WORKDIR holds the generated images and the outputs (default: /dev/shm/zorvane-e2e, a RAM
#   disk, so that every program's write costs the same; /tmp/zorvane-e2e without /dev/shm).
#   ZORVANE_E2E_RUNS sets the runs per pair measurement (default 10).
# Takes a few minutes: most of it is the ImageMagick loop over 200 frames.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
default_work=/tmp/zorvane-e2e
[ -d /dev/shm ] && [ -w /dev/shm ] && default_work=/dev/shm/zorvane-e2e
work=${1:-$default_work}
runs=${ZORVANE_E2E_RUNS:-10}
frames=200
py=/usr/bin/python3  # Debian's, where python3-opencv is installed

bash "$root/scripts/setup.sh" bench

build="$root/build-e2e"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_TESTS=OFF \
  -DZORVANE_BUILD_UI=OFF -DZORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel 4 --target zorvane-cli >/dev/null
cli="$build/cli/zorvane-cli"
cv="$here/cutout_opencv.py"

mkdir -p "$work"
if [ ! -f "$work/.images-$frames" ]; then
  echo "Writing the test images into $work"
  "$py" "$here/make_images.py" "$work" "$frames"
  touch "$work/.images-$frames"
fi
cd "$work"
rm -rf results && mkdir results

im_args="-compose difference -composite -colorspace gray -threshold 4%"
for kind in bmp jpg; do
  echo "== 6000x4000 pair, $kind"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "results/pair-$kind.json" \
    -n zorvane-cli "$cli -b bg.$kind -o out-z.bmp ch.$kind" \
    -n ImageMagick "convert ch.$kind bg.$kind $im_args out-im.bmp" \
    -n OpenCV "$py $cv ch.$kind bg.$kind out-cv.bmp"
done

# The same pair written to the disk the repository is on: each output is flushed to the disk
# before it replaces anything, which the other two programs do not do.
disk_out="$build/e2e-out"
mkdir -p "$disk_out"
echo "== 6000x4000 BMP pair, output on disk"
hyperfine -N --warmup 1 --runs "$runs" --export-json results/pair-bmp-disk.json \
  -n zorvane-cli "$cli -b bg.bmp -o $disk_out/out-z.bmp ch.bmp" \
  -n OpenCV "$py $cv ch.bmp bg.bmp $disk_out/out-cv.bmp"

echo "== peak memory of one pair"
for kind in bmp jpg; do
  /usr/bin/time -f "%M" -o "results/rss-$kind.txt" "$cli" -b "bg.$kind" -o out-z.bmp "ch.$kind"
done

echo "== $frames frames of 1920x1080 against one background"
cores=$(nproc)
job_list="1 2 4 8 $cores"
batch_cmds=()
for j in $job_list; do
  batch_cmds+=(-n "zorvane-cli -j $j" "$cli -q -j $j -b frames-bg.jpg -o batch-z frames/f*.jpg")
done
hyperfine --warmup 1 --runs 3 --prepare "rm -rf batch-z" --export-json results/batch.json \
  "${batch_cmds[@]}"
hyperfine --runs 3 --prepare "rm -rf $disk_out/batch-z" --export-json results/batch-disk.json \
  -n "zorvane-cli -j $cores, output on disk" \
  "$cli -q -j $cores -b frames-bg.jpg -o $disk_out/batch-z frames/f*.jpg"
hyperfine --runs 1 --prepare "rm -rf batch-im && mkdir batch-im" \
  --export-json results/batch-im.json -n "ImageMagick loop" \
  "for f in frames/f*.jpg; do convert \$f frames-bg.jpg $im_args batch-im/\$(basename \$f .jpg).bmp; done"

"$py" "$here/report.py" "$work/results" "$frames" "$cores" "$root/bench/RESULTS-cli.md" \
  "$work" "$0 $*"
echo "Written: $root/bench/RESULTS-cli.md"
