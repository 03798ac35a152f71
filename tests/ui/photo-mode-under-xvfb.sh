#!/usr/bin/env bash
# Runs the photo-mode screenshot case of the result window's menu tests on a virtual X server of
# its own; the screenshot is written to OUTPUT.
# Usage: photo-mode-under-xvfb.sh TEST-PROGRAM OUTPUT.png
# Exit status 77 (skipped) when Xvfb is missing.
set -euo pipefail
program=$1 output=$2

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/xvfb-session.sh"
start_xvfb
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

rm -f "$output"
ZORVANE_SCREENSHOT="$output" "$program" screenshotUnderX11
[ -s "$output" ] || { echo "FAIL: no screenshot at $output"; exit 1; }
echo "OK: screenshot at $output"
