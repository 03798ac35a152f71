#!/usr/bin/env bash
# Starts the real window program on a virtual X server of its own, finds its main window by its
# title, checks the window's size, closes it as a window manager would, and expects the program
# to end by itself with status 0.
# Usage: start-under-xvfb.sh PROGRAM CLOSE-WINDOW TITLE WIDTH HEIGHT
# Exit status 77 (skipped) when Xvfb or xdotool is missing.
set -euo pipefail
program=$1 closer=$2 title=$3 want_w=$4 want_h=$5

for tool in Xvfb xdotool xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/xvfb-session.sh"
start_xvfb
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

"$program" >"$work/out.log" 2>&1 &
program_pid=$!

window=$(timeout 30 xdotool search --sync --onlyvisible --name "^${title//./\\.}\$" | head -n1) || true
[ -n "$window" ] || { echo "FAIL: no window titled '$title'"; cat "$work/out.log"; exit 1; }
info=$(xwininfo -id "$window")
width=$(sed -n 's/^ *Width: *//p' <<<"$info")
height=$(sed -n 's/^ *Height: *//p' <<<"$info")
if [ "$width" != "$want_w" ] || [ "$height" != "$want_h" ]; then
  echo "FAIL: window '$title' is ${width}x${height}, expected ${want_w}x${want_h}"
  exit 1
fi

"$closer" "$window"
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program_pid" 2>/dev/null; then
  echo "FAIL: the program did not end after its window was closed"
  exit 1
fi
status=0
wait "$program_pid" || status=$?
program_pid=
[ "$status" -eq 0 ] || { echo "FAIL: the program ended with status $status"; cat "$work/out.log"; exit 1; }
echo "OK: '$title' ${width}x${height}, closed, ended with status 0"
