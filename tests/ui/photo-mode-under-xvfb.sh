#!/usr/bin/env bash
# Runs the photo-mode screenshot case of the result window's menu tests on a virtual X server of
# its own; the screenshot is written to OUTPUT.
# Usage: photo-mode-under-xvfb.sh TEST-PROGRAM OUTPUT.png
# Exit status 77 (skipped) when Xvfb is missing.
set -euo pipefail
program=$1 output=$2

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server picks a free display number and reports it.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

rm -f "$output"
ZORVANE_SCREENSHOT="$output" "$program" screenshotUnderX11
[ -s "$output" ] || { echo "FAIL: no screenshot at $output"; exit 1; }
echo "OK: screenshot at $output"
