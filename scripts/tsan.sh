#!/usr/bin/env bash
# The ThreadSanitizer run: builds the thread tests, the TCP test program, the server, its account
# tool and the load client with g++ and -fsanitize=thread in build-tsan/ (unity build), then
#   1. every test that starts threads (thread_tests, ctest -L threads; the test command runs
#      these on every run),
#   2. every TCP command test,
#   3. the server under load: a fresh korvald on free ports of 127.0.0.1, and the load client's
#      soak (bench/load/korvald_load.h, RunSoak) against it for KORVALD_TSAN_LOAD_SECONDS
#      (default 60): batch writers beside range, aggregate and last-value readers, a series
#      that drops its blocks by a life time meanwhile, and a base opened and given up again.
# Exits non-zero when the build fails, a test or the load fails, or ThreadSanitizer reports
# anything in a test program, the server or the load client.
#
# Usage: scripts/tsan.sh   (KORVALD_TEST_JOBS: build parallelism, default the usable cores;
#                           KORVALD_TEST_ROOT: the tests' folders, default /mnt/korvald-tests)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
here=$(pwd)
dir="$here/build-tsan"
jobs=${KORVALD_TEST_JOBS:-$(nproc)}
seconds=${KORVALD_TSAN_LOAD_SECONDS:-60}
export KORVALD_TEST_ROOT=${KORVALD_TEST_ROOT:-/mnt/korvald-tests}
mkdir -p "$KORVALD_TEST_ROOT" || exit 1
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The same configuration as the test command's build-tsan (scripts/test.sh).
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" -DKORVALD_TSAN=ON -DKORVALD_BENCH=ON \
  -DKORVALD_UNITY=ON >"$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log"
  exit 1
}
ninja -C "$dir" -j "$((jobs + 1))" thread_tests tcp_tests korvald korvald-adduser \
  korvald-load || exit 1
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -L threads || {
  echo "tsan: thread tests FAILED" >&2
  status=1
}
"$dir/tests/tcp_tests" || {
  echo "tsan: TCP tests FAILED" >&2
  status=1
}

# --- the server under load ------------------------------------------------------------------
work=$(mktemp -d "$KORVALD_TEST_ROOT/tsan-load-XXXXXX") || exit 1
server_pid=
finish() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM

py=/usr/bin/python3
[ -x "$py" ] || py=python3
free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The server's own reports do not end it: every one of them is in its log, and any fails the run.
server_tsan="${TSAN_OPTIONS}:halt_on_error=0"

load_run() {
  local main="$work/main" port password i
  mkdir -p "$main"
  port=$(free_port)
  cat >"$main/config.db.json" <<JSON
{"port": $port, "address": "127.0.0.1", "tryConnect": 3, "db_path": "data", "cpu": 0,
 "web_client_api": {"enable": false, "port": $(free_port), "address": "127.0.0.1",
                    "timeout": "1m"}}
JSON
  password=$(head -c 18 /dev/urandom | base64 | tr -d '\n/+=')
  KORVALD_ADDUSER_PASSWORD="$password" "$dir/src/tools/korvald-adduser" "$main" admin \
    </dev/null >"$work/adduser.log" 2>&1 || {
    cat "$work/adduser.log"
    echo "tsan: korvald-adduser failed" >&2
    return 1
  }
  (cd "$main" && TSAN_OPTIONS="$server_tsan" exec "$dir/src/korvald") >"$work/server.log" 2>&1 &
  server_pid=$!
  for i in $(seq 1 600); do
    kill -0 "$server_pid" 2>/dev/null || break
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    tail -n 40 "$work/server.log"
    echo "tsan: the server did not start" >&2
    return 1
  fi
  echo "tsan: the server under load for $seconds s"
  local rc=0
  KORVALD_LOAD_PASSWORD="$password" "$dir/bench/korvald-load" soak --port "$port" \
    --seconds "$seconds" --series 40 --rows 2000 --conns 3 --batch 200 --pipeline 2 \
    --read-limit 500 --life-time 5m || rc=1
  # A clean stop, in a bounded time, with status 0.
  kill -TERM "$server_pid"
  for i in $(seq 1 1200); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "tsan: the server did not stop within 120 s of SIGTERM" >&2
    rc=1
  else
    wait "$server_pid" || rc=1
    server_pid=
  fi
  cp "$work/server.log" "$dir.load-server.log"
  if grep -q 'ThreadSanitizer' "$work/server.log" || [ $rc -ne 0 ]; then
    grep -B2 -A60 'WARNING: ThreadSanitizer' "$work/server.log" | head -n 400
    tail -n 20 "$work/server.log"
    echo "tsan: the server under load FAILED (its log: $dir.load-server.log)" >&2
    return 1
  fi
  echo "tsan: the server under load: no report"
}
load_run || status=1
exit $status
