#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the ordinary build, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), the engine and
# intake tests under valgrind, and each fuzz target for ZORVANE_FUZZ_SECONDS (default 60).
# Also builds the window program the way scripts/run.sh does, with GoogleTest hidden (build-run/),
# to prove that the run needs only what `scripts/setup.sh run` installs.
# ZORVANE_TEST_QUICK=1 runs the ordinary build's tests and that check only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh -DZORVANE_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600
echo "== the run command's build, without the test libraries"
ZORVANE_RUN_CHECK=build-run bash scripts/run.sh
if [ "${ZORVANE_TEST_QUICK:-0}" = 1 ]; then
  exit 0
fi
echo "== sanitizers"
bash scripts/sanitize.sh
echo "== valgrind"
bash scripts/valgrind.sh
echo "== fuzzing"
bash scripts/fuzz.sh "${ZORVANE_FUZZ_SECONDS:-60}"
