#!/usr/bin/env bash
# The admin listener's cost on GET throughput: quill-mux under wrk (GET of
# random existing rows) with ADMIN_BIND unset and set, on one throwaway
# PostgreSQL over TCP. With it set, /metrics is also read once a second
# during the run (a scraper far busier than Prometheus' usual 15 s).
#
#   bench/quill/admin.sh [--program PATH] [--seconds N] [--connections N] [--rounds N]
#
# Each round starts the service afresh once without and once with the
# listener (the order alternates between rounds, so that neither always
# runs on a warmer database), warms it up for 2 s and measures; the table
# gives each round, the medians and the cost of the listener.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)

program=$ROOT/build/bin/quill-mux
seconds=10
connections=64
rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ "$program" = "$ROOT/build/bin/quill-mux" ] && { cd "$ROOT"; build_preset release >/dev/null; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

rows=100000
tmp=$(mktemp -d --tmpdir qt-bench-admin.XXXXXX)
chmod 755 "$tmp"
pgport=$(free_port)
pid=
stop_service() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  stop_service
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
log "PostgreSQL on 127.0.0.1:$pgport, $rows rows"
pg_start "$tmp/data" "$pgport"
as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$pgport" -U quill -d quill -qAt -c \
  "insert into posts (content, author) select 'content ' || g, 'author ' || g
   from generate_series(1, $rows) g" -c "vacuum analyze posts" >/dev/null

# start_service ADMIN_PORT: quill-mux on a fresh port, with the admin
# listener on ADMIN_PORT unless it is empty. Sets pid and svcport.
start_service() {
  svcport=$(free_port)
  local admin=()
  [ -n "$1" ] && admin=(ADMIN_BIND="127.0.0.1:$1")
  env QUILL_DSN="$(pg_tcp_dsn "$pgport")" "${admin[@]}" "$program" -bind "127.0.0.1:$svcport" \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$svcport/post/1" && return 0
    sleep 0.1
  done
  echo "quill-mux did not start" >&2
  exit 1
}

# The service's processor time so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }

# measure [ADMIN_PORT]: "RATE CPU_US" of one fresh service: GET requests per
# second, and the service's processor time per request in microseconds
# (less swayed by other work on the machine than the rate).
measure() {
  local adminport=${1:-}
  start_service "$adminport"
  ITEM=/post/ ROWS=$rows wrk -t 4 -c "$connections" -d 2s -s "$here/get.lua" \
    "http://127.0.0.1:$svcport" >/dev/null
  local scraper=
  if [ -n "$adminport" ]; then
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$adminport/metrics"; sleep 1; done) &
    scraper=$!
  fi
  local out before after
  before=$(cpu_ticks)
  out=$(ITEM=/post/ ROWS=$rows wrk -t 4 -c "$connections" -d "${seconds}s" -s "$here/get.lua" \
    "http://127.0.0.1:$svcport")
  after=$(cpu_ticks)
  [ -n "$scraper" ] && { kill "$scraper"; wait "$scraper" 2>/dev/null || true; }
  if [ -n "$adminport" ]; then
    curl -s "http://127.0.0.1:$adminport/metrics" >"$tmp/metrics"
  fi
  stop_service
  local requests
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -v rate="$(awk '/^Requests\/sec/ { printf "%d", $2 }' <<<"$out")" -v n="$requests" \
    -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%d %.1f", rate, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
}

off=()
on=()
off_cpu=()
on_cpu=()
for round in $(seq "$rounds"); do
  adminport=$(free_port)
  if [ $((round % 2)) -eq 1 ]; then
    log "round $round: without, then with the admin listener"
    read -r rate cpu <<<"$(measure)"; off+=("$rate"); off_cpu+=("$cpu")
    read -r rate cpu <<<"$(measure "$adminport")"; on+=("$rate"); on_cpu+=("$cpu")
  else
    log "round $round: with, then without the admin listener"
    read -r rate cpu <<<"$(measure "$adminport")"; on+=("$rate"); on_cpu+=("$cpu")
    read -r rate cpu <<<"$(measure)"; off+=("$rate"); off_cpu+=("$cpu")
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_off=$(median "${off[@]}")
m_on=$(median "${on[@]}")
c_off=$(median "${off_cpu[@]}")
c_on=$(median "${on_cpu[@]}")
echo
echo "quill-mux GET /post/:id, $connections connections, ${seconds}s per run, $rounds rounds, $(nproc) cores shared"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
printf '%-28s %s\n' "ADMIN_BIND unset, req/s:" "${off[*]}  (median $m_off)"
printf '%-28s %s\n' "ADMIN_BIND set, req/s:" "${on[*]}  (median $m_on)"
printf '%-28s %s\n' "unset, CPU us per request:" "${off_cpu[*]}  (median $c_off)"
printf '%-28s %s\n' "set, CPU us per request:" "${on_cpu[*]}  (median $c_on)"
awk -v a="$m_off" -v b="$m_on" 'BEGIN { printf "cost of the admin listener in throughput: %.1f %% (goal under 2 %%)\n", (a - b) * 100 / a }'
awk -v a="$c_off" -v b="$c_on" 'BEGIN { printf "cost of the admin listener in CPU per request: %.1f %%\n", (b - a) * 100 / a }'
echo "the last run's count: $(grep -F 'http_requests_total{method="GET",route="/post/:id",code="200"}' "$tmp/metrics" || echo none)"
