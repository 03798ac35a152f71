#!/usr/bin/env bash
# Builds the engine benchmark in Release (build-bench/), runs it with repeated, interleaved
# measurements and prints the table, then the ratios against the floor loop and OpenCV from the
# medians. Exit status 3 means a target was missed.
# Usage: bench/run_engine_bench.sh [repetitions] [extra benchmark flags...]   (default: 10)
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${1:-10}
[ $# -gt 0 ] && shift
bash scripts/setup.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_BENCH=ON \
  -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_UI=OFF >/dev/null
# At most four jobs: the machines are shared.
cmake --build build-bench --target engine_bench --parallel 4 >/dev/null

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
exec build-bench/bench/engine_bench --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_color=false "$@"
