#!/usr/bin/env bash
# quill-mvc beside quill-mux in one run: the same throwaway PostgreSQL (over
# TCP), the same seeded rows, the same wrk scripts (bench/quill/get.lua and
# post.lua), the two services measured in turn, round after round, the
# order swapped every round (mux, mvc, then mvc, mux), so that drift of a
# shared machine falls on both alike.
#
#   bench/quill-mvc/run.sh [--seconds N] [--connections N] [--rounds N]
#
# Prints requests per second of each service per round, the medians, and
# the median over the rounds of quill-mvc's share of quill-mux's rate in the
# same round (goal: at least 0.9). quill-mvc runs in the run mode "prod"
# (compact JSON, no request log), as it would be deployed.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
scripts=$ROOT/bench/quill

seconds=5
connections=64
rounds=6
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -f "$scripts/get.lua" ] && [ -f "$scripts/post.lua" ] || { echo "no wrk scripts in $scripts" >&2; exit 1; }
cd "$ROOT"
build_preset release >/dev/null
rows=100000
wrk_threads=4

tmp=$(mktemp -d /tmp/qt-bench-quill-mvc.XXXXXX)
chmod 755 "$tmp"
pgport=$(free_port)
muxport=$(free_port)
mvcport=$(free_port)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -INT "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

log "PostgreSQL on 127.0.0.1:$pgport, seeding $rows rows"
pg_start "$tmp/data" "$pgport"
psql_() { as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$pgport" -U quill -d quill -qAt "$@"; }
psql_ -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
          from generate_series(1, $rows) g" >/dev/null
psql_ -c "vacuum analyze posts" >/dev/null
dsn=$(pg_tcp_dsn "$pgport")

mkdir -p "$tmp/mvc/conf"
cat >"$tmp/mvc/conf/app.conf" <<CONF
appname = quill-mvc
httpaddr = 127.0.0.1
httpport = $mvcport
runmode = prod
copyrequestbody = true
CONF
(exec env QUILL_DSN="$dsn" "$ROOT/build/bin/quill-mux" -bind "127.0.0.1:$muxport" \
  >/dev/null 2>&1) &
pids+=($!)
(cd "$tmp/mvc" && exec env -u CAIRN_RUNMODE QUILL_DSN="$dsn" "$ROOT/build/bin/quill-mvc" \
  >/dev/null 2>&1) &
pids+=($!)
for url in "http://127.0.0.1:$muxport/post/1" "http://127.0.0.1:$mvcport/v1/post/1"; do
  for _ in $(seq 100); do curl -s -o /dev/null "$url" && break; sleep 0.1; done
  curl -s -o /dev/null "$url" || { echo "no answer from $url" >&2; exit 1; }
done

pid_of() { [ "$1" = mux ] && echo "${pids[0]}" || echo "${pids[1]}"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)

# wrk NAME SCRIPT SECONDS: requests per second ("rate/errors" when some
# answers were not 2xx/3xx), then the service's CPU time per request in
# microseconds (user and system, from /proc), which a busy machine moves
# much less than the rate.
wrk_() {
  local name=$1 script=$2 secs=$3 port item collection out rate errors total before after
  if [ "$name" = mux ]; then
    port=$muxport item=/post/ collection=/post
  else
    port=$mvcport item=/v1/post/ collection=/v1/post
  fi
  before=$(cpu_ticks "$(pid_of "$name")")
  out=$(ITEM=$item COLLECTION=$collection ROWS=$rows wrk -t "$wrk_threads" -c "$connections" \
    -d "${secs}s" -s "$scripts/$script" "http://127.0.0.1:$port")
  after=$(cpu_ticks "$(pid_of "$name")")
  rate=$(awk '/^Requests\/sec/ { printf "%d", $2 }' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx/ { print $NF }' <<<"$out")
  total=$(awk '/requests in/ { print $1 }' <<<"$out")
  echo "$rate${errors:+/$errors} $(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$total" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')"
}

log "warming up both (2 s of GET each)"
wrk_ mux get.lua 2 >/dev/null
wrk_ mvc get.lua 2 >/dev/null

declare -A results cpu
for r in $(seq "$rounds"); do
  order="mux mvc"
  [ $((r % 2)) -eq 0 ] && order="mvc mux"
  for req in get post; do
    for name in $order; do
      log "round $r: $req on quill-$name"
      read -r results[$req,$name,$r] cpu[$req,$name,$r] <<<"$(wrk_ "$name" "$req.lua" "$seconds")"
    done
  done
done

median() { tr ' ' '\n' | sed 's:/.*::' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="${1%%/*}" -v b="${2%%/*}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "quill-mvc beside quill-mux: $connections connections, ${seconds}s per measure, $rounds rounds, $(nproc) cores shared with PostgreSQL"
echo "(requests per second; \"µs CPU\": the service's own CPU time per request)"
printf '%-6s %-13s' request service
for r in $(seq "$rounds"); do printf ' %9s' "round $r"; done
printf ' %9s\n' median
for req in get post; do
  ratios=""
  for name in mux mvc ratio cpu-mux cpu-mvc; do
    line=""
    case $name in
      ratio) label="mvc/mux" ;;
      cpu-*) label="${name#cpu-} µs CPU" ;;
      *) label="quill-$name" ;;
    esac
    printf '%-6s %-13s' "${req^^}" "$label"
    for r in $(seq "$rounds"); do
      case $name in
        ratio) v=$(ratio "${results[$req,mvc,$r]}" "${results[$req,mux,$r]}") ;;
        cpu-*) v=${cpu[$req,${name#cpu-},$r]} ;;
        *) v=${results[$req,$name,$r]} ;;
      esac
      line+="$v "
      printf ' %9s' "$v"
    done
    printf ' %9s' "$(median <<<"$line")"
    [ $name = ratio ] && printf '   goal >= 0.9'
    echo
  done
done
