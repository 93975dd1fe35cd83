#!/usr/bin/env bash
# The ThreadSanitizer run: builds the engine and TCP test programs with g++ and -fsanitize=thread
# in build-tsan/ (unity build) and runs the engine's stress tests and every TCP command test.
# Exits non-zero when the build fails, a test fails or ThreadSanitizer reports a race.
#
# Usage: scripts/tsan.sh   (KORVALD_TEST_JOBS: build parallelism, default the usable cores;
#                           KORVALD_TEST_ROOT: the tests' folders, default /mnt/korvald-tests)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
here=$(pwd)
dir="$here/build-tsan"
jobs=${KORVALD_TEST_JOBS:-$(nproc)}
export KORVALD_TEST_ROOT=${KORVALD_TEST_ROOT:-/mnt/korvald-tests}
mkdir -p "$KORVALD_TEST_ROOT" || exit 1
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_TSAN=ON \
  -DKORVALD_BENCH=OFF -DKORVALD_UNITY=ON >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log"
  exit 1
}
ninja -C "$dir" -j "$((jobs + 1))" engine_tests tcp_tests || exit 1
status=0
"$dir/tests/engine_tests" --gtest_filter='StressTest.*' || {
  echo "tsan: engine stress tests FAILED" >&2
  status=1
}
"$dir/tests/tcp_tests" || {
  echo "tsan: TCP tests FAILED" >&2
  status=1
}
exit $status
