#!/usr/bin/env bash
# Regenerates the committed seed corpora under fuzz/seeds/ from our own small test pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVANE_BUILD_FUZZ=ON -DZORVANE_SANITIZE=ON -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_UI=OFF \
  >/dev/null
cmake --build build-fuzz --target fuzz_make_seeds
rm -rf fuzz/seeds
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 build-fuzz/fuzz/fuzz_make_seeds fuzz/seeds
# The formats only the command-line tool reads (PNG at 16 bits, TIFF, WebP, JPEG metadata).
/usr/bin/python3 fuzz/make-format-seeds.py fuzz/seeds/fuzz_intake
# Photo pairs for the photo mode's cut.
/usr/bin/python3 fuzz/make-photo-seeds.py fuzz/seeds/fuzz_photo
du -sh fuzz/seeds
