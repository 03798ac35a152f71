#!/usr/bin/env bash
# Drives the real program on a virtual X server as a user would: picks both inputs in the open
# dialogs, runs the extraction, saves the result through the save dialog, checks the written
# file, and closes the main window, which must close the result window and end the program.
# Usage: end-to-end-under-xvfb.sh PROGRAM CLOSE-WINDOW
# Exit status 77 (skipped) when Xvfb, xdotool or ImageMagick's convert is missing.
set -euo pipefail
program=$1 closer=$2

for tool in Xvfb xdotool convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/xvfb-session.sh"
fail() {
  echo "FAIL: $*"
  echo "open windows:"
  for w in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
    echo "  $(xdotool getwindowname "$w" 2>/dev/null)"
  done
  echo "files:"; ls -la "$work"
  [ -f "$work/out.log" ] && cat "$work/out.log"
  exit 1
}

# A red 2 x 2 figure on grey, and the grey background alone.
convert -size 6x4 'xc:rgb(100,100,100)' -fill 'rgb(200,30,30)' -draw 'rectangle 1,1 2,2' \
  "BMP3:$work/chara.bmp"
convert -size 6x4 'xc:rgb(100,100,100)' "BMP3:$work/back.bmp"

start_xvfb
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

"$program" >"$work/out.log" 2>&1 &
program_pid=$!

# The visible window of the program with exactly this title, waiting up to ${2:-20} s.
window_titled() {
  for _ in $(seq $((${2:-20} * 10))); do
    for w in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
gone() {
  for _ in $(seq 100); do
    local open=0
    for w in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = "$1" ] && open=1
    done
    [ $open -eq 0 ] && return 0
    sleep 0.1
  done
  return 1
}
# Clicks at ($2, $3) of the main window until the window titled $1 opens. A click that arrives
# while the window is still blocked by a closing dialog is dropped, so it is repeated; a repeat
# that arrives once the new window is open is blocked by it and does nothing.
click_for() {
  for _ in 1 2 3 4 5; do
    xdotool mousemove --window "$main" "$2" "$3" click 1
    window_titled "$1" 3 >/dev/null && return 0
  done
  fail "clicking at $2,$3 opened no window titled '$1'"
}
# Types a path into the file dialog titled $1 and confirms it.
answer_dialog() {
  local dialog
  dialog=$(window_titled "$1") || fail "no dialog titled '$1'"
  # Keys go where the X input focus is; wait until the dialog has it.
  for _ in $(seq 100); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$dialog" ] && break
    xdotool windowfocus "$dialog" 2>/dev/null || true
    sleep 0.1
  done
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$dialog" ] || fail "the dialog '$1' has no focus"
  sleep 0.5
  # Keys typed while the dialog is still setting itself up (slow under the sanitizers or on a
  # loaded machine) can be lost: when it stays open, select what the name field holds and type
  # the path again.
  for _ in 1 2 3; do
    xdotool key ctrl+a
    xdotool type --delay 5 "$2"
    xdotool key Return
    gone "$1" && return 0
  done
  fail "the dialog '$1' did not close"
}

main=$(window_titled "Zorvane 1.0.0") || fail "no main window"
sleep 0.3
# Places in the window, from its layout: the two "..." buttons, DoPick and SavePic.
click_for "キャラクター画像ファイルを開く" 324 16
answer_dialog "キャラクター画像ファイルを開く" "$work/chara.bmp"
click_for "背景画像ファイルを開く" 324 40
answer_dialog "背景画像ファイルを開く" "$work/back.bmp"
click_for "切り抜き画像：6×4" 160 68
result=$(window_titled "切り抜き画像：6×4") || fail "no result window after the run"
# Without a window manager new windows open at the top-left corner, over the main window.
xdotool windowmove --sync "$result" 500 300
click_for "抜き出した画像ファイルの保存" 288 68
answer_dialog "抜き出した画像ファイルの保存" "$work/result"

# The save runs once the dialog has closed; the file appears whole (it is renamed into place).
for _ in $(seq 100); do [ -f "$work/result.bmp" ] && break; sleep 0.1; done
[ -f "$work/result.bmp" ] || fail "result.bmp was not written"
pixels=$(convert "$work/result.bmp" -depth 8 txt:- | grep -v '^#' | awk '{print substr($3, 1, 7)}' | tr '\n' ' ')
expected=$(convert -size 6x4 xc:black -fill 'rgb(200,30,30)' -draw 'rectangle 1,1 2,2' \
             -depth 8 txt:- | grep -v '^#' | awk '{print substr($3, 1, 7)}' | tr '\n' ' ')
[ "$pixels" = "$expected" ] || fail "result.bmp holds $pixels, expected $expected"

"$closer" "$main"
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end after its main window closed"
status=0
wait "$program_pid" || status=$?
program_pid=
[ "$status" -eq 0 ] || fail "the program ended with status $status"
echo "OK: opened both inputs, ran, saved result.bmp with the figure on black, closed, status 0"
