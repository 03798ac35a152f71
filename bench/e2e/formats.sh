#!/usr/bin/env bash
# Whole-process time and file size of each output format of zorvane-cli on the 6000 x 4000 JPEG
# pair, beside ImageMagick writing the same format from the same decoded pixels (raw RGBA of the
# cut-out) and Qt's PNG writer at the setting zorvane-cli used before (qt_png_peer.cpp), all in
# one hyperfine run. Splices its table into bench/RESULTS-cli.md between the "formats" markers.
#
# Usage: bench/e2e/formats.sh [WORKDIR]   (default /dev/shm/zorvane-formats, a RAM disk)
#   ZORVANE_E2E_RUNS sets the runs per command (default 10).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-/dev/shm/zorvane-formats}
runs=${ZORVANE_E2E_RUNS:-10}
py=/usr/bin/python3

build="$root/build-e2e"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_TESTS=OFF \
  -DZORVANE_BUILD_UI=OFF -DZORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel 4 --target zorvane-cli >/dev/null
cli="$build/cli/zorvane-cli"
peer="$build/qt_png_peer"
g++ -O2 -fPIC -std=c++17 "$here/qt_png_peer.cpp" $(pkg-config --cflags --libs Qt6Gui) -o "$peer"

mkdir -p "$work"
if [ ! -f "$work/ch.jpg" ]; then
  "$py" "$here/make_images.py" "$work" 0
fi
cd "$work"
rm -rf results && mkdir results

# The cut-out's pixels once, as raw RGBA, for the peers: what every writer below encodes.
"$cli" --alpha -b bg.jpg -o ref.png ch.jpg
"$py" -c "import cv2; a = cv2.imread('ref.png', cv2.IMREAD_UNCHANGED); \
open('cut.rgba', 'wb').write(cv2.cvtColor(a, cv2.COLOR_BGRA2RGBA).tobytes())"
raw="-size 6000x4000 -depth 8 rgba:cut.rgba"

hyperfine -N --warmup 1 --runs "$runs" --export-json results/formats.json \
  -n "zorvane-cli BMP" "$cli -b bg.jpg -o z.bmp ch.jpg" \
  -n "zorvane-cli PNG" "$cli --alpha -b bg.jpg -o z.png ch.jpg" \
  -n "zorvane-cli PNG 16" "$cli --alpha --depth 16 -b bg.jpg -o z16.png ch.jpg" \
  -n "zorvane-cli TIFF" "$cli --alpha -b bg.jpg -o z.tif ch.jpg" \
  -n "zorvane-cli TIFF 16" "$cli --alpha --depth 16 -b bg.jpg -o z16.tif ch.jpg" \
  -n "zorvane-cli WebP" "$cli --alpha -b bg.jpg -o z.webp ch.jpg" \
  -n "zorvane-cli WebP q80" "$cli --alpha --quality 80 -b bg.jpg -o zq.webp ch.jpg" \
  -n "Qt PNG (quality 50)" "$peer 6000 4000 cut.rgba qt.png" \
  -n "ImageMagick PNG" "convert $raw im.png" \
  -n "ImageMagick TIFF" "convert $raw -compress zip im.tif" \
  -n "ImageMagick WebP q80" "convert $raw -quality 80 im-q.webp"
# ImageMagick's lossless WebP takes about 25 s a file here: fewer runs.
hyperfine -N --runs 3 --export-json results/formats-slow.json \
  -n "ImageMagick WebP" "convert $raw -define webp:lossless=true im.webp"

# Every lossless file holds the same pixels as the reference.
"$py" - <<'PY'
import cv2, numpy as np
ref = cv2.imread("ref.png", cv2.IMREAD_UNCHANGED)
for name in ("z.png", "z.tif", "z.webp", "qt.png", "im.png", "im.tif", "im.webp"):
    img = cv2.imread(name, cv2.IMREAD_UNCHANGED)
    assert img is not None and img.shape == ref.shape, name
    # ImageMagick's WebP changes the colour under fully transparent pixels (libwebp without
    # "exact"); what shows is compared there.
    seen = ref[..., 3] > 0 if name == "im.webp" else np.ones(ref.shape[:2], bool)
    assert (img[..., 3] == ref[..., 3]).all() and (img[seen] == ref[seen]).all(), name
for name in ("z16.png", "z16.tif"):
    img = cv2.imread(name, cv2.IMREAD_UNCHANGED)
    assert img.dtype == np.uint16 and ((img // 257).astype(np.uint8) == ref).all(), name
print("all lossless outputs hold the reference pixels")
PY

"$py" "$here/formats_report.py" results/formats.json,results/formats-slow.json "$work" "$root/bench/RESULTS-cli.md" \
  "bench/e2e/formats.sh $*"
