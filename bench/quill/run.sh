#!/usr/bin/env bash
# A post service under wrk beside pgbench, in one run, on a throwaway
# PostgreSQL over TCP:
#
#   bench/quill/run.sh [options]
#     --program PATH     the service (default build/bin/quill-mux)
#     --listen bind|env  how it is told its address: "-bind 127.0.0.1:PORT"
#                        (default) or the environment HOST=127.0.0.1 PORT=PORT
#     --collection PATH  target of POST (default /post)
#     --item PREFIX      GET/PUT/DELETE target before the id (default /post/)
#     --cwd DIR          working directory of the service (default: repo root)
#     --env NAME=VALUE   extra environment of the service (repeatable)
#     --seconds N        length of each measured run (default 10)
#     --connections N    wrk connections and pgbench clients (default 64)
#     --log FILE         keep the service's standard error (default: dropped)
#
# wrk (keep-alive connections) runs GET of random existing rows, POST, PUT of
# random existing rows and DELETE of existing rows, each once; pgbench runs
# the equivalent statements as custom scripts at as many clients: select by
# id and insert ... returning id (-M prepared, and -M extended, which
# parses every statement anew as the service's create does) and update
# (-M prepared). The table gives the ratios and the service's resident
# memory at rest and under load.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)

program=$ROOT/build/bin/quill-mux
listen=bind
collection=/post
item=/post/
cwd=$ROOT
seconds=10
connections=64
logfile=/dev/null
extra_env=()
while [ $# -gt 0 ]; do
  case $1 in
    --program) program=$2; shift 2 ;;
    --listen) listen=$2; shift 2 ;;
    --collection) collection=$2; shift 2 ;;
    --item) item=$2; shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --log) logfile=$2; shift 2 ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
case $program in /*) ;; *) [ -x "$ROOT/build/bin/$program" ] && program=$ROOT/build/bin/$program ;; esac
[ "$program" = "$ROOT/build/bin/quill-mux" ] && { cd "$ROOT"; build_preset release >/dev/null; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
name=$(basename "$program")

rows=100000                               # ids 1..rows for GET and PUT
deletable=$((seconds * 150000 + 100000))  # more rows than DELETE can reach
wrk_threads=4
pg_jobs=8

tmp=$(mktemp -d /tmp/qt-bench-quill.XXXXXX)
chmod 755 "$tmp"
pgport=$(free_port)
svcport=$(free_port)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
log "PostgreSQL on 127.0.0.1:$pgport"
pg_start "$tmp/data" "$pgport"
psql_() { as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$pgport" -U quill -d quill -qAt "$@"; }
log "seeding $rows rows to read and update, $deletable to delete"
psql_ -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
          from generate_series(1, $((rows + deletable))) g" >/dev/null
psql_ -c "vacuum analyze posts" >/dev/null

cat >"$tmp/select.sql" <<SQL
\set id random(1, $rows)
select id, content, author from posts where id = :id;
SQL
cat >"$tmp/insert.sql" <<SQL
insert into posts (content, author) values ('hello from the benchmark', 'bench') returning id;
SQL
cat >"$tmp/update.sql" <<SQL
\set id random(1, $rows)
update posts set content = 'updated by the benchmark', author = 'bench' where id = :id;
SQL
chmod 644 "$tmp"/*.sql

# pgbench SCRIPT MODE: transactions per second.
# Each measured run starts right after a checkpoint, so that none pays for
# the previous one's write-ahead log (a checkpoint falling inside a run
# makes every first write of a page log the whole page).
checkpoint() { as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$pgport" -U "$PG_SUPERUSER" -d quill -qAt -c checkpoint >/dev/null; }

pgbench_() {
  checkpoint
  as_db_owner "$PG_BIN/pgbench" -h 127.0.0.1 -p "$pgport" -U quill -n -c "$connections" \
    -j "$pg_jobs" -T "$seconds" -M "$2" -f "$1" quill 2>/dev/null |
    awk '/^tps/ { printf "%d", $3 }'
}

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0; }
peak_rss=0
# Samples the service's resident memory while a load runs.
watch_rss() {
  local peak=0
  while [ -f "$tmp/loading" ]; do
    local now; now=$(rss_kib)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  echo "$peak" >"$tmp/peak"
}

# wrk SCRIPT [SECONDS]: requests per second, and the count of answers that
# were not 2xx/3xx, as "RATE ERRORS".
wrk_() {
  local script=$1 secs=${2:-$seconds}
  checkpoint
  touch "$tmp/loading"
  watch_rss &
  local watcher=$!
  local out
  out=$(ITEM=$item COLLECTION=$collection ROWS=$rows FIRST=$((rows + 1)) THREADS=$wrk_threads \
    wrk -t "$wrk_threads" -c "$connections" -d "${secs}s" -s "$here/$script" \
    "http://127.0.0.1:$svcport")
  rm -f "$tmp/loading"
  wait "$watcher"
  local peak; peak=$(cat "$tmp/peak")
  [ "$peak" -gt "$peak_rss" ] && peak_rss=$peak
  local rate errors
  rate=$(awk '/^Requests\/sec/ { printf "%d", $2 }' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx/ { print $NF }' <<<"$out")
  echo "$rate ${errors:-0}"
}

log "starting $name on 127.0.0.1:$svcport"
env_args=(QUILL_DSN="$(pg_tcp_dsn "$pgport")" "${extra_env[@]}")
if [ "$listen" = bind ]; then
  (cd "$cwd" && exec env "${env_args[@]}" "$program" -bind "127.0.0.1:$svcport" >"$tmp/stdout" 2>"$logfile") &
else
  (cd "$cwd" && exec env "${env_args[@]}" HOST=127.0.0.1 PORT="$svcport" "$program" >"$tmp/stdout" 2>"$logfile") &
fi
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$svcport$item""1" && break
  sleep 0.1
done
kill -0 "$pid" || { echo "$name did not start" >&2; exit 1; }
sleep 0.5
rest_rss=$(rss_kib)

log "pgbench select (prepared, extended)"
sel_prep=$(pgbench_ "$tmp/select.sql" prepared)
sel_ext=$(pgbench_ "$tmp/select.sql" extended)
log "wrk GET (after a 2 s warm-up)"
wrk_ get.lua 2 >/dev/null
read -r get get_err <<<"$(wrk_ get.lua)"
log "pgbench insert, wrk POST"
ins=$(pgbench_ "$tmp/insert.sql" prepared)
ins_ext=$(pgbench_ "$tmp/insert.sql" extended)
read -r post post_err <<<"$(wrk_ post.lua)"
log "pgbench update, wrk PUT, wrk DELETE"
upd=$(pgbench_ "$tmp/update.sql" prepared)
read -r put put_err <<<"$(wrk_ put.lua)"
read -r del del_err <<<"$(wrk_ delete.lua)"
sleep 1
after_rss=$(rss_kib)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo
echo "$name against pgbench, $connections connections/clients, ${seconds}s each, $(nproc) cores shared"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
printf '%-20s %12s %8s   %-28s %10s %7s %s\n' request "$name/s" non-2xx baseline "pgbench/s" ratio goal
printf '%-20s %12s %8s   %-28s %10s %7s %s\n' "GET ${item}:id" "$get" "$get_err" "select by id, -M prepared" "$sel_prep" "$(ratio "$get" "$sel_prep")" ">= 0.75"
printf '%-20s %12s %8s   %-28s %10s %7s\n' "" "" "" "select by id, -M extended" "$sel_ext" "$(ratio "$get" "$sel_ext")"
printf '%-20s %12s %8s   %-28s %10s %7s %s\n' "POST $collection" "$post" "$post_err" "insert returning, -M prepared" "$ins" "$(ratio "$post" "$ins")" ">= 0.8"
printf '%-20s %12s %8s   %-28s %10s %7s\n' "" "" "" "insert returning, -M extended" "$ins_ext" "$(ratio "$post" "$ins_ext")"
printf '%-20s %12s %8s   %-28s %10s %7s\n' "PUT ${item}:id" "$put" "$put_err" "update by id, -M prepared" "$upd" "$(ratio "$put" "$upd")"
printf '%-20s %12s %8s   %-28s %10s %7s\n' "DELETE ${item}:id" "$del" "$del_err" "update by id, -M prepared" "$upd" "$(ratio "$del" "$upd")"
echo "resident memory of $name: at rest $(mib "$rest_rss"), under load (peak) $(mib "$peak_rss"), after the load $(mib "$after_rss")"
