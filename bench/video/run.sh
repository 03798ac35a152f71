#!/usr/bin/env bash
# zorvane-cli on a 1920 x 1080, 30 fps, 20 s H.264 clip against a still plate, for each output
# (PNG folder, ProRes 4444 .mov, VP9 .webm with alpha), beside the ffmpeg program decoding the
# same clip and encoding the same codec with the same settings in the same run: the floor, what
# the transcode alone costs. Whole processes, the two programs timed in alternation
# (bench/video/alternate.py) so that the shared machine's changing load hits both alike.
# Writes bench/RESULTS-video.md.
#
# Usage: bench/video/run.sh [WORKDIR]
#   WORKDIR (default /dev/shm/zorvane-video, a RAM disk) holds the clip and the outputs.
#   ZORVANE_VIDEO_RUNS: runs per measurement (default 3). ZORVANE_VIDEO_ONLY: the sections to
#   measure (default "prores png vp9 photo"); the others keep their last results in
#   WORKDIR/results, and the page is written from all of them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
default_work=/tmp/zorvane-video
[ -d /dev/shm ] && [ -w /dev/shm ] && default_work=/dev/shm/zorvane-video
work=${1:-$default_work}
runs=${ZORVANE_VIDEO_RUNS:-3}

bash "$root/scripts/setup.sh" bench

build="$root/build-video-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_TESTS=OFF \
  -DZORVANE_BUILD_UI=OFF -DZORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel 6 --target zorvane-cli >/dev/null
cli="$build/cli/zorvane-cli"

mkdir -p "$work"
cd "$work"
if [ ! -f clip.mp4 ]; then
  echo "Making the clip in $work"
  # The plate: one still of a busy picture. The clip: that still with a figure (a box with a
  # picture of its own) walking over it, encoded as a camera would (H.264, 4:2:0, CRF 18).
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=1" -frames:v 1 plate.png
  ffmpeg -v error -y -loop 1 -framerate 30 -i plate.png \
    -f lavfi -i "mandelbrot=size=320x480:rate=30" \
    -filter_complex "[0][1]overlay=x='mod(t*240,1600)':y='300+100*sin(t)'" \
    -t 20 -r 30 -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p clip.mp4
fi
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 clip.mp4)
echo "clip: $frames frames"
mkdir -p results

# -t 8 absorbs the clip's compression noise against the lossless plate.
z="$cli -q -t 8 -b plate.png"
vp9="-c:v libvpx-vp9 -pix_fmt yuva420p -crf 32 -b:v 0 -deadline good -cpu-used 4 -row-mt 1 -threads 15"

alt="/usr/bin/python3 $here/alternate.py"
only=" ${ZORVANE_VIDEO_ONLY:-prores png vp9 photo} "
want() { [[ "$only" == *" $1 "* ]]; }

if want prores; then
  echo "== ProRes 4444"
  $alt results/prores.json "$runs" \
    "zorvane-cli=$z -o z.mov clip.mp4" \
    "ffmpeg=ffmpeg -v error -y -i clip.mp4 -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -alpha_bits 16 f.mov"
fi

if want png; then
  echo "== PNG folder"
  $alt results/png.json "$runs" --prepare "rm -rf zpng fpng; mkdir -p fpng" \
    "zorvane-cli=$z --alpha -o zpng/ clip.mp4" \
    "ffmpeg=ffmpeg -v error -y -i clip.mp4 -pix_fmt rgba fpng/%06d.png"
fi

if want vp9; then
  echo "== VP9 with alpha"
  $alt results/vp9.json "$(( runs < 2 ? runs : 2 ))" \
    "zorvane-cli=$z -o z.webm clip.mp4" \
    "ffmpeg=ffmpeg -v error -y -i clip.mp4 $vp9 f.webm"
fi

if want photo; then
  # The photo mode is far slower per frame: its figure is measured on the clip's first 2 s.
  echo "== photo mode, ProRes 4444, first 2 s"
  ffmpeg -v error -y -i clip.mp4 -t 2 -c copy clip-2s.mp4
  photo_frames=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 clip-2s.mp4)
  echo "$photo_frames" > results/photo-frames.txt
  $alt results/photo.json 1 "zorvane-cli=$cli -q --photo -b plate.png -o zp.mov clip-2s.mp4"
fi

/usr/bin/python3 "$here/report.py" "$work/results" "$frames" "$root/bench/RESULTS-video.md"
