#!/usr/bin/env bash
# The test command: installs what is missing, builds the server, its tests and fuzz targets in
# two build folders and checks them:
#
#   build-test   g++, RelWithDebInfo, unity build: the whole suite, then the load benchmark once
#                on tiny sizes (bench/compare.sh --smoke)
#   build-clang  clang++ 14, AddressSanitizer + UndefinedBehaviorSanitizer at -O0 with the
#                fuzzing instrumentation, unity build: the whole suite again, then every fuzz
#                target for FUZZ_SECONDS (default 20 s) on a copy of its seed corpus
#   build-tsan   only with KORVALD_TEST_TSAN=1: scripts/tsan.sh (g++, ThreadSanitizer, the
#                engine's stress tests and the TCP command tests; README.md, "Tests")
#
# Neither tree builds the benchmark programs (a tree configured by hand builds them by default).
# Every test runs once: a test that fails fails the command. A failed integration test prints
# what its server printed, sanitizer reports included. Exits non-zero when anything failed; the
# summary at the end names it. KORVALD_TEST_JOBS (default: the usable cores) sets the build and
# test parallelism.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
here=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=${KORVALD_TEST_JOBS:-$(nproc)}
export KORVALD_TEST_ROOT=${KORVALD_TEST_ROOT:-/mnt/korvald-tests}
mkdir -p "$KORVALD_TEST_ROOT" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Let ccache (when installed) share results between checkouts in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

status=0
summary=()
started=$(date +%s)
stage() { echo "=== $* ($(($(date +%s) - started)) s)"; }
fail() {
  status=1
  summary+=("$@")
}

# Configures and builds a folder: build <folder> <CMake arguments> [-- targets].
build() {
  local dir=$1 args=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    args+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  targets=("$@")
  stage "build $dir"
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
  ninja -C "$dir" -j "$((jobs + 1))" "${targets[@]}"
}

# Runs the whole suite of a built folder once; the log keeps every test's output.
suite() {
  local dir=$1
  stage "test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$dir.ctest.log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    fail "$dir: tests failed:" "$(sed -n '/The following tests FAILED/,$p' "$dir.ctest.log")"
  fi
}

if build "$here/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_UNITY=ON \
  -- korvald_suite korvald-load; then
  suite "$here/build-test"
  stage "load smoke"
  KORVALD_BENCH_BUILD="$here/build-test" bash bench/compare.sh --smoke || fail "load smoke: FAILED"
else
  fail "build-test: build FAILED"
fi

if CC=clang-14 CXX=clang++-14 build "$here/build-clang" -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g" -DKORVALD_SANITIZE=ON -DKORVALD_FUZZ=ON -DKORVALD_BENCH=OFF \
  -DKORVALD_UNITY=ON; then
  suite "$here/build-clang"
  stage "fuzz smoke"
  bash scripts/fuzz-smoke.sh "$here/build-clang" 2>&1 | tee "$here/build-clang.fuzz.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    fail "fuzz smoke: FAILED" \
      "$(grep -E '^fuzz-smoke: .* (failed|was not built)|^==[0-9]+==ERROR|^SUMMARY' "$here/build-clang.fuzz.log")"
  fi
else
  fail "build-clang: build FAILED"
fi

if [ "${KORVALD_TEST_TSAN:-0}" = 1 ]; then
  stage "tsan"
  KORVALD_TEST_JOBS=$jobs bash scripts/tsan.sh || fail "tsan: FAILED"
fi

stage "summary"
for line in "${summary[@]}"; do echo "$line"; done
if [ $status -ne 0 ]; then
  echo "test command: FAILED"
else
  echo "test command: all passed"
fi
exit $status
