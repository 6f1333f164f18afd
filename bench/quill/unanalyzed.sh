#!/usr/bin/env bash
# GET of the three post services, and pgbench's select by id, while the
# posts table has no statistics that fit it: each round makes the table
# anew (autovacuum off for it, so that nothing analyzes it behind the
# measurement) and measures, one after the other, in three moments:
#
#   1. 1,000 rows, never analyzed: the services' prepared statements are
#      planned now (the new table invalidated their plans), on this state;
#   2. right after one statement inserted 200,000 more rows: nothing has
#      been analyzed, so the plans made in 1 are still the ones that run;
#   3. after ANALYZE, which invalidates every plan of the table.
#
#   bench/quill/unanalyzed.sh [options]
#     --service LIST     services, separated by commas (default
#                        quill-mux,quill-inject,quill-mvc)
#     --bin DIR          where the programs are (default build/bin, built
#                        first with the release preset)
#     --rounds N         rounds (default 3)
#     --seconds N        length of each measured run (default 5)
#     --connections N    wrk connections and pgbench clients (default 64)
#     --wrk-threads N    (default 4)   --pgbench-jobs N   pgbench threads (default 8)
#     --seed N           rows of moment 1 (default 1000)
#     --bulk N           rows the bulk insert adds (default 200000)
#     --seed-analyzed    analyze the table in moment 1 (a small table analyzed,
#                        such as --seed 5: there a sequential scan costs less
#                        than an index lookup, and a plan made then is kept
#                        through the bulk insert as well)
#
# wrk keeps its connections open and GETs random existing ids; pgbench runs
# `select id, content, author from posts where id = :id` with -M prepared
# (its statement is prepared anew at each of its runs, so it is planned on
# the moment's state) at as many clients. Round 1 runs the services first,
# round 2 pgbench first, and so on. A count(*) after the bulk insert sets
# the new rows' hint bits (a scan changes no statistics), so that the first
# run after it does not pay for them alone. Printed: every round's rate and
# the medians, the load average before each run, the processor time of
# PostgreSQL per GET (user+kernel, the whole cluster, from /proc: it tells
# a plan that scans the table from one that looks the id up, whatever else
# loads the machine), and for each service the
# median of its after-the-insert rate over its after-ANALYZE rate, and of
# its rate over pgbench's in each moment.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)
source "$here/services.sh"

services=quill-mux,quill-inject,quill-mvc
bin=
rounds=3
seconds=5
connections=64
wrk_threads=4
pg_jobs=8
seed=1000
bulk=200000
seed_analyzed=0
extra_env=()
while [ $# -gt 0 ]; do
  case $1 in
    --service) services=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --wrk-threads) wrk_threads=$2; shift 2 ;;
    --pgbench-jobs) pg_jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --bulk) bulk=$2; shift 2 ;;
    --seed-analyzed) seed_analyzed=1; shift ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a svc_list <<<"$services"
for s in "${svc_list[@]}"; do
  case $s in quill-mux | quill-inject | quill-mvc) ;; *) echo "unknown service $s" >&2; exit 2 ;; esac
done

if [ -z "$bin" ]; then
  bin=$ROOT/build/bin
  (cd "$ROOT" && build_preset release >/dev/null)
fi
bin=$(cd "$bin" && pwd)
for s in "${svc_list[@]}"; do
  [ -x "$bin/$s" ] || { echo "no program at $bin/$s" >&2; exit 1; }
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tmp=$(mktemp -d --tmpdir qt-bench-unanalyzed.XXXXXX)
chmod 755 "$tmp"
pgport=$(free_port)
declare -A pid port item collection
cleanup() {
  stop_services
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

log "PostgreSQL on port $pgport"
pg_start "$tmp/data" "$pgport"
postmaster=$(head -1 "$tmp/data/postmaster.pid")
dsn=$(pg_tcp_dsn "$pgport")
psql_() { as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$pgport" -U quill -d quill -qAt "$@"; }

# A posts table made anew with `rows` rows, analyzed only with --seed-analyzed.
fresh_table() {
  psql_ -c "drop table if exists posts" \
    -c "create table posts (id bigserial primary key, content text, author text)
          with (autovacuum_enabled = false)" \
    -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
          from generate_series(1, $1) g" >/dev/null
  [ "$seed_analyzed" = 0 ] || psql_ -c "analyze posts" >/dev/null
}
bulk_insert() {
  psql_ -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
              from generate_series(1, $bulk) g" -c "select count(*) from posts" >/dev/null
}

fresh_table "$seed"
for s in "${svc_list[@]}"; do
  log "starting $s"
  start_service "$s"
done

# measure WHO ROWS: one run of GETs of ids 1..ROWS; sets rate and pg_us
# (PostgreSQL's processor time per GET).
measure() {
  local who=$1 rows=$2 out count
  "$here/cpu_watch.py" snap "$tmp/before"
  if [ "$who" = pgbench ]; then
    printf '\\set id random(1, %s)\nselect id, content, author from posts where id = :id;\n' \
      "$rows" >"$tmp/get.sql"
    chmod 644 "$tmp/get.sql"
    out=$(as_db_owner "$PG_BIN/pgbench" -h 127.0.0.1 -p "$pgport" -U quill -n -c "$connections" \
      -j "$pg_jobs" -T "$seconds" -M prepared -f "$tmp/get.sql" quill 2>&1) || true
    rate=$(awk '/^tps/ { printf "%d", $3; exit }' <<<"$out")
    count=$(awk '/actually processed/ { print $NF }' <<<"$out")
  else
    out=$(ITEM=${item[$who]} ROWS=$rows wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" \
      -s "$here/get.lua" "http://127.0.0.1:${port[$who]}" 2>&1) || true
    rate=$(awk '/^Requests\/sec/ { printf "%d", $2 }' <<<"$out")
    count=$(awk '/requests in/ { print $1 }' <<<"$out")
    if grep -q "Non-2xx" <<<"$out"; then
      echo "$who answered GETs with errors:" >&2
      grep "Non-2xx" <<<"$out" >&2
    fi
  fi
  "$here/cpu_watch.py" snap "$tmp/after"
  eval "$("$here/cpu_watch.py" diff "$tmp/before" "$tmp/after" --ours "$$,$postmaster" \
    --postgres "$postmaster" --requests "${count:-0}")"
  pg_us="${postgres_user_us:--}+${postgres_sys_us:--}"
  [ -n "$rate" ] || { echo "no rate from $who:" >&2; echo "$out" | tail -5 >&2; rate=0; }
}

moments=(seed bulk analyzed)
seed_state="never analyzed"
[ "$seed_analyzed" = 0 ] || seed_state=analyzed
declare -A moment_label=([seed]="$seed rows, $seed_state" [bulk]="right after inserting $bulk more"
  [analyzed]="after ANALYZE")
declare -A res load cpu
# measure_moment MOMENT ROWS ROUND: every service and pgbench, in the round's order.
measure_moment() {
  local m=$1 rows=$2 round=$3 who order=("${svc_list[@]}" pgbench)
  if [ $((round % 2)) -eq 0 ]; then
    order=(pgbench)
    for ((i = ${#svc_list[@]} - 1; i >= 0; i--)); do order+=("${svc_list[$i]}"); done
  fi
  for who in "${order[@]}"; do
    load[$m,$who,$round]=$(cut -d' ' -f1 /proc/loadavg)
    log "round $round, $m: $who"
    measure "$who" "$rows"
    res[$m,$who,$round]=$rate
    cpu[$m,$who,$round]=$pg_us
  done
}

for round in $(seq "$rounds"); do
  [ "$round" = 1 ] || fresh_table "$seed"
  # The first GETs on the new table plan the services' statements on it.
  for s in "${svc_list[@]}"; do
    ITEM=${item[$s]} ROWS=$seed wrk -t 2 -c 8 -d 1s -s "$here/get.lua" "http://127.0.0.1:${port[$s]}" >/dev/null
  done
  measure_moment seed "$seed" "$round"
  bulk_insert
  measure_moment bulk $((seed + bulk)) "$round"
  psql_ -c "analyze posts" >/dev/null
  measure_moment analyzed $((seed + bulk)) "$round"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)]; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
row() { # LABEL VALUES...: one line of the table, the median last
  local label=$1; shift
  printf '  %-30s' "$label"
  local v line=""
  for v in "$@"; do printf ' %9s' "$v"; line+="$v "; done
  printf ' %9s\n' "$(median <<<"$line")"
}
# median of "USER+SYS" pairs, each part on its own
median_pair() {
  local u s
  u=$(tr ' ' '\n' | grep -v '^$' | tee "$tmp/pairs" | sed 's/+.*//' | median)
  s=$(sed 's/.*+//' "$tmp/pairs" | median)
  echo "$u+$s"
}
header="$(for r in $(seq "$rounds"); do printf ' %9s' "round $r"; done; printf ' %9s' median)"

echo
echo "GET of random ids on a posts table without fitting statistics: ${svc_list[*]} beside pgbench"
echo "  machine   $(nproc) cores shared by PostgreSQL, the services and the load generators;"
echo "            load average before: $load_before, after: $load_after"
echo "  load      wrk -t $wrk_threads -c $connections (keep-alive), ${seconds}s per run;" \
  "pgbench -M prepared -c $connections -j $pg_jobs -T $seconds"
echo "  database  PostgreSQL $(psql_ -c 'show server_version'), over TCP 127.0.0.1; autovacuum off for posts"
for m in "${moments[@]}"; do
  echo
  echo "${moment_label[$m]}  (GET/s)"
  printf '  %-30s%s\n' "" "$header"
  for who in pgbench "${svc_list[@]}"; do
    vals=(); loads=(); cpus=()
    for n in $(seq "$rounds"); do
      vals+=("${res[$m,$who,$n]}"); loads+=("${load[$m,$who,$n]}"); cpus+=("${cpu[$m,$who,$n]}")
    done
    row "$([ "$who" = pgbench ] && echo "pgbench select by id" || echo "$who")" "${vals[@]}"
    printf '  %-30s' "  PostgreSQL µs per GET"
    printf ' %9s' "${cpus[@]}"
    printf ' %9s\n' "$(printf '%s ' "${cpus[@]}" | median_pair)"
    printf '  %-30s' "  1-min load before"
    printf ' %9s' "${loads[@]}"
    echo
  done
done
echo
echo "ratios (median over rounds of each round's ratio)"
printf '  %-14s %22s %14s %14s %14s\n' "" "after insert/ANALYZE" "seed/pgbench" "insert/pgbench" "ANALYZE/pgbench"
for who in pgbench "${svc_list[@]}"; do
  held=""; declare -A vs=()
  for n in $(seq "$rounds"); do
    held+="$(ratio "${res[bulk,$who,$n]}" "${res[analyzed,$who,$n]}") "
    for m in "${moments[@]}"; do vs[$m]+="$(ratio "${res[$m,$who,$n]}" "${res[$m,pgbench,$n]}") "; done
  done
  printf '  %-14s %22s %14s %14s %14s\n' "$who" "$(median <<<"$held")" "$(median <<<"${vs[seed]}")" \
    "$(median <<<"${vs[bulk]}")" "$(median <<<"${vs[analyzed]}")"
  unset vs
done
