#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the ordinary build, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), the engine and
# intake tests under valgrind, and each fuzz target for ZORVANE_FUZZ_SECONDS (default 60).
# ZORVANE_TEST_QUICK=1 runs the ordinary build's tests only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh -DZORVANE_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600
if [ "${ZORVANE_TEST_QUICK:-0}" = 1 ]; then
  exit 0
fi
echo "== sanitizers"
bash scripts/sanitize.sh
echo "== valgrind"
bash scripts/valgrind.sh
echo "== fuzzing"
bash scripts/fuzz.sh "${ZORVANE_FUZZ_SECONDS:-60}"
