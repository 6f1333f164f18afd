#!/usr/bin/env bash
# Hostile clients against the HTTP core's trivial server and quill-mux, three
# rounds each (a fresh server per round), medians printed:
#   a) 300 connections each sending 900 KiB of a head that never ends
#      (refused with 431 once past the header bound): resident memory growth;
#   b) 2,000 connections each holding 60 KiB of unfinished head (within the
#      bound): resident memory growth;
#   baseline for both: the same number of connections that send nothing;
#   c) 10,000 connections trickling a header byte a second, with
#      HTTP_HEAD_TIMEOUT=5s: a normal request's latency beside them and
#      without them (same run), and how many the head time-out closed.
# Usage: bench/http/hostile.sh [--bin DIR] [--rounds N] [--trickle N]
#   --bin DIR    built binaries (default build/bin, built with the release preset)
# Loopback only; every process is stopped by its PID.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"

bin=""
rounds=3
trickle_n=10000
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --trickle) trickle_n=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--rounds N] [--trickle N]" >&2; exit 2 ;;
  esac
done
if [ -z "$bin" ]; then
  (cd "$ROOT" && build_preset release >/dev/null)
  bin=$ROOT/build/bin
fi
client="python3 $ROOT/bench/http/hostile.py"
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d --tmpdir qt-bench-hostile.XXXXXX)
[ "$(id -u)" = 0 ] && chown postgres: "$tmp"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() { stop_server; pg_stop "$tmp/data"; rm -rf "$tmp"; }
trap cleanup EXIT

# quill-mux answers its normal request (GET /post/1) from a throwaway database.
pgport=$(free_port)
pg_start "$tmp/data" "$pgport"
as_db_owner "$PG_BIN/psql" -h "$tmp/data" -p "$pgport" -U "$PG_SUPERUSER" -d "$PG_DATABASE" -qAt \
  -c "insert into posts (id, content, author) values (1, 'hello', 'bench') on conflict do nothing" >/dev/null
dsn=$(pg_dsn "$tmp/data" "$pgport")

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# start_server KIND PORT [VAR=VALUE ...]: starts the server in the background.
start_server() {
  local kind=$1 port=$2
  shift 2
  case $kind in
    trivial) env "$@" "$bin/bench_http_server" "$port" 2>"$tmp/server.log" & ;;
    quill-mux) env "$@" QUILL_DSN="$dsn" "$bin/quill-mux" -bind "127.0.0.1:$port" 2>"$tmp/server.log" & ;;
  esac
  server_pid=$!
  wait_port "$port"
}

normal_path() { [ "$1" = trivial ] && echo / || echo /post/1; }

# result LINE KEY: the value of KEY=... on a RESULT line.
result() { grep '^RESULT' <<<"$1" | grep -o "$2=[^ ]*" | head -1 | cut -d= -f2; }

median_of() { tr ' ' '\n' <<<"$*" | $client median; }

# hold_rounds KIND N BYTES: median growth over the rounds.
hold_rounds() {
  local kind=$1 n=$2 bytes=$3 growth=() peak=() out port
  for r in $(seq "$rounds"); do
    port=$(free_port)
    start_server "$kind" "$port"
    out=$($client hold "$port" "$server_pid" "$n" "$bytes")
    stop_server
    printf '    round %s:\n%s\n' "$r" "$(grep -v '^RESULT' <<<"$out")"
    growth+=("$(result "$out" growth_mib)")
    peak+=("$(result "$out" peak_growth_mib)")
  done
  printf '  median RSS growth: %s MiB (peak %s MiB), %s per connection\n' \
    "$(median_of "${growth[@]}")" "$(median_of "${peak[@]}")" \
    "$(awk -v g="$(median_of "${growth[@]}")" -v n="$n" 'BEGIN {printf "%.1f KiB", g * 1024 / n}')"
}

trickle_rounds() {
  local kind=$1 path base=() with=() base99=() with99=() closed=() port out tout tpid
  path=$(normal_path "$kind")
  for r in $(seq "$rounds"); do
    port=$(free_port)
    start_server "$kind" "$port" HTTP_HEAD_TIMEOUT=5s
    out=$($client latency "$port" "$path" 200)
    base+=("$(result "$out" median_ms)")
    base99+=("$(result "$out" p99_ms)")
    rm -f "$tmp/ready"
    $client trickle "$port" "$trickle_n" 8 30 "$tmp/ready" >"$tmp/trickle.out" &
    tpid=$!
    while [ ! -e "$tmp/ready" ] && kill -0 "$tpid" 2>/dev/null; do sleep 0.05; done
    out=$($client latency "$port" "$path" 200)
    with+=("$(result "$out" median_ms)")
    with99+=("$(result "$out" p99_ms)")
    wait "$tpid" || true
    tout=$(cat "$tmp/trickle.out")
    stop_server
    printf '    round %s: latency median %s ms, p99 %s ms without them; %s ms, %s ms beside them\n%s\n' \
      "$r" "${base[-1]}" "${base99[-1]}" "${with[-1]}" "${with99[-1]}" "$(grep -v '^RESULT' <<<"$tout")"
    closed+=("$(result "$tout" closed)")
  done
  printf '  median latency of GET %s: %s ms (p99 %s ms) without them, %s ms (p99 %s ms) beside %s trickling connections\n' \
    "$path" "$(median_of "${base[@]}")" "$(median_of "${base99[@]}")" \
    "$(median_of "${with[@]}")" "$(median_of "${with99[@]}")" "$trickle_n"
  printf '  closed by the head time-out (median of rounds): %s of %s\n' "$(median_of "${closed[@]}")" "$trickle_n"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in trivial quill-mux; do
  echo "== $kind"
  echo "a) 300 connections, 900 KiB of unfinished head each"
  hold_rounds "$kind" 300 $((900 * 1024))
  echo "   baseline: 300 connections that send nothing"
  hold_rounds "$kind" 300 0
  echo "b) 2,000 connections, 60 KiB of unfinished head each"
  hold_rounds "$kind" 2000 $((60 * 1024))
  echo "   baseline: 2,000 connections that send nothing"
  hold_rounds "$kind" 2000 0
  echo "c) $trickle_n connections trickling a header byte a second (HTTP_HEAD_TIMEOUT=5s)"
  trickle_rounds "$kind"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
