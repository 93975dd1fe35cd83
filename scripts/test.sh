#!/usr/bin/env bash
# The test command: installs what is missing, builds the server and its tests twice (a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build, in separate build folders),
# runs the whole suite in both, then gives each fuzz target a short run when clang is present.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
here=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
export KORVALD_TEST_ROOT=${KORVALD_TEST_ROOT:-/mnt/korvald-tests}
mkdir -p "$KORVALD_TEST_ROOT" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Let ccache (when installed) share results between checkouts in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

suite() {
  local dir=$1
  shift
  echo "=== build $dir"
  cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
  ninja -C "$dir" || return 1
  echo "=== test $dir"
  # A test that fails is run once more; either way its first failure stays in the log and is
  # named again in the summary at the end, so a test that failed only once is not lost.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 \
    --repeat until-pass:2 2>&1 | tee "$dir.ctest.log"
  local rc=${PIPESTATUS[0]}
  local flaky
  flaky=$(grep -E "\*\*\*(Failed|Timeout|Exception)|Failed  |Timeout  " "$dir.ctest.log" | sort -u)
  if [ -n "$flaky" ]; then
    summary+=("$dir: tests that failed at least once:" "$flaky")
  fi
  return "$rc"
}

status=0
summary=()
suite "$here/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo || { status=1; summary+=("normal build: FAILED"); }
# The side-by-side load benchmark once on tiny sizes, korvald alone, on the normal build.
if [ $status -eq 0 ]; then
  echo "=== load smoke"
  KORVALD_BENCH_BUILD="$here/build-test" bash bench/compare.sh --smoke || {
    status=1
    summary+=("load smoke: FAILED")
  }
fi
suite "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
  -DKORVALD_SANITIZE=ON -DKORVALD_BENCH=OFF || {
  status=1
  summary+=("sanitizer build: FAILED")
}
if [ -f scripts/fuzz-smoke.sh ]; then
  bash scripts/fuzz-smoke.sh "$here/build-fuzz" 2>&1 | tee "$here/build-fuzz.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    status=1
    summary+=("fuzz smoke: FAILED" "$(grep -E '^fuzz-smoke: .* (failed|was not built)|^==[0-9]+==ERROR|^SUMMARY' "$here/build-fuzz.log")")
  fi
fi

echo "=== summary"
for line in "${summary[@]}"; do echo "$line"; done
if [ $status -ne 0 ]; then
  echo "test command: FAILED"
else
  echo "test command: all passed"
fi
exit $status
