#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing need and is not there yet.
# Usage: scripts/setup.sh [run|test|bench]   (default: run)
# Runs apt-get as root, or through sudo for another user; does nothing when all is installed.
set -euo pipefail

purpose=${1:-run}
# The window program and zorvane-cli are built together: the photo mode (OpenCV with its contrib
# modules), the image formats (libspng, libtiff, libwebp) and video (FFmpeg's libraries) are part
# of the build that `run` makes. The exact mode and the engine need none of them.
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev shared-mime-info
          fonts-ipafont-gothic qt6-translations-l10n
          libopencv-dev libopencv-contrib-dev libspng-dev libtiff-dev libwebp-dev zlib1g-dev
          libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
case "$purpose" in
  run) ;;
  test) packages+=(libgtest-dev libgmock-dev xvfb xauth x11-utils xdotool libx11-dev imagemagick
                   clang libclang-rt-14-dev valgrind python3 python3-numpy ffmpeg
                   libjpeg-dev libpng-dev python3-opencv python3-pil) ;;
  bench) packages+=(libgtest-dev libbenchmark-dev libopencv-dev hyperfine imagemagick
                    python3-opencv python3-numpy python3-skimage python3-pil time ffmpeg blender) ;;
  *) echo "usage: $0 [run|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
