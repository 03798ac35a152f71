#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs them all at once, each for
# SECONDS (default 60). Fails when any target finds a crash, a leak, a timeout or a broken
# invariant; the input that shows it is kept in build-fuzz/findings/TARGET/. The corpus a run
# grows stays in build-fuzz/corpus/TARGET/ and seeds the next run; fuzz/seeds/TARGET/ (made by
# fuzz/make-seeds.sh), fuzz/corpus/TARGET/ (the minimised corpus of the long runs) and
# tests/data/fuzz/TARGET/ (every input that ever broke the target) are only read.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVANE_BUILD_FUZZ=ON -DZORVANE_SANITIZE=ON -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_UI=OFF \
  >/dev/null
cmake --build build-fuzz --parallel "${JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd build-fuzz/fuzz && find . -maxdepth 1 -name 'fuzz_*' -type f -executable \
    ! -name 'fuzz_make_seeds' -printf '%f\n' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t" build-fuzz/logs
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  [ -d "tests/data/fuzz/$t" ] && seeds+=("tests/data/fuzz/$t")
  # The intake target's leak check is off: LeakSanitizer's own tracer crashes at the end of a
  # long run while Qt's image-conversion threads are still parked (seen after 12 minutes). The
  # intake's leaks are checked by its replay and its tests in the sanitizer build and valgrind.
  leaks=1
  [ "$t" = fuzz_intake ] && leaks=0
  # A run of more than 10 s on one input, or more than 2 GB, counts as a finding.
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=$leaks" \
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" \
    "build-fuzz/corpus/$t" "${seeds[@]}" >"build-fuzz/logs/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
failures=0
printf '%-20s %12s %10s %8s %s\n' target executions exec/s cov result
for t in "${targets[@]}"; do
  status=0
  wait "${pids[$t]}" || status=$?
  log="build-fuzz/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status, see $log and build-fuzz/findings/$t/)"
    failed=1
    failures=$((failures + 1))
  fi
  printf '%-20s %12s %10s %8s %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$result"
done
echo "fuzz: $((${#targets[@]} - failures)) passed, $failures failed"
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    grep -q -E 'ERROR|invariant broken|SUMMARY' "build-fuzz/logs/$t.log" && \
      { echo "--- $t"; grep -E -A3 'ERROR|invariant broken|SUMMARY' "build-fuzz/logs/$t.log" | head -40; }
  done
  exit 1
fi
