#!/usr/bin/env bash
# The quality benchmark: photo pairs with exact ground-truth alpha, every method, the tables.
# Usage: bash bench/quality/run.sh [--quick] [qrun.py options]   (see bench/quality/README.md)
# Needs the project built (scripts/build.sh) and the bench packages (scripts/setup.sh bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 bench/quality/qrun.py "$@"
