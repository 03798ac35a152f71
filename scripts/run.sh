#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window program. The build needs nothing
# beyond what `scripts/setup.sh run` installs: the tests, which need GoogleTest, are left out.
# ZORVANE_RUN_CHECK=DIR builds the window program and zorvane-cli into DIR exactly as the run
# does, with the test and benchmark libraries hidden from CMake, and starts nothing: the tests'
# proof that the run command works on a machine that has only the run's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
run_args=(-DZORVANE_BUILD_TESTS=OFF)
if [ -n "${ZORVANE_RUN_CHECK:-}" ]; then
  ZORVANE_BUILD_DIR="$ZORVANE_RUN_CHECK" ZORVANE_BUILD_TARGETS="zorvane zorvane-cli" \
    bash scripts/build.sh "${run_args[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  test -x "$ZORVANE_RUN_CHECK/ui/zorvane" || { echo "the run build made no window program" >&2; exit 1; }
  exit 0
fi
bash scripts/setup.sh run
bash scripts/build.sh "${run_args[@]}"
if [ -x build/ui/zorvane ]; then
  exec build/ui/zorvane "$@"
fi
echo "The window program was not built: it needs Qt 6 Widgets and -DZORVANE_BUILD_UI=ON." >&2
exit 1
