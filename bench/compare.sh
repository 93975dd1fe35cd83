#!/usr/bin/env bash
# Side-by-side benchmark: korvald and three other servers on the same machine, on the same rows,
# in the same run (see docs/benchmarks.md for the figures and how to read them).
#
#   bench/compare.sh [--series S] [--rows R] [--conns C] [--shape2 S2xR2] [--no-peers]
#                    [--peers-only] [--keep]
#   bench/compare.sh --smoke        korvald only, tiny sizes; exit status 0 when every phase and
#                                   check passed, 1 otherwise
#
# Every server runs on 127.0.0.1 only, on free ports, with its own configuration and data folder
# in a fresh folder under $KORVALD_BENCH_ROOT (default /mnt/korvald-bench); the folder is removed
# at the end unless --keep is given. Every process the script starts is stopped by its process
# id when it ends, however it ends. Missing Debian packages of the other servers are installed
# with apt-get (not in --smoke). The build goes to $KORVALD_BENCH_BUILD (default build-bench/
# beside this checkout, RelWithDebInfo).
#
# What is timed, for every system:
#   ingest acked    every row written over C parallel connections, until the last one is
#                   acknowledged (korvald: batch packets; ClickHouse: C clickhouse-client TSV
#                   inserts into a MergeTree ordered by (series, time); VictoriaMetrics and
#                   InfluxDB: C parallel streams of Influx line protocol HTTP posts)
#   ingest counted  from the start until a count query sees every row
#   read all        every row read back (korvald: range reads with continuation over C
#                   connections; ClickHouse: select; VictoriaMetrics: export; InfluxDB: select)
#   max all         the maximum of every series
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
series=100
rows=20000
conns=4
shape2="10000x200"
smoke=0
peers=1
korvald=1
keep=0
add_samples=10000
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --series) series=$2; shift ;;
    --rows) rows=$2; shift ;;
    --conns) conns=$2; shift ;;
    --shape2) shape2=$2; shift ;;
    --no-peers) peers=0 ;;
    --peers-only) korvald=0 shape2="" ;;
    --keep) keep=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$smoke" = 1 ]; then
  series=4 rows=600 conns=2 shape2="" peers=0 add_samples=50
fi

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
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
# One figure of the results file: key, system.
declare -A fig
put() { fig["$1/$2"]=$(awk -v v="$3" 'BEGIN { if (v == "") print "-"; else printf "%.3f", v }'); }

# --- build --------------------------------------------------------------------------------
build=${KORVALD_BENCH_BUILD:-$here/build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_TESTS=OFF \
    >/dev/null
fi
targets=(korvald-load)
[ "$korvald" = 1 ] && targets+=(korvald korvald-adduser)
ninja -C "$build" ${KORVALD_BENCH_JOBS:+-j "$KORVALD_BENCH_JOBS"} "${targets[@]}" >/dev/null
load="$build/bench/korvald-load"

# --- korvald ------------------------------------------------------------------------------
# Starts a fresh korvald in $work/$1 and runs the load client with series $2, rows $3; the
# client's "key value" lines go to $work/$1.out.
run_korvald() {
  local name=$1 s=$2 r=$3 main="$work/$1" port pid password
  mkdir -p "$main"
  port=$(free_port)
  cat >"$main/config.db.json" <<JSON
{"port": $port, "address": "127.0.0.1", "tryConnect": 3, "db_path": "data", "cpu": 0,
 "web_client_api": {"enable": false, "port": $(free_port), "address": "127.0.0.1",
                    "timeout": "1m"}}
JSON
  password=$(head -c 18 /dev/urandom | base64 | tr -d '\n/+=')
  KORVALD_ADDUSER_PASSWORD="$password" "$build/src/tools/korvald-adduser" "$main" admin \
    </dev/null >/dev/null
  (cd "$main" && exec "$build/src/korvald") >"$main/server.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  if ! wait_port "$port" "$pid"; then
    say "korvald did not start; its output:"; tail -20 "$main/server.log" >&2
    return 1
  fi
  say "korvald ($s series x $r rows, $conns connections) ..."
  if ! KORVALD_LOAD_PASSWORD="$password" "$load" run --port "$port" --series "$s" --rows "$r" \
    --conns "$conns" --add-samples "$add_samples" >"$work/$name.out"; then
    say "the korvald load failed"; tail -5 "$main/server.log" >&2
    return 1
  fi
  kill -TERM "$pid"
  wait "$pid" || { say "korvald ended with status $?"; return 1; }
  forget "$pid"
}
kv() { [ -f "$work/$1.out" ] && awk -v k="$2" '$1 == k { print $2 }' "$work/$1.out" || true; }

[ "$korvald" = 1 ] && run_korvald korvald "$series" "$rows"
put ingest_ack korvald "$(kv korvald ingest_ack_s)"
put ingest_counted korvald "$(kv korvald ingest_counted_s)"
put read korvald "$(kv korvald read_s)"
put max korvald "$(kv korvald max_s)"
if [ "$smoke" = 1 ]; then
  cat "$work/korvald.out"
  echo "smoke: korvald passed every phase and check"
  exit 0
fi

# --- physical references -------------------------------------------------------------------
memcpy=$("$load" memcpy | awk '{ print $2 }')
disk=$("$load" disk --dir "$work" --mib 256 | awk '{ print $2 }')

# --- the other servers ---------------------------------------------------------------------
total=$((series * rows))
t_first=$((1704067200))
t_last=$((t_first + rows - 1))
window=$((rows + 10))

install_peers() {
  local missing=()
  command -v clickhouse-server >/dev/null || missing+=(clickhouse-server)
  command -v clickhouse-client >/dev/null || missing+=(clickhouse-client)
  command -v victoria-metrics >/dev/null || missing+=(victoria-metrics)
  command -v influxd >/dev/null || missing+=(influxdb)
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]} ..."
  apt-get update -qq
  # The packages' own service start is refused by policy-rc.d where the machine has one; the
  # servers are started here, each with its own configuration.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Runs `curl -K file` for every part's chunk list in parallel; fails unless every post got 204.
post_parts() {  # url, dir of parts
  local url=$1 dir=$2 c f cfg p=()
  for c in "$dir"/part-*/; do
    cfg="${c%/}.curl"
    : >"$cfg"
    for f in "$c"chunk-*.lp; do
      [ -s "$cfg" ] && echo next >>"$cfg"
      printf 'url = "%s"\ndata-binary = "@%s"\nsilent\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' \
        "$url" "$f" >>"$cfg"
    done
    curl -K "$cfg" >"$cfg.codes" &
    p+=($!)
  done
  for c in "${p[@]}"; do wait "$c" || return 1; done
  ! cat "$dir"/part-*.curl.codes | grep -qv '^204$'
}

run_clickhouse() {
  local d="$work/clickhouse" tcp http pid cli t0
  mkdir -p "$d"/{data,tmp,user_files,log}
  tcp=$(free_port) http=$(free_port)
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$tcp</tcp_port>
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
  wait_port "$tcp" "$pid" || { say "clickhouse did not start"; tail -5 "$d/log/console.log" "$d/log/error.log" >&2; return 1; }
  cli=(clickhouse-client --host 127.0.0.1 --port "$tcp")
  # Queries go over HTTP: clickhouse-client's own start-up would dominate the short ones. Its
  # start-up is measured once, to read the ingest figure by.
  chq() { curl -s --fail "http://127.0.0.1:$http/" --data-binary "$1"; }
  t0=$(now)
  "${cli[@]}" --query "SELECT 1" >/dev/null
  clickhouse_client_start=$(since "$t0")
  "${cli[@]}" --query "CREATE TABLE default.rows (series UInt32, time Int64, value Float64) ENGINE = MergeTree() ORDER BY (series, time)"
  say "clickhouse ..."
  t0=$(now)
  local p=() f
  for f in "$work/tsv"/part-*.tsv; do
    "${cli[@]}" --query "INSERT INTO default.rows FORMAT TabSeparated" <"$f" &
    p+=($!)
  done
  for f in "${p[@]}"; do wait "$f" || { say "a clickhouse insert failed"; return 1; }; done
  put ingest_ack clickhouse "$(since "$t0")"
  until [ "$(chq "SELECT count() FROM default.rows")" = "$total" ]; do sleep 0.05; done
  put ingest_counted clickhouse "$(since "$t0")"
  t0=$(now)
  chq "SELECT series, time, value FROM default.rows FORMAT TabSeparated" >"$d/all.tsv"
  put read clickhouse "$(since "$t0")"
  [ "$(wc -l <"$d/all.tsv")" = "$total" ] || { say "clickhouse read $(wc -l <"$d/all.tsv") rows"; return 1; }
  rm -f "$d/all.tsv"
  t0=$(now)
  chq "SELECT series, max(value) FROM default.rows GROUP BY series FORMAT TabSeparated" >"$d/max.tsv"
  put max clickhouse "$(since "$t0")"
  [ "$(wc -l <"$d/max.tsv")" = "$series" ] || { say "clickhouse max gave $(wc -l <"$d/max.tsv") series"; return 1; }
}

vm_query() {  # port, PromQL, time: prints the JSON reply
  curl -s --get "http://127.0.0.1:$1/api/v1/query" --data-urlencode "query=$2" --data-urlencode "time=$3"
}
run_victoria() {
  local d="$work/victoria" port pid t0 n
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
  post_parts "http://127.0.0.1:$port/write" "$work/influx" || { say "a victoria-metrics post failed"; return 1; }
  put ingest_ack victoria "$(since "$t0")"
  for _ in $(seq 1 1200); do
    n=$(vm_query "$port" "sum(count_over_time(m_value[${window}s]))" "$((t_last + 1))" |
      python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(int(float(r[0]["value"][1])) if r else 0)')
    [ "$n" = "$total" ] && break
    sleep 0.1
  done
  [ "$n" = "$total" ] || { say "victoria-metrics counts $n rows of $total"; return 1; }
  put ingest_counted victoria "$(since "$t0")"
  t0=$(now)
  curl -s --get "http://127.0.0.1:$port/api/v1/export" --data-urlencode 'match[]=m_value' \
    --data-urlencode "start=$t_first" --data-urlencode "end=$((t_last + 1))" >"$d/all.jsonl"
  put read victoria "$(since "$t0")"
  n=$(python3 -c 'import json,sys; print(sum(len(json.loads(l)["values"]) for l in open(sys.argv[1])))' "$d/all.jsonl")
  [ "$n" = "$total" ] || { say "victoria-metrics exported $n rows"; return 1; }
  rm -f "$d/all.jsonl"
  t0=$(now)
  vm_query "$port" "max_over_time(m_value[${window}s])" "$((t_last + 1))" >"$d/max.json"
  put max victoria "$(since "$t0")"
  n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]["result"]))' "$d/max.json")
  [ "$n" = "$series" ] || { say "victoria-metrics max gave $n series"; return 1; }
}

influx_q() {  # port, query: prints the JSON reply
  curl -s --get "http://127.0.0.1:$1/query" --data-urlencode "db=bench" --data-urlencode "q=$2"
}
run_influx() {
  local d="$work/influx-server" port pid t0 n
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
  post_parts "http://127.0.0.1:$port/write?db=bench" "$work/influx" || { say "an influxdb post failed"; return 1; }
  put ingest_ack influx "$(since "$t0")"
  for _ in $(seq 1 1200); do
    n=$(influx_q "$port" "SELECT count(value) FROM m" |
      python3 -c 'import json,sys; s=json.load(sys.stdin)["results"][0].get("series"); print(s[0]["values"][0][1] if s else 0)')
    [ "$n" = "$total" ] && break
    sleep 0.1
  done
  [ "$n" = "$total" ] || { say "influxdb counts $n rows of $total"; return 1; }
  put ingest_counted influx "$(since "$t0")"
  t0=$(now)
  curl -s --get "http://127.0.0.1:$port/query" --data-urlencode "db=bench" \
    --data-urlencode "chunked=true" --data-urlencode "chunk_size=10000" \
    --data-urlencode "q=SELECT value FROM m" >"$d/all.jsonl"
  put read influx "$(since "$t0")"
  n=$(python3 -c '
import json, sys
n = 0
for line in open(sys.argv[1]):
    for r in json.loads(line)["results"]:
        for s in r.get("series", []):
            n += len(s["values"])
print(n)' "$d/all.jsonl")
  [ "$n" = "$total" ] || { say "influxdb read $n rows"; return 1; }
  rm -f "$d/all.jsonl"
  t0=$(now)
  influx_q "$port" "SELECT max(value) FROM m GROUP BY \"series\"" >"$d/max.json"
  put max influx "$(since "$t0")"
  n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["results"][0]["series"]))' "$d/max.json")
  [ "$n" = "$series" ] || { say "influxdb max gave $n series"; return 1; }
}

systems=(korvald)
if [ "$peers" = 1 ]; then
  install_peers
  say "writing the rows for the other servers ..."
  "$load" gen --format tsv --dir "$work/tsv" --series "$series" --rows "$rows" --conns "$conns"
  "$load" gen --format influx --dir "$work/influx" --series "$series" --rows "$rows" \
    --conns "$conns" --chunk 10000
  # Each server runs alone: the one before it is stopped first.
  run_clickhouse && systems+=(clickhouse) || say "clickhouse left out"
  stop_all
  run_victoria && systems+=(victoria) || say "victoria-metrics left out"
  stop_all
  run_influx && systems+=(influx) || say "influxdb left out"
  stop_all
fi

if [ -n "$shape2" ]; then
  run_korvald korvald2 "${shape2%x*}" "${shape2#*x}"
fi

# --- the table -----------------------------------------------------------------------------
declare -A title=([korvald]=korvald [clickhouse]=ClickHouse [victoria]=VictoriaMetrics [influx]=InfluxDB)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", b / a; else printf "-" }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", n / s; else printf "-" }'; }
{
  echo "$series series x $rows rows ($total rows), $conns connections, $(nproc) cores"
  echo
  printf '| phase (seconds) |'
  for s in "${systems[@]}"; do printf ' %s |' "${title[$s]}"; done
  for s in "${systems[@]:1}"; do printf ' %s / korvald |' "${title[$s]}"; done
  echo
  printf '|---|'
  for _ in "${systems[@]}" "${systems[@]:1}"; do printf -- '---|'; done
  echo
  for k in ingest_ack ingest_counted read max; do
    case $k in
      ingest_ack) printf '| ingest, acknowledged |' ;;
      ingest_counted) printf '| ingest, counted by a query |' ;;
      read) printf '| read all rows |' ;;
      max) printf '| max of every series |' ;;
    esac
    for s in "${systems[@]}"; do printf ' %s |' "${fig[$k/$s]:--}"; done
    for s in "${systems[@]:1}"; do printf ' %s |' "$(ratio "${fig[$k/korvald]}" "${fig[$k/$s]:-0}")"; done
    echo
  done
  echo
  echo "korvald ingest: $(kv korvald ingest_ack_rows_per_s) rows/s acknowledged; read: $(kv korvald read_rows_per_s) rows/s"
  echo "korvald single-row add: p50 $(kv korvald add_p50_us) us, p99 $(kv korvald add_p99_us) us"
  if [ -n "$shape2" ]; then
    echo "korvald $shape2: ingest $(kv korvald2 ingest_ack_rows_per_s) rows/s acknowledged, read $(kv korvald2 read_rows_per_s) rows/s, max of every series $(kv korvald2 max_s) s"
  fi
  [ -n "${clickhouse_client_start:-}" ] &&
    echo "clickhouse-client start-up (SELECT 1): $clickhouse_client_start s, part of each of its parallel inserts"
  echo "memory copy: $(awk -v b="$memcpy" 'BEGIN { printf "%.2f", b / 1e9 }') GB/s; sequential write with fdatasync on the data disk: $(awk -v b="$disk" 'BEGIN { printf "%.0f", b / 1e6 }') MB/s"
  echo "korvald ingest at 20 bytes a row: $(awk -v r="$(kv korvald ingest_ack_rows_per_s)" -v b="$disk" 'BEGIN { printf "%.1f%%", 100 * r * 20 / b }') of that disk rate"
} | tee "$work/table.md"
