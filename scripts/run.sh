#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
bash scripts/build.sh
if [ -x build/ui/zorvane ]; then
  exec build/ui/zorvane "$@"
fi
echo "The window program was not built: it needs Qt 6 Widgets and -DZORVANE_BUILD_UI=ON." >&2
exit 1
