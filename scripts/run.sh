#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
bash scripts/build.sh
if [ -x build/ui/zorvane ]; then
  exec build/ui/zorvane "$@"
fi
echo "Built the engine and build/cli/zorvane-cli (if present); the window program is not there yet."
