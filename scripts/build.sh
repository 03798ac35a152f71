#!/usr/bin/env bash
# Configures and builds into build/ (Release), or into $ZORVANE_BUILD_DIR. Extra arguments go to
# cmake's configure step; $ZORVANE_BUILD_TARGETS (space-separated) limits what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ZORVANE_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
targets=()
for t in ${ZORVANE_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${targets[@]}"
