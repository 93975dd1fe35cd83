#!/usr/bin/env bash
# Side-by-side benchmark: korvald and three other servers on the same machine, on the same rows,
# each fed through its fastest documented interfaces beside the ones compared before (see
# docs/benchmarks.md for the figures and how to read them).
#
#   bench/compare.sh [--runs N] [--shapes "TxR ..."] [--conns C] [--no-peers] [--record] [--keep]
#       every shape (T tags of R rows; default "100x20000 10000x200 100000x20") N times (default
#       3) for korvald and, unless --no-peers, for ClickHouse, VictoriaMetrics and InfluxDB; then
#       one table per shape of min / median / max over the runs. --record puts the tables at
#       the head of the runs in docs/benchmarks.md.
#   bench/compare.sh --smoke
#       korvald only, tiny sizes, one run, every phase and check; exit status 0 when all passed
#
# Every server runs alone on 127.0.0.1 only, on free ports, with its own configuration and data
# folder in a fresh folder under $KORVALD_BENCH_ROOT (default /mnt/korvald-bench); the folder is
# removed at the end unless --keep is given. Every process the script starts is stopped by its
# process id when it ends, however it ends. Missing Debian packages of the other servers are
# installed with apt-get (not in --smoke). The build is $KORVALD_BENCH_BUILD (default
# build-bench/ beside this checkout, configured as Release when it has no build files); the
# tables state the build type it was configured with.
#
# Every timed request is sent and timed by the load client (bench/load/), so that no client
# program's start-up lies inside a figure. The phases, per shape, run and system (each peer's
# interfaces are listed in docs/benchmarks.md):
#   create          the tags: korvald's series (code 8, pipelined over C connections); the
#                   peers' table or database, or nothing where series are made by the ingest
#   ingest acked    every row written over C parallel streams, until the last acknowledgement
#   ingest counted  from the same start until a count query sees every row, polled
#   stored          from nothing to every row in the files: the peers' create and ingest
#                   counted; korvald's base and series creation, its acknowledged ingest (rows in
#                   memory) and the close that writes them back to the base's files
# Each row of the tables says where the rows are when its phase is timed as done.
#   read all        every row read back, checked row by row
#   max all, last   the maximum and the last value of every tag, checked tag by tag
# korvald's per-tag requests are pipelined on each connection; each of its read phases runs
# first so (the compared figure), then again one request at a time and again pipelined. For
# korvald alone besides: single-row add latency beside the loopback round trip of the same
# request (first shape), the close of the base after the run, and on the shape with the most
# tags, on a fresh server, resident memory per open tag and the open and close of the base.
# The physical references (memcpy, the disk's sequential write with fdatasync, the loopback's
# bytes per second) are measured before each shape's run, and each figure that moves rows is
# set against its reference of the same run.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
shapes="100x20000 10000x200 100000x20"
conns=4
runs=3
smoke=0
peers=1
keep=0
record=0
add_samples=10000
read_limit=10000
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --shapes) shapes=$2; shift ;;
    --conns) conns=$2; shift ;;
    --runs) runs=$2; shift ;;
    --no-peers) peers=0 ;;
    --record) record=1 ;;
    --keep) keep=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$smoke" = 1 ]; then
  # A read limit below the row count, so that continued reads are checked too.
  shapes="4x600 30x20" conns=2 peers=0 add_samples=50 read_limit=250 record=0 runs=1
fi
for shape in $shapes; do
  [[ "$shape" =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || { echo "bad shape $shape (TAGSxROWS)" >&2; exit 2; }
done
[[ "$runs" =~ ^[1-9][0-9]?$ ]] || { echo "--runs takes 1 to 99" >&2; exit 2; }
[[ "$conns" =~ ^[1-9][0-9]?$ ]] || { echo "--conns takes 1 to 99" >&2; exit 2; }

root=${KORVALD_BENCH_ROOT:-/mnt/korvald-bench}
case "$(printf '%s' "$root" | cut -d/ -f2)" in
  dev | cdrom | etc | lib* | lost+found | opt | proc | root | sbin | srv | sys | tmp | usr | var)
    echo "KORVALD_BENCH_ROOT=$root lies under a reserved top folder; choose another" >&2
    exit 2 ;;
esac
mkdir -p "$root"
work=$(mktemp -d "$root/run-XXXXXX")

pids=()
stop_all() {
  local pid i
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
forget() {  # drops a process id that has ended from the list
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
finish() {
  stop_all
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap finish EXIT
trap 'exit 1' INT TERM

say() { printf '%s\n' "$*" >&2; }
# The system's Python: a version manager's shim in front of it may take a second to start.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {  # port, pid: waits until the port accepts while the process lives
  local i
  for i in $(seq 1 300); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
urlenc() {  # key value ...: a query string
  "$py" -c 'import sys, urllib.parse as u; a = sys.argv[1:]; print(u.urlencode(list(zip(a[::2], a[1::2])), quote_via=u.quote))' "$@"
}
value_of() { awk -v k="$1" '$1 == k { print $2 }'; }  # the value of one "key value" line
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
# The 1-minute load average, sampled before each system's run of a shape.
loads=()
sample_load() { loads+=("$(cut -d' ' -f1 /proc/loadavg)"); }

# The figures of the run. A row of a shape's table is "phase|system|interface"; each run of it
# keeps its seconds and, where it moves rows, the bytes it moved.
declare -A secs_of bytes_of rows_of
note() {  # shape, row, seconds [bytes]
  [[ $'\n'"${rows_of[$1]:-}" == *$'\n'"$2"$'\n'* ]] || rows_of[$1]+="$2"$'\n'
  secs_of["$1|$2|$run"]=$3
  [ -z "${4:-}" ] || bytes_of["$1|$2|$run"]=$4
}
# korvald's other figures and the references: key -> value, per shape and run.
declare -A extra
put() { extra["$1|$2|$run"]=$3; }  # shape, key, value

# --- build --------------------------------------------------------------------------------
build=${KORVALD_BENCH_BUILD:-$here/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALD_UNITY=ON \
    -DKORVALD_TESTS=OFF >/dev/null
fi
ninja -C "$build" ${KORVALD_BENCH_JOBS:+-j "$KORVALD_BENCH_JOBS"} korvald-load korvald \
  korvald-adduser >/dev/null
load="$build/bench/korvald-load"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler="$(basename "$compiler") $("$compiler" -dumpversion 2>/dev/null || true)"
commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -z "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  commit="$commit with uncommitted changes"

# --- korvald ------------------------------------------------------------------------------
# Starts korvald in $work/$1 (made and given an account on first use; the password is kept in
# $work/$1.password) and leaves its process id in $server_pid and its port in $server_port.
start_korvald() {
  local main="$work/$1"
  if [ ! -d "$main" ]; then
    mkdir -p "$main"
    cat >"$main/config.db.json" <<JSON
{"port": $(free_port), "address": "127.0.0.1", "tryConnect": 3, "db_path": "data", "cpu": 0,
 "web_client_api": {"enable": false, "port": $(free_port), "address": "127.0.0.1",
                    "timeout": "1m"}}
JSON
    head -c 18 /dev/urandom | base64 | tr -d '\n/+=' >"$main.password"
    KORVALD_ADDUSER_PASSWORD="$(cat "$main.password")" "$build/src/tools/korvald-adduser" \
      "$main" admin </dev/null >/dev/null
  fi
  server_port=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' \
    "$main/config.db.json")
  (cd "$main" && exec "$build/src/korvald") >>"$main/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  if ! wait_port "$server_port" "$server_pid"; then
    say "korvald did not start; its output:"; tail -20 "$main/server.log" >&2
    return 1
  fi
}
stop_korvald() {  # the korvald of start_korvald
  kill -TERM "$server_pid"
  wait "$server_pid" || { say "korvald ended with status $?"; return 1; }
  forget "$server_pid"
}
# The load client against the running korvald of $1, "key value" lines to $work/$1.$2.
load_korvald() {  # name, sub-command, options...
  local name=$1 cmd=$2
  shift 2
  if ! KORVALD_LOAD_PASSWORD="$(cat "$work/$name.password")" "$load" "$cmd" \
    --port "$server_port" "$@" >"$work/$name.$cmd"; then
    say "the korvald load ($cmd) failed"; tail -5 "$work/$name/server.log" >&2
    return 1
  fi
}


# One shape of one run: a fresh server, the load, the server stopped; on the shape with the most
# tags, then a fresh server on the same folder for the open, memory and close figures.
run_korvald() {  # shape, tags, rows, add samples
  local shape=$1 t=$2 r=$3 name="korvald-$1" k
  sample_load
  start_korvald "$name" || return 1
  say "korvald ($t tags x $r rows, $conns connections, run $run) ..."
  load_korvald "$name" run --series "$t" --rows "$r" --conns "$conns" \
    --read-limit "$read_limit" --add-samples "$4" || return 1
  stop_korvald || return 1
  v() { value_of "$1" <"$work/$name.run"; }
  local pipe="$conns connections, each pipelined"
  note "$shape" "create|korvald|series create (code 8), $pipe" "$(v series_create_s)"
  note "$shape" "ingest_ack|korvald|batch writes (code 32, 1000 rows), $conns connections" \
    "$(v ingest_ack_s)" "$(v ingest_bytes)"
  note "$shape" "ingest_counted|korvald|row counts (code 21), pipelined" "$(v ingest_counted_s)"
  note "$shape" "stored|korvald|base, series, rows acknowledged, then the close that writes them back" \
    "$(add "$(add "$(v base_create_s)" "$(v series_create_s)")" "$(add "$(v ingest_ack_s)" "$(v writeback_s)")")"
  note "$shape" "read|korvald|range reads (codes 25, 24), $pipe" "$(v read_s)" "$(v read_bytes)"
  note "$shape" "max|korvald|aggregate (code 31), $pipe" "$(v max_s)"
  note "$shape" "last|korvald|last value (code 33), $pipe" "$(v last_s)"
  for k in base_create_s writeback_s reopen_s close_s add_p50_us add_p99_us loopback_p50_us loopback_p99_us \
    {read,max,last}_{again_s,again_one_at_a_time_s}; do
    put "$shape" "${k%_s}" "$(v "$k")"
  done
  if [ "$t" = "$most_tags" ]; then
    start_korvald "$name" || return 1
    say "korvald: open and close of a base of $t tags ..."
    load_korvald "$name" openclose --series "$t" --rows "$r" --server-pid "$server_pid" ||
      return 1
    stop_korvald || return 1
    for k in rss_before_bytes rss_open_bytes rss_per_series_bytes open_s last_after_open_s \
      close_s; do
      put memory "$k" "$(value_of "$k" <"$work/$name.openclose")"
    done
  fi
  if [ "$smoke" = 1 ]; then
    cat "$work/$name.run"
    [ "$t" != "$most_tags" ] || cat "$work/$name.openclose"
  fi
  rm -rf "${work:?}/$name" "$work/$name.password"
}

# --- the other servers ---------------------------------------------------------------------
install_peers() {
  local missing=()
  command -v clickhouse-server >/dev/null || missing+=(clickhouse-server)
  command -v victoria-metrics >/dev/null || missing+=(victoria-metrics)
  command -v influxd >/dev/null || missing+=(influxdb)
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]} ..."
  apt-get update -qq
  # The packages' own service start is refused by policy-rc.d where the machine has one; the
  # servers are started here, each with its own configuration.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
peer_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed 's/[+~].*//'; }

# Checks a peer's value per tag (maximum or last) against the known ones (a peer may keep fewer
# digits than it was given: 1e-9 relative); the reply may come in several files.
check_values() {  # format (tsv, vm, influx), known values file, reply file...
  "$py" - "$@" <<'PY'
import json, sys
fmt, known_path, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
known = {int(a): float(b) for a, b in (l.split() for l in open(known_path))}
got = {}
for path in paths:
    if fmt == "tsv":
        got.update({int(a): float(b) for a, b in (l.split("\t") for l in open(path))})
    elif fmt == "vm":
        got.update({int(r["metric"]["series"]): float(r["value"][1])
                    for r in json.load(open(path))["data"]["result"]})
    else:
        got.update({int(s["tags"]["series"]): float(s["values"][0][1])
                    for s in json.load(open(path))["results"][0].get("series", [])})
bad = [s for s in known if s not in got or abs(got[s] - known[s]) > 1e-9 * max(1, abs(known[s]))]
if len(got) != len(known) or bad:
    print(f"{len(got)} values for {len(known)} tags; wrong or missing for {len(bad)}, first {bad[:3]}")
    sys.exit(1)
PY
}
timed() { value_of "$1" <"$2"; }  # key of the load client's output file

# One timed request (or $conns at once with --parts), its figures noted as row $3 of phase $2;
# the reply is kept in $out (split: $out-<k>) for its check. Arguments after the row go to the
# load client's http command.
out=""
peer_call() {  # shape, phase, row, http options...
  local shape=$1 phase=$2 row=$3 f="$work/call"
  shift 3
  "$load" http "$@" --out "$out" >"$f" || { say "$row: the request failed"; return 1; }
  note "$shape" "$phase|$row" "$(timed http_s "$f")" "$(timed http_bytes "$f")"
}
split=()  # set per shape: the options of a request split over $conns parallel ones

start_clickhouse() {  # folder: leaves the HTTP port in $ch_port
  local d=$1 pid i
  rm -rf "$d"
  mkdir -p "$d"/{data,tmp,user_files,log}
  ch_port=$(free_port)
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$(free_port)</tcp_port>
  <http_port>$ch_port</http_port>
  <interserver_http_port>$(free_port)</interserver_http_port>
  <path>$d/data/</path>
  <tmp_path>$d/tmp/</tmp_path>
  <user_files_path>$d/user_files/</user_files_path>
  <users_config>$d/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mark_cache_size>1073741824</mark_cache_size>
</yandex>
XML
  cat >"$d/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
XML
  (cd "$d" && exec clickhouse-server --config-file="$d/config.xml") >"$d/log/console.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$ch_port" "$pid" || { say "clickhouse did not start"; tail -5 "$d/log/console.log" "$d/log/error.log" >&2; return 1; }
  for i in $(seq 1 100); do
    [ "$(curl -s --fail "http://127.0.0.1:$ch_port/" --data-binary "SELECT 1" 2>/dev/null)" = 1 ] && return 0
    sleep 0.1
  done
  say "clickhouse does not answer"
  return 1
}
run_clickhouse() {  # shape, tags, rows
  local shape=$1 tags=$2 total=$(($2 * $3)) d="$work/clickhouse" http form table last=""
  say "clickhouse (run $run) ..."
  # A fresh server for each form of the ingest, so that no form runs beside the merges of the
  # one before; the last one is read.
  for form in TabSeparated:tsv RowBinary:rowbinary Native:native; do
    stop_all
    start_clickhouse "$d" || return 1
    http=$ch_port
    table="default.rows_${form#*:}"
    out="$d.create"
    peer_call "$shape" create "ClickHouse|$table: CREATE TABLE (no per-series creation)" \
      --port "$http" --path / --data "CREATE TABLE $table (series UInt32, time Int64, value Float64, quality UInt32) ENGINE = MergeTree() ORDER BY (series, time)" ||
      return 1
    "$load" post --port "$http" --dir "$work/${form#*:}" \
      --path "/?$(urlenc query "INSERT INTO $table FORMAT ${form%:*}")" \
      --count-path "/?$(urlenc query "SELECT count() = $total FROM $table")" --count-expect 1 \
      >"$d.ingest" || { say "a clickhouse insert (${form%:*}) failed"; return 1; }
    note "$shape" "ingest_ack|ClickHouse|${form%:*} over HTTP, $conns posts" \
      "$(timed post_s "$d.ingest")" "$(timed post_bytes "$d.ingest")"
    note "$shape" "ingest_counted|ClickHouse|${form%:*}, then SELECT count()" \
      "$(timed counted_s "$d.ingest")"
    note "$shape" "stored|ClickHouse|CREATE TABLE, ${form%:*}, counted" \
      "$(add "$(timed http_s "$work/call")" "$(timed counted_s "$d.ingest")")"
    last=$table
  done
  out=""
  local cols="SELECT series, time, value, quality FROM $last" where="WHERE series BETWEEN {lo} AND {hi}"
  for form in "TSV:tsv:one" "TSV:tsv:split" "RowBinary:rowbinary:split" "Native:native:split"; do
    IFS=: read -r name fmt how <<<"$form"
    out="$d/all.$fmt"
    if [ "$how" = one ]; then
      peer_call "$shape" read "ClickHouse|SELECT * $name, one request" --port "$http" --path / \
        --data "$cols FORMAT TabSeparated" || return 1
    else
      peer_call "$shape" read "ClickHouse|SELECT * $name, $conns requests by series range" \
        --port "$http" --path / --data "$cols $where FORMAT ${name/TSV/TabSeparated}" \
        "${split[@]}" || return 1
    fi
    "$load" check --format "$fmt" --series "$tags" --rows "$3" --files "$(ls "$out"*)" >/dev/null ||
      { say "clickhouse's rows ($name) are wrong"; return 1; }
    rm -f "$out"*
  done
  local q
  for q in "max:max(value):maxima" "last:argMax(value, time):last"; do
    IFS=: read -r phase agg known <<<"$q"
    out="$d/$phase.tsv"
    peer_call "$shape" "$phase" "ClickHouse|$agg GROUP BY series, one request" --port "$http" \
      --path / --data "SELECT series, $agg FROM $last GROUP BY series FORMAT TabSeparated" ||
      return 1
    check_values tsv "$work/$known" "$out" || { say "clickhouse's $phase values are wrong"; return 1; }
    peer_call "$shape" "$phase" "ClickHouse|$agg GROUP BY series, $conns requests by series range" \
      --port "$http" --path / \
      --data "SELECT series, $agg FROM $last $where GROUP BY series FORMAT TabSeparated" \
      "${split[@]}" || return 1
    check_values tsv "$work/$known" "$out"-* || { say "clickhouse's $phase values are wrong"; return 1; }
    rm -f "$out"*
  done
}

start_victoria() {  # folder: leaves the port in $vm_port
  local d=$1 pid
  rm -rf "$d"
  mkdir -p "$d/data"
  vm_port=$(free_port)
  # Rows in the past are silently dropped outside the retention period.
  victoria-metrics -storageDataPath="$d/data" -httpListenAddr="127.0.0.1:$vm_port" \
    -retentionPeriod=100y -search.disableCache -loggerLevel=ERROR >"$d/console.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$vm_port" "$pid" || { say "victoria-metrics did not start"; tail -5 "$d/console.log" >&2; return 1; }
}
run_victoria() {  # shape, tags, rows
  local shape=$1 tags=$2 total=$(($2 * $3)) d="$work/victoria" form path name q
  local t_first=1704067200 t_last=$((1704067200 + $3 - 1)) window=$(($3 + 10))
  say "victoria-metrics (run $run) ..."
  note "$shape" "create|VictoriaMetrics|none: the ingest makes the series" 0
  # A fresh server for each form of the ingest; the first one is read, and its native export is
  # what the native import is given.
  for form in "influx:/write:Influx lines" "vmjson:/api/v1/import:JSON lines" \
    "csv:/api/v1/import/csv?$(urlenc format 1:label:series,2:time:unix_ms,3:metric:m_value):CSV" \
    "vmnative:/api/v1/import/native:native (its own export)"; do
    IFS=: read -r dir path name <<<"$form"  # the query string's colons are escaped
    start_victoria "$d" || return 1
    # Acknowledged rows wait in memory for a few seconds before a query sees them; the flush
    # makes them visible at once.
    "$load" post --port "$vm_port" --path "$path" --dir "$work/$dir" \
      --flush-path /internal/force_flush --count-path "/api/v1/query?$(urlenc query "sum(count_over_time(m_value[${window}s]))" time "$((t_last + 1))")" \
      --count-expect "\"$total\"]" >"$d.ingest" ||
      { say "a victoria-metrics import ($name) failed"; return 1; }
    note "$shape" "ingest_ack|VictoriaMetrics|$name over HTTP, $conns posts" \
      "$(timed post_s "$d.ingest")" "$(timed post_bytes "$d.ingest")"
    note "$shape" "ingest_counted|VictoriaMetrics|$name, then force_flush and count_over_time" \
      "$(timed counted_s "$d.ingest")"
    note "$shape" "stored|VictoriaMetrics|$name, counted" "$(timed counted_s "$d.ingest")"
    if [ "$dir" = influx ]; then
      local range="match[]=m_value&start=%7Bfirst_s%7D&end=%7Blast_s%7D"
      out="$d.all"
      peer_call "$shape" read "VictoriaMetrics|export JSON lines, one request" --port "$vm_port" \
        --path "/api/v1/export?$(urlenc 'match[]' m_value start "$t_first" end "$((t_last + 1))")" || return 1
      "$load" check --format vmjson --series "$tags" --rows "$3" --files "$out" >/dev/null ||
        { say "victoria-metrics' export is wrong"; return 1; }
      peer_call "$shape" read "VictoriaMetrics|export JSON lines, $conns requests by time range" \
        --port "$vm_port" --path "/api/v1/export?$range" "${split[@]}" || return 1
      "$load" check --format vmjson --series "$tags" --rows "$3" --files "$(ls "$out"-*)" \
        >/dev/null || { say "victoria-metrics' split export is wrong"; return 1; }
      rm -f "$out"*
      # Checked by the native import below, which must count every row.
      rm -rf "$work/vmnative"
      mkdir -p "$work/vmnative"
      out="$work/vmnative/part"
      peer_call "$shape" read \
        "VictoriaMetrics|export native, $conns requests by time range (checked by its import)" \
        --port "$vm_port" --path "/api/v1/export/native?$range" "${split[@]}" || return 1
      for q in "max:max_over_time:maxima" "last:last_over_time:last"; do
        IFS=: read -r phase fn known <<<"$q"
        out="$d.$phase"
        peer_call "$shape" "$phase" "VictoriaMetrics|$fn(m_value[the window]), one request" \
          --port "$vm_port" \
          --path "/api/v1/query?$(urlenc query "$fn(m_value[${window}s])" time "$((t_last + 1))")" ||
          return 1
        check_values vm "$work/$known" "$out" || { say "victoria-metrics' $phase values are wrong"; return 1; }
      done
    fi
    stop_all
  done
  rm -rf "$work/vmnative"
}

run_influx() {  # shape, tags, rows
  local shape=$1 total=$(($2 * $3)) d="$work/influx-server" port pid q
  rm -rf "$d"
  mkdir -p "$d"
  port=$(free_port)
  cat >"$d/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$(free_port)"
[meta]
  dir = "$d/meta"
[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false
  cache-max-memory-size = "4g"
  max-series-per-database = 0
  max-values-per-tag = 0
[coordinator]
  max-select-point = 0
  max-select-series = 0
[http]
  bind-address = "127.0.0.1:$port"
  log-enabled = false
  max-row-limit = 0
  max-body-size = 0
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
CONF
  influxd -config "$d/influxdb.conf" >"$d/console.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid" || { say "influxd did not start"; tail -5 "$d/console.log" >&2; return 1; }
  say "influxdb (run $run) ..."
  out="$d/create"
  peer_call "$shape" create "InfluxDB|CREATE DATABASE (the ingest makes the series)" \
    --port "$port" --path "/query?$(urlenc q "CREATE DATABASE bench")" --data " " || return 1
  "$load" post --port "$port" --path "/write?db=bench" --dir "$work/influx" \
    --count-path "/query?$(urlenc db bench q "SELECT count(value) FROM m")" \
    --count-expect ",$total]]" >"$d/ingest" || { say "an influxdb post failed"; return 1; }
  note "$shape" "ingest_ack|InfluxDB|Influx lines over HTTP, $conns streams of 10 000-line posts" \
    "$(timed post_s "$d/ingest")" "$(timed post_bytes "$d/ingest")"
  note "$shape" "ingest_counted|InfluxDB|Influx lines, then SELECT count" "$(timed counted_s "$d/ingest")"
  note "$shape" "stored|InfluxDB|CREATE DATABASE, Influx lines, counted" \
    "$(add "$(timed http_s "$work/call")" "$(timed counted_s "$d/ingest")")"
  out="$d/all"
  peer_call "$shape" read "InfluxDB|chunked SELECT, one request" --port "$port" \
    --path "/query?$(urlenc db bench chunked true chunk_size 10000 q "SELECT value FROM m")" || return 1
  "$load" check --format influx --series "$2" --rows "$3" --files "$out" >/dev/null ||
    { say "influxdb's rows are wrong"; return 1; }
  peer_call "$shape" read "InfluxDB|chunked SELECT, $conns requests by time range" --port "$port" \
    --path "/query?$(urlenc db bench chunked true chunk_size 10000 q "SELECT value FROM m WHERE time >= {first_s}s AND time <= {last_s}s")" \
    "${split[@]}" || return 1
  "$load" check --format influx --series "$2" --rows "$3" --files "$(ls "$out"-*)" >/dev/null ||
    { say "influxdb's split rows are wrong"; return 1; }
  rm -f "$out"*
  for q in "max:max(value):maxima" "last:last(value):last"; do
    IFS=: read -r phase fn known <<<"$q"
    out="$d/$phase"
    peer_call "$shape" "$phase" "InfluxDB|SELECT $fn GROUP BY series, one request" --port "$port" \
      --path "/query?$(urlenc db bench q "SELECT $fn FROM m GROUP BY \"series\"")" || return 1
    check_values influx "$work/$known" "$out" || { say "influxdb's $phase values are wrong"; return 1; }
  done
}

# --- the run -------------------------------------------------------------------------------
declare -A ran  # system -> 1 when it passed at least one shape's run
most_tags=0 most_shape=""
for shape in $shapes; do
  if [ "${shape%x*}" -gt "$most_tags" ]; then most_tags=${shape%x*} most_shape=$shape; fi
done
first_shape=${shapes%% *}
[ "$peers" = 1 ] && install_peers

for shape in $shapes; do
  t=${shape%x*} r=${shape#*x}
  samples=0
  [ "$shape" = "$first_shape" ] && samples=$add_samples
  split=(--parts "$conns" --series "$t" --rows "$r")
  if [ "$peers" = 1 ]; then
    say "writing the rows of $shape for the other servers ..."
    for f in tsv:1 rowbinary:1 native:1048576 influx:10000 vmjson:100000 csv:1; do
      rm -rf "${work:?}/${f%:*}"
      "$load" gen --format "${f%:*}" --dir "$work/${f%:*}" --series "$t" --rows "$r" \
        --conns "$conns" --chunk "${f#*:}"
    done
    "$load" maxima --series "$t" --rows "$r" >"$work/maxima"
    "$load" last --series "$t" --rows "$r" >"$work/last"
  fi
  for run in $(seq 1 "$runs"); do
    if [ "$smoke" = 0 ]; then
      say "physical references ($shape, run $run) ..."
      put "$shape" memcpy "$("$load" memcpy | value_of memcpy_bytes_per_s)"
      put "$shape" disk "$("$load" disk --dir "$work" --mib 256 | value_of disk_sync_write_bytes_per_s)"
      put "$shape" loopback "$("$load" loopback --mib 1024 | value_of loopback_bytes_per_s)"
    fi
    run_korvald "$shape" "$t" "$r" "$samples" || { say "korvald failed on $shape"; exit 1; }
    [ "$peers" = 1 ] || continue
    # Each server runs alone: the one before it is stopped first.
    for peer in clickhouse victoria influx; do
      sample_load
      if "run_$peer" "$shape" "$t" "$r"; then ran[$peer]=1; else say "$peer left out of $shape (run $run)"; fi
      stop_all
      rm -rf "${work:?}/clickhouse" "${work:?}/victoria" "${work:?}/influx-server"
    done
  done
  rm -rf "${work:?}"/{tsv,rowbinary,native,influx,vmjson,csv}
done

# The check of the peers' rows on files of known content: every format passes as written and
# fails on each damage (a file of the first part's rows, damaged by a command run on it).
checker_smoke() {
  local d="$work/checker" f files row fmt cmd what
  for fmt in tsv rowbinary native vmjson; do
    "$load" gen --format "$fmt" --dir "$d/$fmt" --series 3 --rows 50 --conns 2 --chunk 40
    "$load" check --format "$fmt" --series 3 --rows 50 --files "$(ls "$d/$fmt"/part-*)" \
      >/dev/null || { say "the check refuses $fmt rows as written"; return 1; }
  done
  local damages=(  # format @ command on the file {} @ what it makes
    "tsv@sed -i 5d {}@a missing row"
    "tsv@sed -i 5p {}@a repeated row"
    "tsv@sed -i -E '7s/\t[^\t]+\t0\$/\t1.5\t0/' {}@a changed value"
    "tsv@sed -i -E '7s/\t[^\t]+\t0\$/\tnan\t0/' {}@a value that is no number"
    "tsv@sed -i -E '7s/\t0\$/\t1/' {}@a changed quality"
    "rowbinary@printf '\\377\\377' | dd conv=notrunc bs=1 seek=90 status=none of={}@a NaN value"
    "rowbinary@truncate -s -24 {}@a missing row"
    "native@truncate -s -1 {}@a cut block"
    "vmjson@sed -i -E '1s/,\"timestamps\":\\[1704067200000,/,\"timestamps\":[1704067200001,/' {}@a changed time"
  )
  for row in "${damages[@]}"; do
    IFS='@' read -r fmt cmd what <<<"$row"
    rm -rf "$d/bad" && cp -r "$d/$fmt" "$d/bad"
    f=$(ls "$d/bad"/part-0*)
    eval "${cmd//\{\}/\"\$f\"}"
    cmp -s "$f" "$(ls "$d/$fmt"/part-0*)" && { say "the damage ($what) did not apply"; return 1; }
    # Refused as a failed check (status 1), not by a crash.
    local rc=0
    "$load" check --format "$fmt" --series 3 --rows 50 --files "$(ls "$d/bad"/part-*)" \
      >/dev/null 2>&1 || rc=$?
    [ "$rc" = 1 ] || { say "the check of $fmt rows with $what ended with status $rc"; return 1; }
  done
}

if [ "$smoke" = 1 ]; then
  checker_smoke || exit 1
  echo "smoke: korvald passed every phase and check; the check of the peers' rows holds"
  exit 0
fi

# --- the tables ----------------------------------------------------------------------------
# Formatting: every helper prints "-" for a figure that is missing.
stats() {  # values...: "min median max", or "- - -"
  printf '%s\n' "$@" | awk 'NF' | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "- - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print v[1], m, v[NR]
    }'
}
median() { stats "$@" | cut -d' ' -f2; }
over_runs() {  # array name, key before "|run": the value of every run that has one
  local -n of=$1
  local k
  for k in $(seq 1 "$runs"); do [ -z "${of["$2|$k"]:-}" ] || echo "${of["$2|$k"]}"; done
}
calc() { awk -v a="$2" -v b="${3:-1}" "BEGIN { if (a == \"\" || a == \"-\" || b == \"\" || b == \"-\" || b == 0) print \"-\"; else $1 }"; }
secs() { awk -v v="$1" 'BEGIN { if (v == "" || v == "-") print "-"; else if (v < 0.1) printf "%.4f", v; else printf "%.3f", v }'; }
thousands() { sed -E ':a; s/([0-9])([0-9]{3})($|[^0-9])/\1 \2\3/; ta' <<<"$1"; }
shape_name() { echo "$(thousands "${1%x*}") x $(thousands "${1#*x}")"; }
peer_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed 's/[+~].*//'; }

declare -A phase_title=([create]="create the tags" [ingest_ack]="ingest, acknowledged"
  [ingest_counted]="ingest, counted by a query" [stored]="from nothing to every row stored"
  [read]="read every row" [max]="max of every tag" [last]="last value of every tag")
phases="create ingest_ack ingest_counted stored read max last"
declare -A mratio  # shape|row -> median over the runs of the row's time over korvald's
korvald_row() {  # shape, phase
  grep -m1 "^$2|korvald|" <<<"${rows_of[$1]}"
}
ratios() {  # shape, row: the row's time over korvald's of the same phase, per run
  local k a b kr
  kr=$(korvald_row "$1" "${2%%|*}")
  for k in $(seq 1 "$runs"); do
    a=${secs_of["$1|$kr|$k"]:-} b=${secs_of["$1|$2|$k"]:-}
    awk -v a="$a" -v b="$b" 'BEGIN { if (a > 0 && b > 0) printf "%.4f\n", b / a }'
  done
}
# How far a row is from its physical reference, per run, in percent: the bytes it moved over the
# loopback's bytes per second (ingest, read), or its rows' 20 bytes each over the disk's write
# (every row stored) or over memcpy (the maxima, which look at every row).
reference_shares() {  # shape, row
  local k s b ref
  for k in $(seq 1 "$runs"); do
    s=${secs_of["$1|$2|$k"]:-}
    case ${2%%|*} in
      ingest_ack | read) b=${bytes_of["$1|$2|$k"]:-} ref=${extra["$1|loopback|$k"]:-} ;;
      stored) b=$((${1%x*} * ${1#*x} * 20)) ref=${extra["$1|disk|$k"]:-} ;;
      max) b=$((${1%x*} * ${1#*x} * 20)) ref=${extra["$1|memcpy|$k"]:-} ;;
      *) continue ;;
    esac
    awk -v s="$s" -v b="$b" -v r="$ref" 'BEGIN { if (s > 0 && b > 0 && r > 0) printf "%.2f\n", 100 * b / s / r }'
  done
}
reference_name() {
  case $1 in
    ingest_ack | read) echo "of the loopback" ;;
    stored) echo "of the disk's write" ;;
    max) echo "of memcpy" ;;
  esac
}

# Where the rows (or the tags) are when a phase is timed as done: what a kill of the server at
# that moment would leave. "Files" are written to the operating system, not synced, unless said.
durability() {  # phase, system, interface
  case "$1|$2" in
    create\|korvald) echo "files: each tag's record and first block" ;;
    create\|VictoriaMetrics) echo "-" ;;
    create\|*) echo "files: the table or database" ;;
    ingest_ack\|korvald | ingest_counted\|korvald) echo "memory: each tag's newest rows (its last block)" ;;
    stored\|korvald) echo "files: every row written back" ;;
    *\|ClickHouse) [[ "$1" == ingest* || "$1" == stored ]] && echo "files: a part per insert" || echo "-" ;;
    ingest_ack\|VictoriaMetrics) echo "memory: flushed to its files in the background" ;;
    ingest_counted\|VictoriaMetrics | stored\|VictoriaMetrics) echo "files: after its forced flush" ;;
    *\|InfluxDB) [[ "$1" == ingest* || "$1" == stored ]] && echo "its write-ahead log file" || echo "-" ;;
    *) echo "-" ;;
  esac
}

systems=(korvald)
for s in clickhouse victoria influx; do [ -n "${ran[$s]:-}" ] && systems+=("$s"); done
load_range=$(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd- -)
versions=""
[ -n "${ran[clickhouse]:-}" ] && versions+=", ClickHouse $(peer_version clickhouse-server)"
[ -n "${ran[victoria]:-}" ] && versions+=", VictoriaMetrics $(peer_version victoria-metrics)"
[ -n "${ran[influx]:-}" ] && versions+=", InfluxDB $(peer_version influxdb)"
{
  echo "#### Run of $(date -u +%Y-%m-%d), commit $commit"
  echo
  echo "$(nproc) cores, 1-minute load average $load_range before the systems' runs; $conns" \
    "connections or parallel requests; $runs runs of every shape; korvald $build_type" \
    "($compiler)${versions}. Seconds, min / median / max over the runs; a ratio is the median" \
    "over the runs of the peer's time over korvald's in the same run (above 1: korvald" \
    "faster); the reference is the median share of the same run's loopback bytes per second" \
    "(bytes moved per second), of its disk's sequential write or of its memcpy (20 bytes per" \
    "row per second)."
  for shape in $shapes; do
    echo
    echo "$(shape_name "$shape") ($(thousands "$((${shape%x*} * ${shape#*x}))") rows):"
    echo
    echo "| phase | system, interface | min | median | max | / korvald | reference | rows at the end |"
    echo "|---|---|---:|---:|---:|---:|---:|---|"
    for phase in $phases; do
      while IFS= read -r row; do
        [ -n "$row" ] && [ "${row%%|*}" = "$phase" ] || continue
        read -r lo mid hi <<<"$(stats $(over_runs secs_of "$shape|$row"))"
        IFS='|' read -r _ sys iface <<<"$row"
        rt="-"
        if [ "$sys" != korvald ]; then
          rt=$(median $(ratios "$shape" "$row"))
          mratio["$shape|$row"]=$rt
          rt=$(calc 'printf "%.2f", a' "$rt")
        fi
        share=$(median $(reference_shares "$shape" "$row"))
        [ "$share" = "-" ] || share="$(calc 'printf "%.1f%%", a' "$share") $(reference_name "$phase")"
        echo "| ${phase_title[$phase]} | $sys: $iface | $(secs "$lo") | $(secs "$mid") | $(secs "$hi") | $rt | $share | $(durability "$phase" "$sys" "$iface") |"
      done <<<"${rows_of[$shape]}"
    done
  done
  echo
  echo "korvald, medians over the runs (s):"
  echo
  printf '| korvald |'
  for shape in $shapes; do printf ' %s |' "$(shape_name "$shape")"; done
  printf '\n|---|'
  for shape in $shapes; do printf -- '---:|'; done
  echo
  for k in base_create writeback reopen read_again read_again_one_at_a_time max_again max_again_one_at_a_time \
    last_again last_again_one_at_a_time close; do
    case $k in
      base_create) what="base create (code 1), not in the tags' creation" ;;
      writeback) what="close after the ingest, every row written back (in \"stored\")" ;;
      reopen) what="open of the base again for the reads (code 2), not timed in a phase" ;;
      read_again) what="read every row, again, pipelined" ;;
      max_again) what="max of every tag, again, pipelined" ;;
      last_again) what="last value of every tag, again, pipelined" ;;
      *_again_one_at_a_time) what="${what%%,*}, again, one request at a time" ;;
      close) what="close of the base after the run (code 7)" ;;
    esac
    printf '| %s |' "$what"
    for shape in $shapes; do printf ' %s |' "$(secs "$(median $(over_runs extra "$shape|$k"))")"; done
    echo
  done
  printf '| ingest, rows/s acknowledged |'
  for shape in $shapes; do
    kr=$(korvald_row "$shape" ingest_ack)
    printf ' %s |' "$(thousands "$(calc 'printf "%.0f", a / b' "$((${shape%x*} * ${shape#*x}))" \
      "$(median $(over_runs secs_of "$shape|$kr"))")")"
  done
  echo
  echo
  mem() { stats $(over_runs extra "memory|$1"); }
  per_tag() { calc 'printf "%.0f", a' "$(cut -d' ' -f"$1" <<<"$(mem rss_per_series_bytes)")"; }
  row_bytes=$((${most_shape#*x} * 20))
  read -r add_lo add_mid add_hi <<<"$(stats $(over_runs extra "$first_shape|add_p50_us"))"
  read -r lb_lo lb_mid lb_hi <<<"$(stats $(over_runs extra "$first_shape|loopback_p50_us"))"
  add_ratio=$(median $(for k in $(seq 1 "$runs"); do
    calc 'printf "%.3f\n", a / b' "${extra["$first_shape|add_p50_us|$k"]:-}" \
      "${extra["$first_shape|loopback_p50_us|$k"]:-}"; done | grep -v '^-$'))
  echo "- korvald single-row add ($(shape_name "$first_shape"), one at a time): p50" \
    "$add_lo / $add_mid / $add_hi µs, p99 median" \
    "$(median $(over_runs extra "$first_shape|add_p99_us")) µs; loopback round trip of its" \
    "42-byte request between two threads of the load client, just before the adds: p50" \
    "$lb_lo / $lb_mid / $lb_hi µs, p99 median $(median $(over_runs extra "$first_shape|loopback_p99_us")) µs."
  echo "- korvald with the base of $(shape_name "$most_shape") open on a fresh server: VmRSS" \
    "$(calc 'printf "%.1f", a / 1048576' "$(median $(over_runs extra "memory|rss_before_bytes"))") MiB" \
    "before the open, $(calc 'printf "%.1f", a / 1048576' "$(median $(over_runs extra "memory|rss_open_bytes"))") MiB after" \
    "(medians): $(per_tag 1) / $(per_tag 2) / $(per_tag 3) bytes per open tag with its" \
    "$row_bytes bytes of rows, $(calc 'printf "%.0f", a - b' "$(per_tag 2)" "$row_bytes") beyond" \
    "them (median). Open $(read -r a b c <<<"$(mem open_s)"; echo "$(secs "$a") / $(secs "$b") / $(secs "$c")") s, last value of every tag" \
    "right after $(secs "$(median $(over_runs extra "memory|last_after_open_s"))") s, close" \
    "$(secs "$(median $(over_runs extra "memory|close_s"))") s (medians where one figure)."
  refs() {  # key, divisor, format: min / median / max over every shape's runs
    local k s all=()
    for s in $shapes; do for k in $(over_runs extra "$s|$1"); do all+=("$k"); done; done
    stats "${all[@]}" | awk -v d="$2" -v f="$3" '{ if ($1 == "-") print "-"; else printf f " / " f " / " f, $1 / d, $2 / d, $3 / d }'
  }
  echo "- Physical references, min / median / max over every shape's runs: memory copy" \
    "$(refs memcpy 1e9 %.1f) GB/s; sequential write with fdatasync on the data disk" \
    "$(refs disk 1e6 %.0f) MB/s; loopback TCP stream $(refs loopback 1e9 %.2f) GB/s."
  echo
  echo "| target | figure | holds |"
  echo "|---|---|---|"
  target() {  # text, figure, awk condition on x, unit
    local held="-"
    [ "${2:--}" != "-" ] && held=$(awk -v x="$2" "BEGIN { print (($3) ? \"yes\" : \"no\") }")
    if [ "${2:--}" = "-" ]; then echo "| $1 | - | - |"; else echo "| $1 | $2$4 | $held |"; fi
  }
  best_ratio() {  # shape, phase, system or "" for every peer [, text of rows left out]
    local row all=()
    while IFS= read -r row; do
      [ -n "$row" ] && [ "${row%%|*}" = "$2" ] || continue
      [ -z "${4:-}" ] || [[ "$row" != *"$4"* ]] || continue
      IFS='|' read -r _ sys _ <<<"$row"
      [ "$sys" != korvald ] && { [ -z "$3" ] || [ "$sys" = "$3" ]; } || continue
      all+=("${mratio["$1|$row"]:-}")
    done <<<"${rows_of[$1]}"
    calc 'printf "%.2f", a' "$(stats "${all[@]}" | cut -d' ' -f1)"
  }
  for shape in $shapes; do
    n=$(shape_name "$shape")
    target "$n: ingest at least 1.5x ClickHouse's fastest form" \
      "$(best_ratio "$shape" ingest_ack ClickHouse)" "x >= 1.5" "x"
    target "$n: from nothing to every row stored ahead of every peer" \
      "$(best_ratio "$shape" stored "")" "x > 1" "x"
    target "$n: every row read at least 2x the fastest peer read of rows" \
      "$(best_ratio "$shape" read "" "export native")" "x >= 2" "x"
    if [ "${shape%x*}" -ge 10000 ]; then
      target "$n: max of every tag at least 1.5x ClickHouse's best query" \
        "$(best_ratio "$shape" max ClickHouse)" "x >= 1.5" "x"
      target "$n: last value of every tag at least 1.5x ClickHouse's best query" \
        "$(best_ratio "$shape" last ClickHouse)" "x >= 1.5" "x"
    fi
  done
  for shape in $shapes; do
    # 100 000 tags in at most 1 s (the aim: 0.5 s), fewer at the same cost per tag.
    t=${shape%x*}
    [ "$t" -ge 10000 ] || continue
    target "$(thousands "$t") tags created over TCP in at most $(calc 'printf "%g", a / 100000' "$t") s" \
      "$(secs "$(median $(over_runs secs_of "$shape|$(korvald_row "$shape" create)"))")" \
      "x <= $t / 100000" " s"
  done
  target "$(shape_name "$first_shape"): single-row add p50 at most 1.3x the loopback round trip" \
    "$(calc 'printf "%.2f", a' "$add_ratio")" "x <= 1.3" "x (p50 $add_mid µs, loopback $lb_mid µs)"
  target "$(thousands "$most_tags") open tags: RSS per tag, its rows included, at most 1.6 KB" \
    "$(per_tag 2)" "x <= 1600" " B"
  target "open of that base in under 1 s" "$(secs "$(median $(over_runs extra "memory|open_s"))")" \
    "x < 1" " s"
  target "close of that base after the run in at most 1 s" \
    "$(secs "$(median $(over_runs extra "$most_shape|close"))")" "x <= 1" " s"
  target "close of that base after a fresh open in at most 1 s" \
    "$(secs "$(median $(over_runs extra "memory|close_s"))")" "x <= 1" " s"
} >"$work/table.md"
cat "$work/table.md"
cp "$work/table.md" "$root/last-run.md"
if [ "$record" = 1 ]; then
  marker='<!-- compare.sh --record puts each run below this line, newest first -->'
  doc="$here/docs/benchmarks.md"
  grep -qF "$marker" "$doc" || { say "no run marker in $doc"; exit 1; }
  awk -v m="$marker" -v t="$work/table.md" '
    { print }
    $0 == m { print ""; while ((getline l < t) > 0) print l }' "$doc" >"$work/doc.md"
  cp "$work/doc.md" "$doc"
  say "recorded in $doc"
fi
