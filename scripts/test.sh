#!/usr/bin/env bash
# The test command: installs what is missing, builds the server, its tests and fuzz targets in
# three build folders and checks them:
#
#   build-test   g++, RelWithDebInfo without debug information, unity build: the libraries, the
#                server and its tools at -O2 as they ship, the test programs' own files at -Og
#                (KORVALD_TEST_OPT_LEVEL); the whole suite, then the load benchmark once on tiny
#                sizes (bench/compare.sh --smoke)
#   build-clang  clang++ 14, AddressSanitizer + UndefinedBehaviorSanitizer at -O0, the libraries
#                and fuzz targets with the fuzzing instrumentation, unity build: every target of
#                the tree (the server, its tools, the tests, the fuzz targets and the benchmarks,
#                so that nothing that ships stops compiling unseen); the whole suite again, then
#                every fuzz target for FUZZ_SECONDS (default 20 s) on a copy of its seed corpus
#   build-tsan   g++, ThreadSanitizer at -O1 (the folder and configuration of scripts/tsan.sh):
#                every test that starts threads (thread_tests, the list KORVALD_THREAD_TESTS in
#                tests/CMakeLists.txt), run through ctest -L threads
#   and, only with KORVALD_TEST_TSAN=1, the whole of scripts/tsan.sh at the end.
#
# The work is ordered for a machine of few cores: while a suite runs, whose tests spend much of
# their time waiting, the next tree builds beside it at the lowest priority (nice), so that it only
# takes the time the tests leave. Every test runs once: a test that fails fails the command. A
# failed integration test prints what its server printed, sanitizer reports included. Each stage
# line gives the wall and CPU time so far. Exits non-zero when anything failed; the summary at the
# end names it. KORVALD_TEST_JOBS (default: the usable cores) sets the build and test parallelism.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
here=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=${KORVALD_TEST_JOBS:-$(nproc)}
export KORVALD_TEST_ROOT=${KORVALD_TEST_ROOT:-/mnt/korvald-tests}
mkdir -p "$KORVALD_TEST_ROOT" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Let ccache (when installed) share results between checkouts in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

status=0
summary=()
started=$(date +%s)
# CPU seconds (user + sys) of every finished child of this shell (its process's cutime and cstime).
ticks=$(getconf CLK_TCK)
cpu() {
  local line fields
  read -r line <"/proc/$$/stat"
  read -r -a fields <<<"${line##*) }"
  echo $(((fields[13] + fields[14]) / ticks))
}
# A stage line: the wall time since the start and the CPU time of every finished step so far.
stage() { echo "=== $* ($(($(date +%s) - started)) s, CPU $(cpu) s)"; }
fail() {
  status=1
  summary+=("$@")
}

# The trees: their folders and CMake arguments.
test_dir="$here/build-test"
test_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_DEBUG_LEVEL=0 -DKORVALD_UNITY=ON)
clang_dir="$here/build-clang"
clang_args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g" -DKORVALD_SANITIZE=ON
  -DKORVALD_FUZZ=ON -DKORVALD_BENCH=ON -DKORVALD_UNITY=ON)
tsan_dir="$here/build-tsan"
tsan_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
  -DKORVALD_TSAN=ON -DKORVALD_BENCH=ON -DKORVALD_UNITY=ON)

# Configures a folder: configure <folder> <compiler> <CMake arguments>.
configure() {
  local dir=$1 cxx=$2 cc=gcc
  shift 2
  [ "$cxx" = clang++-14 ] && cc=clang-14
  CC=$cc CXX=$cxx cmake -S "$here" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
}

# Builds targets of a configured folder: build <folder> [targets].
build() {
  local dir=$1
  shift
  ninja -C "$dir" -j "$((jobs + 1))" "$@"
}

# A build beside a suite: "beside <folder> [targets]" starts it in the background at the lowest
# priority, in a process group of its own, its output in <folder>.build.log, and leaves its
# process id (and group) in $beside_pid. "raise" gives it (the group as it is then, and what
# ninja starts from then on) the normal priority back once the suite is done; without the right
# to raise a priority it goes on at the lowest. "join <folder>" waits for it and gives its CPU
# time, or the end of its log when it failed.
beside_pid=
beside() {
  local dir=$1
  shift
  # The group's leader is a shell that notes the CPU time of the build as its log's last line.
  setsid bash -c '
    nice -n 19 ninja -C "$1" -j "$2" "${@:3}"
    rc=$?
    read -r line <"/proc/$$/stat"
    read -r -a fields <<<"${line##*) }"
    echo "CPU $(((fields[13] + fields[14]) / $(getconf CLK_TCK))) s"
    exit $rc' beside "$dir" "$((jobs + 1))" "$@" >"$dir.build.log" 2>&1 </dev/null &
  beside_pid=$!
}
raise() {
  [ -n "$beside_pid" ] && renice -n 0 -g "$beside_pid" >/dev/null 2>&1
  return 0
}
join() {
  local dir=$1 rc
  wait "$beside_pid"
  rc=$?
  beside_pid=
  if [ "$rc" -ne 0 ]; then
    tail -n 80 "$dir.build.log"
  else
    echo "$(basename "$dir") built: $(tail -n 1 "$dir.build.log")"
  fi
  return $rc
}
# A build still running when the command ends (a failure, a signal) ends with it.
trap '[ -n "$beside_pid" ] && kill -- "-$beside_pid" 2>/dev/null' EXIT

# Runs the whole suite of a built folder once (or the tests of the ctest options after it); the
# log keeps every test's output.
suite() {
  local dir=$1
  shift
  stage "test $dir $*"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1 |
    tee "$dir.ctest.log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    fail "$dir: tests failed:" "$(sed -n '/The following tests FAILED/,$p' "$dir.ctest.log")"
  fi
}

stage "configure"
test_ok=1 clang_ok=1 tsan_ok=1
configure "$test_dir" g++ "${test_args[@]}" || test_ok=0
# The other two trees are configured while the first one builds: a configuration mostly waits
# for the compiler checks it starts.
configure "$clang_dir" clang++-14 "${clang_args[@]}" &
clang_configure=$!
configure "$tsan_dir" g++ "${tsan_args[@]}" &
tsan_configure=$!

stage "build $test_dir"
if [ $test_ok = 1 ] && ! build "$test_dir" korvald_suite korvald-load; then
  test_ok=0
fi
[ $test_ok = 1 ] || fail "build-test: build FAILED"
wait "$clang_configure" || clang_ok=0
wait "$tsan_configure" || tsan_ok=0

# The sanitizer tree builds beside the first suite and the load smoke.
if [ $clang_ok = 1 ]; then
  stage "build $clang_dir (beside)"
  beside "$clang_dir"
fi
if [ $test_ok = 1 ]; then
  suite "$test_dir"
  stage "load smoke"
  KORVALD_BENCH_BUILD="$test_dir" bash bench/compare.sh --smoke || fail "load smoke: FAILED"
fi
if [ $clang_ok = 1 ]; then
  stage "build $clang_dir (the rest)"
  raise
  join "$clang_dir" || clang_ok=0
fi
[ $clang_ok = 1 ] || fail "build-clang: build FAILED"

# The thread tests' ThreadSanitizer tree builds beside the second suite and the fuzz smoke.
if [ $tsan_ok = 1 ]; then
  stage "build $tsan_dir thread_tests (beside)"
  beside "$tsan_dir" thread_tests
fi
if [ $clang_ok = 1 ]; then
  suite "$clang_dir"
  stage "fuzz smoke"
  bash scripts/fuzz-smoke.sh "$clang_dir" 2>&1 | tee "$clang_dir.fuzz.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    fail "fuzz smoke: FAILED" \
      "$(grep -E '^fuzz-smoke: .* (failed|was not built)|^==[0-9]+==ERROR|^SUMMARY' "$clang_dir.fuzz.log")"
  fi
fi
if [ $tsan_ok = 1 ]; then
  stage "build $tsan_dir thread_tests (the rest)"
  raise
  join "$tsan_dir" || tsan_ok=0
fi
if [ $tsan_ok = 1 ]; then
  suite "$tsan_dir" -L threads
else
  fail "build-tsan: build FAILED"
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
