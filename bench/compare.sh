#!/usr/bin/env bash
# Side-by-side benchmark: korvald and three other servers on the same machine, on the same rows,
# in the same run (see docs/benchmarks.md for the figures and how to read them).
#
#   bench/compare.sh [--shapes "TxR ..."] [--conns C] [--no-peers] [--record] [--keep]
#       every shape (T tags of R rows; default "100x20000 10000x200 100000x20") for korvald
#       and, unless --no-peers, for ClickHouse, VictoriaMetrics and InfluxDB; then one table of
#       the run. --record puts the table at the head of the runs in docs/benchmarks.md.
#   bench/compare.sh --smoke
#       korvald only, tiny sizes, every phase and check; exit status 0 when all passed
#
# Every server runs alone on 127.0.0.1 only, on free ports, with its own configuration and data
# folder in a fresh folder under $KORVALD_BENCH_ROOT (default /mnt/korvald-bench); the folder is
# removed at the end unless --keep is given. Every process the script starts is stopped by its
# process id when it ends, however it ends. Missing Debian packages of the other servers are
# installed with apt-get (not in --smoke). The build goes to $KORVALD_BENCH_BUILD (default
# build-bench/ beside this checkout, RelWithDebInfo).
#
# Every timed request is sent and timed by the load client (bench/load/), so that no client
# program's start-up lies inside a figure. What is timed, per shape and system:
#   ingest acked    every row written over C parallel connections, until the last one is
#                   acknowledged (korvald: batch packets; ClickHouse: C parallel HTTP posts of
#                   TSV into a MergeTree ordered by (series, time); VictoriaMetrics and
#                   InfluxDB: C parallel streams of HTTP posts of 10 000 lines of Influx line
#                   protocol)
#   ingest counted  from the start until a count query sees every row
#   read all        every row read back (korvald: per-tag range reads; ClickHouse: one SELECT;
#                   VictoriaMetrics: export; InfluxDB: chunked SELECT)
#   max all         the maximum of every tag (korvald: one request per tag; ClickHouse: one
#                   GROUP BY; VictoriaMetrics: max_over_time; InfluxDB: max GROUP BY the tag)
#   last all        korvald only: the last value of every tag
# korvald's per-tag requests are pipelined on each connection; each of its read phases runs
# first so (the compared figure), then again one request at a time and again pipelined. For
# korvald alone besides: single-row add latency beside the loopback round trip of the same
# request (first shape), the close of the base after the run, and on the shape with the most
# tags, on a fresh server, resident memory per open tag and the open and close of the base.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
shapes="100x20000 10000x200 100000x20"
conns=4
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
    --no-peers) peers=0 ;;
    --record) record=1 ;;
    --keep) keep=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$smoke" = 1 ]; then
  # A read limit below the row count, so that continued reads are checked too.
  shapes="4x600 30x20" conns=2 peers=0 add_samples=50 read_limit=250 record=0
fi
for shape in $shapes; do
  [[ "$shape" =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || { echo "bad shape $shape (TAGSxROWS)" >&2; exit 2; }
done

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
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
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
# The 1-minute load average, sampled before each system's run of a shape.
loads=()
sample_load() { loads+=("$(cut -d' ' -f1 /proc/loadavg)"); }

# One figure of the run: shape, key, system.
declare -A fig
put() { fig["$1/$2/$3"]=$4; }
get() { printf '%s' "${fig["$1/$2/$3"]:-}"; }

# --- build --------------------------------------------------------------------------------
build=${KORVALD_BENCH_BUILD:-$here/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_TESTS=OFF \
    >/dev/null
fi
ninja -C "$build" ${KORVALD_BENCH_JOBS:+-j "$KORVALD_BENCH_JOBS"} korvald-load korvald \
  korvald-adduser >/dev/null
load="$build/bench/korvald-load"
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

# One shape: a fresh server, the load, the server stopped; on the shape with the most tags,
# then a fresh server on the same folder for the open, memory and close figures.
run_korvald() {  # shape, tags, rows, add samples
  local shape=$1 t=$2 r=$3 name="korvald-$1" k
  sample_load
  start_korvald "$name" || return 1
  say "korvald ($t tags x $r rows, $conns connections) ..."
  load_korvald "$name" run --series "$t" --rows "$r" --conns "$conns" \
    --read-limit "$read_limit" --add-samples "$4" || return 1
  stop_korvald || return 1
  for k in ingest_ack_s ingest_counted_s close_s add_p50_us add_p99_us loopback_p50_us \
    loopback_p99_us \
    {read,max,last}_{s,again_s,again_one_at_a_time_s}; do
    put "$shape" "${k%_s}" korvald "$(value_of "$k" <"$work/$name.run")"
  done
  if [ "$t" = "$most_tags" ]; then
    start_korvald "$name" || return 1
    say "korvald: open and close of a base of $t tags ..."
    load_korvald "$name" openclose --series "$t" --rows "$r" --server-pid "$server_pid" ||
      return 1
    stop_korvald || return 1
    for k in rss_before_bytes rss_open_bytes rss_per_series_bytes open_s last_after_open_s \
      close_s; do
      memory[$k]=$(value_of "$k" <"$work/$name.openclose")
    done
    memory[rows]=$r
  fi
  if [ "$smoke" = 1 ]; then
    cat "$work/$name.run"
    [ "$t" != "$most_tags" ] || cat "$work/$name.openclose"
  fi
  rm -rf "${work:?}/$name"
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

# Checks a peer's maxima of every tag against the known ones (a peer may keep fewer digits
# than it was given: 1e-9 relative).
check_max() {  # format (tsv, vm, influx), reply file, known maxima file
  "$py" - "$@" <<'PY'
import json, sys
fmt, path, known_path = sys.argv[1:4]
known = {int(a): float(b) for a, b in (l.split() for l in open(known_path))}
if fmt == "tsv":
    got = {int(a): float(b) for a, b in (l.split("\t") for l in open(path))}
elif fmt == "vm":
    got = {int(r["metric"]["series"]): float(r["value"][1])
           for r in json.load(open(path))["data"]["result"]}
else:
    got = {int(s["tags"]["series"]): float(s["values"][0][1])
           for s in json.load(open(path))["results"][0].get("series", [])}
bad = [s for s in known if s not in got or abs(got[s] - known[s]) > 1e-9 * max(1, abs(known[s]))]
if len(got) != len(known) or bad:
    print(f"{len(got)} maxima for {len(known)} tags; wrong or missing for {len(bad)}, first {bad[:3]}")
    sys.exit(1)
PY
}
timed() { value_of "$1" <"$2"; }  # key of the load client's output file

run_clickhouse() {  # shape, tags, rows
  local shape=$1 total=$(($2 * $3)) d="$work/clickhouse" http pid t0 i
  rm -rf "$d"
  mkdir -p "$d"/{data,tmp,user_files,log}
  http=$(free_port)
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$(free_port)</tcp_port>
  <http_port>$http</http_port>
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
  chq() { curl -s --fail "http://127.0.0.1:$http/" --data-binary "$1"; }
  wait_port "$http" "$pid" || { say "clickhouse did not start"; tail -5 "$d/log/console.log" "$d/log/error.log" >&2; return 1; }
  for i in $(seq 1 100); do [ "$(chq "SELECT 1" 2>/dev/null)" = 1 ] && break; sleep 0.1; done
  chq "CREATE TABLE default.rows (series UInt32, time Int64, value Float64) ENGINE = MergeTree() ORDER BY (series, time)" ||
    { say "clickhouse refused the table"; return 1; }
  say "clickhouse ..."
  insert="/?$(urlenc query "INSERT INTO default.rows FORMAT TabSeparated")"
  t0=$(now)
  "$load" post --port "$http" --dir "$work/tsv" --path "$insert" >"$d/ingest" ||
    { say "a clickhouse insert failed"; return 1; }
  put "$shape" ingest_ack clickhouse "$(timed post_s "$d/ingest")"
  until [ "$(chq "SELECT count() FROM default.rows")" = "$total" ]; do sleep 0.05; done
  put "$shape" ingest_counted clickhouse "$(since "$t0")"
  "$load" http --port "$http" --path / --out "$d/all.tsv" \
    --data "SELECT series, time, value FROM default.rows FORMAT TabSeparated" >"$d/read"
  put "$shape" read clickhouse "$(timed http_s "$d/read")"
  [ "$(wc -l <"$d/all.tsv")" = "$total" ] || { say "clickhouse read $(wc -l <"$d/all.tsv") rows"; return 1; }
  rm -f "$d/all.tsv"
  "$load" http --port "$http" --path / --out "$d/max.tsv" \
    --data "SELECT series, max(value) FROM default.rows GROUP BY series FORMAT TabSeparated" >"$d/max"
  put "$shape" max clickhouse "$(timed http_s "$d/max")"
  check_max tsv "$d/max.tsv" "$work/maxima" || { say "clickhouse's maxima are wrong"; return 1; }
}

vm_query() {  # port, PromQL, time: prints the JSON reply
  curl -s --get "http://127.0.0.1:$1/api/v1/query" --data-urlencode "query=$2" --data-urlencode "time=$3"
}
run_victoria() {  # shape, tags, rows
  local shape=$1 tags=$2 total=$(($2 * $3)) d="$work/victoria" port pid t0 n
  local t_first=$((1704067200)) t_last=$((1704067200 + $3 - 1)) window=$(($3 + 10))
  rm -rf "$d"
  mkdir -p "$d/data"
  port=$(free_port)
  # Rows in the past are silently dropped outside the retention period.
  victoria-metrics -storageDataPath="$d/data" -httpListenAddr="127.0.0.1:$port" \
    -retentionPeriod=100y -search.disableCache -loggerLevel=ERROR >"$d/console.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid" || { say "victoria-metrics did not start"; tail -5 "$d/console.log" >&2; return 1; }
  say "victoria-metrics ..."
  t0=$(now)
  "$load" post --port "$port" --path /write --dir "$work/influx" >"$d/ingest" ||
    { say "a victoria-metrics post failed"; return 1; }
  put "$shape" ingest_ack victoria "$(timed post_s "$d/ingest")"
  for _ in $(seq 1 1200); do
    n=$(vm_query "$port" "sum(count_over_time(m_value[${window}s]))" "$((t_last + 1))" |
      sed -nE 's/.*"value":\[[^,]*,"([^"]+)"\].*/\1/p' | awk '{ printf "%d", $1 + 0 }')
    [ "$n" = "$total" ] && break
    sleep 0.1
  done
  [ "$n" = "$total" ] || { say "victoria-metrics counts $n rows of $total"; return 1; }
  put "$shape" ingest_counted victoria "$(since "$t0")"
  "$load" http --port "$port" --out "$d/all.jsonl" \
    --path "/api/v1/export?$(urlenc 'match[]' m_value start "$t_first" end "$((t_last + 1))")" >"$d/read"
  put "$shape" read victoria "$(timed http_s "$d/read")"
  n=$("$py" -c 'import json,sys; print(sum(len(json.loads(l)["values"]) for l in open(sys.argv[1])))' "$d/all.jsonl")
  [ "$n" = "$total" ] || { say "victoria-metrics exported $n rows"; return 1; }
  rm -f "$d/all.jsonl"
  "$load" http --port "$port" --out "$d/max.json" \
    --path "/api/v1/query?$(urlenc query "max_over_time(m_value[${window}s])" time "$((t_last + 1))")" >"$d/max"
  put "$shape" max victoria "$(timed http_s "$d/max")"
  check_max vm "$d/max.json" "$work/maxima" || { say "victoria-metrics' maxima are wrong"; return 1; }
}

influx_q() {  # port, query: prints the JSON reply
  curl -s --get "http://127.0.0.1:$1/query" --data-urlencode "db=bench" --data-urlencode "q=$2"
}
run_influx() {  # shape, tags, rows
  local shape=$1 total=$(($2 * $3)) d="$work/influx-server" port pid t0 n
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
  curl -s -XPOST "http://127.0.0.1:$port/query" --data-urlencode "q=CREATE DATABASE bench" >/dev/null
  say "influxdb ..."
  t0=$(now)
  "$load" post --port "$port" --path "/write?db=bench" --dir "$work/influx" >"$d/ingest" ||
    { say "an influxdb post failed"; return 1; }
  put "$shape" ingest_ack influx "$(timed post_s "$d/ingest")"
  for _ in $(seq 1 1200); do
    n=$(influx_q "$port" "SELECT count(value) FROM m" |
      sed -nE 's/.*"values":\[\["[^"]*",([0-9]+)\]\].*/\1/p')
    [ "$n" = "$total" ] && break
    sleep 0.1
  done
  [ "$n" = "$total" ] || { say "influxdb counts $n rows of $total"; return 1; }
  put "$shape" ingest_counted influx "$(since "$t0")"
  "$load" http --port "$port" --out "$d/all.jsonl" \
    --path "/query?$(urlenc db bench chunked true chunk_size 10000 q "SELECT value FROM m")" >"$d/read"
  put "$shape" read influx "$(timed http_s "$d/read")"
  n=$("$py" -c '
import json, sys
n = 0
for line in open(sys.argv[1]):
    for r in json.loads(line)["results"]:
        for s in r.get("series", []):
            n += len(s["values"])
print(n)' "$d/all.jsonl")
  [ "$n" = "$total" ] || { say "influxdb read $n rows"; return 1; }
  rm -f "$d/all.jsonl"
  "$load" http --port "$port" --out "$d/max.json" \
    --path "/query?$(urlenc db bench q 'SELECT max(value) FROM m GROUP BY "series"')" >"$d/max"
  put "$shape" max influx "$(timed http_s "$d/max")"
  check_max influx "$d/max.json" "$work/maxima" || { say "influxdb's maxima are wrong"; return 1; }
}

# --- the run -------------------------------------------------------------------------------
declare -A memory
declare -A ran  # system -> 1 when it passed at least one shape
most_tags=0 most_shape=""
for shape in $shapes; do
  if [ "${shape%x*}" -gt "$most_tags" ]; then most_tags=${shape%x*} most_shape=$shape; fi
done
first_shape=${shapes%% *}
[ "$peers" = 1 ] && install_peers

samples=$add_samples
for shape in $shapes; do
  t=${shape%x*} r=${shape#*x}
  run_korvald "$shape" "$t" "$r" "$samples" || { say "korvald failed on $shape"; exit 1; }
  samples=0
  [ "$peers" = 1 ] || continue
  say "writing the rows of $shape for the other servers ..."
  rm -rf "$work/tsv" "$work/influx"
  "$load" gen --format tsv --dir "$work/tsv" --series "$t" --rows "$r" --conns "$conns"
  "$load" gen --format influx --dir "$work/influx" --series "$t" --rows "$r" --conns "$conns" \
    --chunk 10000
  "$load" maxima --series "$t" --rows "$r" >"$work/maxima"
  # Each server runs alone: the one before it is stopped first.
  for peer in clickhouse victoria influx; do
    sample_load
    if "run_$peer" "$shape" "$t" "$r"; then ran[$peer]=1; else say "$peer left out of $shape"; fi
    stop_all
    rm -rf "${work:?}/clickhouse" "${work:?}/victoria" "${work:?}/influx-server"
  done
  rm -rf "$work/tsv" "$work/influx"
done

if [ "$smoke" = 1 ]; then
  echo "smoke: korvald passed every phase and check"
  exit 0
fi

# --- physical references -------------------------------------------------------------------
memcpy=$("$load" memcpy | value_of memcpy_bytes_per_s)
disk=$("$load" disk --dir "$work" --mib 256 | value_of disk_sync_write_bytes_per_s)
loop_p50=$(get "$first_shape" loopback_p50_us korvald)
loop_p99=$(get "$first_shape" loopback_p99_us korvald)

# --- the table -----------------------------------------------------------------------------
systems=(korvald)
for s in clickhouse victoria influx; do [ -n "${ran[$s]:-}" ] && systems+=("$s"); done
declare -A title=([korvald]=korvald [clickhouse]=ClickHouse [victoria]=VictoriaMetrics [influx]=InfluxDB)
declare -A short=([clickhouse]=CH [victoria]=VM [influx]=Influx)
# Formatting: every helper prints "-" for a figure that is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", b / a; else printf "-" }'; }
secs() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else if (v < 0.1) printf "%.4f", v; else printf "%.3f", v }'; }
calc() { awk -v a="$2" -v b="${3:-1}" "BEGIN { if (a == \"\" || b == \"\" || b == 0) print \"-\"; else $1 }"; }
thousands() { sed -E ':a; s/([0-9])([0-9]{3})($|[^0-9])/\1 \2\3/; ta' <<<"$1"; }
shape_name() { echo "$(thousands "${1%x*}") x $(thousands "${1#*x}")"; }
rate() { calc 'printf "%.0f", a / b' "$((${1%x*} * ${1#*x}))" "$(get "$1" ingest_ack korvald)"; }
load_range=$(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd- -)
versions=""
[ -n "${ran[clickhouse]:-}" ] && versions+=", ClickHouse $(peer_version clickhouse-server)"
[ -n "${ran[victoria]:-}" ] && versions+=", VictoriaMetrics $(peer_version victoria-metrics)"
[ -n "${ran[influx]:-}" ] && versions+=", InfluxDB $(peer_version influxdb)"
base_rate=$(rate "$first_shape")
per_tag=${memory[rss_per_series_bytes]}
row_bytes=$((memory[rows] * 20))
{
  echo "#### Run of $(date -u +%Y-%m-%d), commit $commit"
  echo
  echo "$(nproc) cores, 1-minute load average $load_range before the systems' runs;" \
    "$conns connections; korvald RelWithDebInfo${versions}. Seconds; a ratio is the peer's time" \
    "over korvald's (above 1: korvald faster); korvald's reads here send each connection's" \
    "requests without waiting for each reply."
  echo
  printf '| tags x rows, phase (s) |'
  for s in "${systems[@]}"; do printf ' %s |' "${title[$s]}"; done
  for s in "${systems[@]:1}"; do printf ' %s / k |' "${short[$s]}"; done
  echo
  printf '|---|'
  for _ in "${systems[@]}" "${systems[@]:1}"; do printf -- '---:|'; done
  echo
  for shape in $shapes; do
    for k in ingest_ack ingest_counted read max; do
      case $k in
        ingest_ack) what="ingest, acknowledged" ;;
        ingest_counted) what="ingest, counted by a query" ;;
        read) what="read every row" ;;
        max) what="max of every tag" ;;
      esac
      printf '| %s, %s |' "$(shape_name "$shape")" "$what"
      for s in "${systems[@]}"; do printf ' %s |' "$(secs "$(get "$shape" "$k" "$s")")"; done
      for s in "${systems[@]:1}"; do
        printf ' %s |' "$(ratio "$(get "$shape" "$k" korvald)" "$(get "$shape" "$k" "$s")")"
      done
      echo
    done
  done
  echo
  printf '| korvald (s) |'
  for shape in $shapes; do printf ' %s |' "$(shape_name "$shape")"; done
  printf '\n|---|'
  for shape in $shapes; do printf -- '---:|'; done
  echo
  for k in read read_again read_again_one_at_a_time max max_again max_again_one_at_a_time last \
    last_again last_again_one_at_a_time close; do
    case $k in
      read) what="read every row, pipelined: the first read after the ingest" ;;
      max) what="max of every tag, pipelined: the first after the reads" ;;
      last) what="last value of every tag, pipelined: the first" ;;
      *_again) what="${what%%,*}, again, pipelined" ;;
      *_again_one_at_a_time) what="${what%%,*}, again, one request at a time" ;;
      close) what="close of the base after the run (code 7)" ;;
    esac
    printf '| %s |' "$what"
    for shape in $shapes; do printf ' %s |' "$(secs "$(get "$shape" "$k" korvald)")"; done
    echo
  done
  printf '| ingest, rows/s acknowledged (share of the %s rate) |' "$(shape_name "$first_shape")"
  for shape in $shapes; do
    printf ' %s (%s) |' "$(thousands "$(rate "$shape")")" \
      "$(calc 'printf "%.0f%%", 100 * a / b' "$(rate "$shape")" "$base_rate")"
  done
  echo
  echo
  echo "- korvald single-row add ($(shape_name "$first_shape"), one at a time):" \
    "p50 $(calc 'printf "%.1f", a' "$(get "$first_shape" add_p50_us korvald)") µs," \
    "p99 $(calc 'printf "%.1f", a' "$(get "$first_shape" add_p99_us korvald)") µs; loopback" \
    "round trip of its 42-byte request between two threads of the load client, just before the" \
    "adds: p50 $loop_p50 µs, p99 $loop_p99 µs."
  echo "- korvald with the base of $(shape_name "$most_shape") open on a fresh server: VmRSS" \
    "$(calc 'printf "%.1f", a / 1048576' "${memory[rss_before_bytes]}") MiB before the open," \
    "$(calc 'printf "%.1f", a / 1048576' "${memory[rss_open_bytes]}") MiB after:" \
    "$(thousands "$per_tag") bytes per open tag, $(thousands "$((per_tag - row_bytes))") beyond" \
    "its $row_bytes bytes of rows. Open $(secs "${memory[open_s]}") s, last value of every tag" \
    "right after $(secs "${memory[last_after_open_s]}") s, close $(secs "${memory[close_s]}") s."
  echo "- Memory copy $(calc 'printf "%.1f", a / 1e9' "$memcpy") GB/s; sequential write with" \
    "fdatasync on the data disk $(calc 'printf "%.0f", a / 1e6' "$disk") MB/s."
  echo
  echo "| target | figure | holds |"
  echo "|---|---|---|"
  # target text, figure, awk condition on x, unit
  target() {
    local held="-"
    [ "${2:--}" != "-" ] && held=$(awk -v x="$2" "BEGIN { print (($3) ? \"yes\" : \"no\") }")
    if [ "${2:--}" = "-" ]; then echo "| $1 | - | - |"; else echo "| $1 | $2$4 | $held |"; fi
  }
  peer_ratio() { ratio "$(get "$1" "$2" korvald)" "$(get "$1" "${4:-$2}" "$3")"; }
  if [[ " $shapes " == *" 100x20000 "* ]]; then
    target "100 x 20 000: ingest at least 1.5x ClickHouse's" \
      "$(peer_ratio 100x20000 ingest_ack clickhouse)" "x >= 1.5" "x"
    target "100 x 20 000: read at least 2x VictoriaMetrics' export" \
      "$(peer_ratio 100x20000 read victoria)" "x >= 2" "x"
    target "100 x 20 000: single-row add p50 at most 1.3x the loopback round trip" \
      "$(ratio "$loop_p50" "$(get 100x20000 add_p50_us korvald)")" "x <= 1.3" "x"
  fi
  for shape in 10000x200 100000x20; do
    [[ " $shapes " == *" $shape "* ]] || continue
    n=$(shape_name "$shape")
    target "$n: ingest at least ClickHouse's" "$(peer_ratio "$shape" ingest_ack clickhouse)" \
      "x >= 1" "x"
    [ "$first_shape" = 100x20000 ] &&
      target "$n: ingest at least 80% of the 100-tag rate" \
        "$(calc 'printf "%.0f", 100 * a / b' "$(rate "$shape")" "$base_rate")" "x >= 80" "%"
    target "$n: every row read in at most half VictoriaMetrics' export time" \
      "$(peer_ratio "$shape" read victoria)" "x >= 2" "x"
    target "$n: max of every tag in at most ClickHouse's GROUP BY" \
      "$(peer_ratio "$shape" max clickhouse)" "x >= 1" "x"
    target "$n: last value of every tag in at most ClickHouse's max GROUP BY" \
      "$(peer_ratio "$shape" last clickhouse max)" "x >= 1" "x"
  done
  target "$(thousands "$most_tags") open tags: RSS per tag beyond its rows at most 1 500 bytes" \
    "$((per_tag - row_bytes))" "x <= 1500" " B"
  target "open of that base in at most 1 s" "$(secs "${memory[open_s]}")" "x <= 1" " s"
  target "close of that base after the run in at most 1 s" \
    "$(secs "$(get "$most_shape" close korvald)")" "x <= 1" " s"
  target "close of that base after a fresh open in at most 1 s" "$(secs "${memory[close_s]}")" \
    "x <= 1" " s"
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
