# Sourced by the *-under-xvfb.sh tests. Makes a work folder ($work) and, at exit, stops the
# program under test ($program_pid, set by the test once it starts it) and the virtual X server,
# then removes the folder.
work=$(mktemp -d)
xvfb_pid= program_pid=
xvfb_session_cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap xvfb_session_cleanup EXIT

# Starts a virtual X server of the test's own and exports DISPLAY for it; ends the test with
# status 1 and the server's log when it does not start.
start_xvfb() {
  # -displayfd: the server picks a free display number and reports it.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
}
