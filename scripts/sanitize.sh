#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs it. Any sanitizer report fails the run (the sanitizers abort the process,
# so the test fails). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cxx=${SANITIZE_CXX:-}
if [ -z "$cxx" ]; then
  if command -v clang++ >/dev/null; then cxx=clang++; else cxx=g++; fi
fi
jobs=${JOBS:-$(nproc)}

cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVANE_SANITIZE=ON -DZORVANE_BUILD_TESTS=ON >/dev/null
cmake --build build-asan --parallel "$jobs"

# Leaks are checked (detect_leaks=1). The suppressions files name only reports from inside
# system libraries, each with its reason; our own code is never suppressed. abort_on_error
# makes a report a crash that ctest counts as a failure.
#
# intercept_tls_get_addr=0: up to LLVM 16 and GCC 13 the runtime's __tls_get_addr interceptor
# takes a dynamic TLS block whose address lies 16 bytes into a page for one carrying the header
# of glibc before 2.25, and records the two words in front of it as the block's start and size.
# glibc 2.36 has no such header, and a block of a loaded plugin (Qt's platform and image
# plugins) lands on that offset by chance; the leak check at exit then scans the made-up range
# and its tracer dies of a segmentation fault ("Tracer caught signal 11") after every test case
# passed. Our code has no dynamic TLS (it is linked into the programs, its TLS is static and
# still scanned), so the leak check of our code loses nothing.
export ASAN_OPTIONS="suppressions=$root/scripts/asan.supp:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 1200 "$@"
