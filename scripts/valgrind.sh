#!/usr/bin/env bash
# Runs the engine and intake test programs, and the fuzz replays of their seeds and regression
# inputs, under valgrind's memcheck. Any error (invalid access, use of uninitialised memory,
# a definite leak) fails the run. Uses the test programs of build/ (built by scripts/test.sh,
# or here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
if [ ! -d "$build/tests" ]; then
  bash scripts/build.sh -DZORVANE_BUILD_TESTS=ON
fi

vg=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
    --track-origins=yes --suppressions="$root/scripts/valgrind.supp" --quiet)
export QT_QPA_PLATFORM=offscreen

programs=()
for dir in engine files; do
  [ -d "$build/tests/$dir" ] || continue
  while IFS= read -r p; do programs+=("$p"); done < <(find "$build/tests/$dir" -maxdepth 1 -type f \
    -executable -name '*_tests' | sort)
done

# Tests whose child process takes another identity or a file-size limit are left to the other
# builds: under valgrind the child's tool cannot write its log as user nobody, and the limit is
# not applied to the program it runs.
skip="IntakeTest.UnreadableFileIsRefused:SaveTest.ReadOnlyFolderLeavesTheOldFile"
skip+=":SaveTest.ReadOnlyFileIsNotReplaced:SaveTest.FullDiskLeavesTheOldFile"
# The same for the child that hides /proc in a mount namespace of its own: memcheck does not
# know mount's optional arguments and the namespace is not set up under it.
skip+=":SaveTest.WithoutProcANamedTemporaryFileDoesTheSame"
# The same for the format tests' children with an address-space or file-size limit.
skip+=":HostileInput.AShortFileClaimingAHugePictureIsRefusedWithoutItsMemory"
skip+=":CliFormats.AFullDiskLeavesNothingBehindInEveryFormat"
# Qt compiles regular expressions (the MIME database's patterns) to machine code with PCRE2's
# JIT, which memcheck cannot follow and reports as uninitialised jumps in unnamed code; the
# interpreter does the same matching in code memcheck can check.
export QT_ENABLE_REGEXP_JIT=0

jobs=${JOBS:-$(nproc)}
logdir="$build/valgrind"
mkdir -p "$logdir"
rm -f "$logdir"/*.log
run() {  # name, command...
  local name=$1; shift
  if "${vg[@]}" --log-file="$logdir/$name.%p.log" "$@" >"$logdir/$name.out" 2>&1; then
    echo "valgrind ok: $name"
  else
    echo "valgrind FAILED: $name" >&2
    cat "$logdir/$name.out" "$logdir/$name".*.log >&2 || true
    return 1
  fi
}
pids=()
names=()
for p in "${programs[@]}"; do
  run "$(basename "$p")" "$p" --gtest_filter="-$skip" &
  pids+=($!); names+=("$(basename "$p")")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
done
for t in "$build"/tests/stress/replay_*; do
  [ -x "$t" ] || continue
  target=${t##*/replay_}
  inputs=("fuzz/seeds/$target")
  [ -d "fuzz/corpus/$target" ] && inputs+=("fuzz/corpus/$target")
  [ -d "tests/data/fuzz/$target" ] && inputs+=("tests/data/fuzz/$target")
  run "replay_$target" "$t" "${inputs[@]}" &
  pids+=($!); names+=("replay_$target")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
done
[ ${#pids[@]} -gt 0 ] || { echo "no test programs found under $build/tests" >&2; exit 1; }
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
echo "valgrind: ${#pids[@]} programs, $([ $failed -eq 0 ] && echo 'no errors' || echo 'ERRORS')"
exit $failed
