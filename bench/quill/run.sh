#!/usr/bin/env bash
# A post service under wrk beside pgbench on the same throwaway PostgreSQL,
# in one run, round after round:
#
#   bench/quill/run.sh [options]
#     --service LIST     quill-mux (default), quill-inject, quill-mvc, or several
#                        separated by commas (each measured beside pgbench, and
#                        the others beside quill-mux, or else the first)
#     --bin DIR          where the programs are (default build/bin, built first
#                        with the release preset)
#     --baseline DIR     another build's programs, each measured in the same
#                        rounds as "baseline:NAME" and compared with its own
#     --requests LIST    get,post (default); put adds PUT beside pgbench update
#     --rounds N         rounds (default 3)
#     --seconds N        length of each measured run (default 10)
#     --connections N    wrk connections and pgbench clients (default 64)
#     --wide N           GET also at N connections and clients, in a table of
#                        its own (default 256; 0 leaves it out)
#     --wrk-threads N    (default 4)   --pgbench-jobs N   pgbench threads (default 8)
#     --db-path tcp|unix how pgbench and the services reach PostgreSQL: TCP on
#                        127.0.0.1 (default) or its Unix socket; the same for both
#     --rows N           ids 1..N exist and GET/PUT pick among them (default 100000)
#     --env NAME=VALUE   environment of the services (repeatable), such as
#                        QUILL_EVENT_LOOPS=8 or QUILL_DB_POOL_SIZE=32
#     --max-load X       busy when the 1-minute load average is above X before
#                        the first run (default 1.5)
#     --max-other X      busy when other processes use more than X cores during
#                        a run, one of them or together (default 1.0)
#     --force            measure and print ratios on a busy machine, marked as
#                        not counting
#     --hold SECONDS     afterwards keep the services and PostgreSQL up this
#                        long for a measurement from outside (see below)
#     --log DIR          keep each service's output there
#
# Each round measures, for each request, every service with wrk (keep-alive
# connections; GET of random existing ids, POST of a new post, PUT of a
# random existing id) and pgbench with the equivalent statement at as many
# clients (-M prepared: select by id, insert ... returning id, update by
# id), and GET again at --wide connections. Round 1 runs the services first, round 2 pgbench first, and so on,
# so that neither always runs on a warmer (or more bloated) database. Each
# run starts right after a checkpoint, so that none pays for the previous
# one's write-ahead log. The table gives every round, the medians, and the
# ratio of each round's service rate to that round's pgbench rate; the
# median of those is the figure. Beside the rates: processor time per
# request of the service, of PostgreSQL and of the load generator (user and
# kernel, from /proc: all three share the machine's cores, so a service that
# needs more of them per request than pgbench does cannot keep up with it),
# resident memory of each service, the load average before and after, the
# PostgreSQL settings and the services' event loops and connections. And
# each run's latency in µs, mean/median/99th percentile: wrk's (--latency)
# for a service; pgbench's mean ("latency average": clients over rate). Its
# median and 99th percentile are not printed: pgbench times a transaction
# with a clock each thread reads only now and then, and its log (-l) shows
# most of them as 0 µs, so percentiles from it would be wrong.
#
# Refuses: when the 1-minute load average is above --max-load before
# anything starts (the benchmark's own runs raise it for minutes after, so
# later rounds are judged by what other processes used during them instead),
# or when during a run another process used more than --max-other cores, or
# all others together did (named in the output), no ratio is printed and the
# exit status is 3, unless --force is given, which prints them marked as not
# counting.
#
# Checking it from outside: run with --hold 120; it then prints the address
# of each service and a plain wrk command line with the same setup (threads,
# connections, script, ids), e.g.
#   ITEM=/post/ ROWS=100000 wrk -t 4 -c 64 -d 10s -s bench/quill/get.lua http://127.0.0.1:PORT
# Run it by hand in another shell while it holds: its Requests/sec must be
# within 10 % of the median printed for that service. Setting it all up by
# hand (scripts/lib/pg.sh's pg_start, the rows seeded as below, the service
# started with QUILL_DSN over the same path) must agree as well.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)
source "$here/services.sh"

services=quill-mux
bin=
baseline_bin=
requests=get,post
rounds=3
seconds=10
connections=64
wide=256
wrk_threads=4
pg_jobs=8
db_path=tcp
rows=100000
max_load=1.5
max_other=1.0
force=0
hold=0
logdir=
extra_env=()
while [ $# -gt 0 ]; do
  case $1 in
    --service) services=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --baseline) baseline_bin=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --wide) wide=$2; shift 2 ;;
    --wrk-threads) wrk_threads=$2; shift 2 ;;
    --pgbench-jobs) pg_jobs=$2; shift 2 ;;
    --db-path) db_path=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --max-load) max_load=$2; shift 2 ;;
    --max-other) max_other=$2; shift 2 ;;
    --force) force=1; shift ;;
    --hold) hold=$2; shift 2 ;;
    --log) logdir=$2; shift 2 ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a svc_list <<<"$services"
IFS=, read -r -a req_list <<<"$requests"
for s in "${svc_list[@]}"; do
  case $s in quill-mux | quill-inject | quill-mvc) ;; *) echo "unknown service $s" >&2; exit 2 ;; esac
done
for r in "${req_list[@]}"; do
  case $r in get | post | put) ;; *) echo "unknown request $r (get, post, put)" >&2; exit 2 ;; esac
done
case $db_path in tcp | unix) ;; *) echo "--db-path is tcp or unix" >&2; exit 2 ;; esac
# GET at the wide count is one more kind of request, "get@N", with its table.
if [ "$wide" -gt 0 ] && [ "$wide" != "$connections" ]; then
  for r in "${req_list[@]}"; do [ "$r" = get ] && req_list+=("get@$wide"); done
fi
gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
busy=()
if gt "${load_before%% *}" "$max_load"; then
  busy+=("1-minute load average ${load_before%% *} > $max_load before the first run")
  if [ "$force" = 0 ]; then
    echo "the machine is busy (load average $load_before, more than $max_load): no figures; wait, or --force" >&2
    exit 3
  fi
fi

if [ -z "$bin" ]; then
  bin=$ROOT/build/bin
  (cd "$ROOT" && build_preset release >/dev/null)
fi
bin=$(cd "$bin" && pwd)
for s in "${svc_list[@]}"; do
  [ -x "$bin/$s" ] || { echo "no program at $bin/$s" >&2; exit 1; }
done
if [ -n "$baseline_bin" ]; then
  baseline_bin=$(cd "$baseline_bin" && pwd)
  for s in "${svc_list[@]}"; do
    [ -x "$baseline_bin/$s" ] || { echo "no program at $baseline_bin/$s" >&2; exit 1; }
  done
  for s in "${svc_list[@]}"; do svc_list+=("baseline:$s"); done
fi

tmp=$(mktemp -d --tmpdir qt-bench-quill.XXXXXX)
chmod 755 "$tmp"
pgport=$(free_port)
declare -A pid port item collection
cleanup() {
  local s
  stop_services
  if [ -n "$logdir" ]; then
    for s in "${!pid[@]}"; do cp "$tmp/$s.out" "$tmp/$s.err" "$logdir/" 2>/dev/null || true; done
  fi
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "$logdir" ] && mkdir -p "$logdir"

log "PostgreSQL on port $pgport, seeding $rows rows"
# Room for pgbench's clients at the widest count beside every service's
# connections, which stay open while pgbench runs.
widest=$((wide > connections ? wide : connections))
PG_MAX_CONNECTIONS=$((widest + 64 * ${#svc_list[@]} + 50)) pg_start "$tmp/data" "$pgport"
postmaster=$(head -1 "$tmp/data/postmaster.pid")
if [ "$db_path" = tcp ]; then
  pghost=127.0.0.1
  dsn=$(pg_tcp_dsn "$pgport")
  path_text="TCP 127.0.0.1:$pgport"
else
  pghost=$tmp/data
  dsn=$(pg_dsn "$tmp/data" "$pgport")
  path_text="Unix socket $tmp/data/.s.PGSQL.$pgport"
fi
psql_() { as_db_owner "$PG_BIN/psql" -h "$pghost" -p "$pgport" -U quill -d quill -qAt "$@"; }
psql_ -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
          from generate_series(1, $rows) g" >/dev/null
psql_ -c "vacuum analyze posts" >/dev/null
pg_settings=$(psql_ -F ' ' -c "select name, current_setting(name) from pg_settings
  where name in ('server_version', 'fsync', 'synchronous_commit', 'full_page_writes',
                 'shared_buffers', 'max_connections') order by name" | tr '\n' ',' | sed 's/,$//; s/,/, /g')

cat >"$tmp/get.sql" <<SQL
\set id random(1, $rows)
select id, content, author from posts where id = :id;
SQL
cat >"$tmp/post.sql" <<SQL
insert into posts (content, author) values ('hello from the benchmark', 'bench') returning id;
SQL
cat >"$tmp/put.sql" <<SQL
\set id random(1, $rows)
update posts set content = 'updated by the benchmark', author = 'bench' where id = :id;
SQL
chmod 644 "$tmp"/*.sql

checkpoint() { as_db_owner "$PG_BIN/psql" -h "$pghost" -p "$pgport" -U "$PG_SUPERUSER" -d quill -qAt -c checkpoint >/dev/null; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
declare -A rest_rss peak_rss
# Samples a service's resident memory while a load runs.
watch_rss() {
  local p=$1 peak=0 now
  while [ -f "$tmp/loading" ]; do
    now=$(rss_kib "$p")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  echo "$peak" >"$tmp/peak"
}

# wrk_ SERVICE REQUEST SECONDS [CONNECTIONS]: wrk's report, with its latency
# distribution; wrk_cmd: the same as a command line.
wrk_() {
  ITEM=${item[$1]} COLLECTION=${collection[$1]} ROWS=$rows wrk -t "$wrk_threads" -c "${4:-$connections}" \
    -d "${3}s" --latency -s "$here/$2.lua" "http://127.0.0.1:${port[$1]}" 2>&1
}
wrk_cmd() {
  echo "ITEM=${item[$1]} COLLECTION=${collection[$1]} ROWS=$rows wrk -t $wrk_threads -c $connections -d ${3}s -s $here/$2.lua http://127.0.0.1:${port[$1]}"
}

# wrk_latency REPORT: "MEAN/MEDIAN/P99" in µs from wrk --latency's report.
wrk_latency() {
  awk 'function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    $1 == "Latency" && mean == "" { mean = us($2) } $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) }
    END { if (p50 != "") printf "%d/%d/%d", mean, p50, p99; else print "-" }' <<<"$1"
}
# pgbench_latency REPORT: "MEAN/-/-" in µs from pgbench's latency average.
pgbench_latency() {
  awk '/^latency average/ { printf "%d/-/-", $4 * 1000; found = 1 } END { if (!found) print "-" }' <<<"$1"
}

# measure WHO REQUEST: one run after a checkpoint, with the processor time
# of everything on the machine around it. Sets rate, count, errors, latency
# and the assignments of cpu_watch.py diff. REQUEST "get@N" is GET at N
# connections.
measure() {
  local who=$1 r=${2%@*} conns=$connections out
  [ "$2" != "$r" ] && conns=${2#*@}
  checkpoint
  "$here/cpu_watch.py" snap "$tmp/before"
  if [ "$who" = pgbench ]; then
    out=$(as_db_owner "$PG_BIN/pgbench" -h "$pghost" -p "$pgport" -U quill -n -c "$conns" \
      -j "$pg_jobs" -T "$seconds" -M prepared -f "$tmp/$r.sql" quill 2>&1) || true
    rate=$(awk '/^tps/ { printf "%d", $3; exit }' <<<"$out")
    count=$(awk '/actually processed/ { print $NF }' <<<"$out")
    errors=$(awk '/failed transactions/ { print $5 }' <<<"$out")
    latency=$(pgbench_latency "$out")
  else
    touch "$tmp/loading"
    watch_rss "${pid[$who]}" &
    local watcher=$!
    out=$(wrk_ "$who" "$r" "$seconds" "$conns") || true
    latency=$(wrk_latency "$out")
    rm -f "$tmp/loading"
    wait "$watcher"
    local peak; peak=$(cat "$tmp/peak")
    [ "$peak" -gt "${peak_rss[$who]:-0}" ] && peak_rss[$who]=$peak
    rate=$(awk '/^Requests\/sec/ { printf "%d", $2 }' <<<"$out")
    count=$(awk '/requests in/ { print $1 }' <<<"$out")
    errors=$(awk '/Non-2xx or 3xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
      END { print n + 0 }' <<<"$out")
  fi
  "$here/cpu_watch.py" snap "$tmp/after"
  local ours=$$,$postmaster
  eval "$("$here/cpu_watch.py" diff "$tmp/before" "$tmp/after" --ours "$ours" \
    --postgres "$postmaster" --client $$ --requests "${count:-0}" --threshold "$max_other" \
    ${pid[$who]:+--service "${pid[$who]}"})"
  [ -n "$rate" ] || { echo "no rate from $who $r:" >&2; echo "$out" | tail -5 >&2; rate=0; }
  if [ -n "$busy_others" ]; then
    busy+=("$who ${2^^} round $round: $busy_others")
  elif gt "$other_cores" "$max_other"; then
    busy+=("$who ${2^^} round $round: other processes used $other_cores cores")
  fi
}

for s in "${svc_list[@]}"; do
  log "starting $s"
  start_service "$s"
done
sleep 0.5
for s in "${svc_list[@]}"; do rest_rss[$s]=$(rss_kib "${pid[$s]}"); done
log "warm-up: 2 s of GET on each service"
for s in "${svc_list[@]}"; do
  wrk_ "$s" get 2 >/dev/null
done
# What each service holds open to PostgreSQL after the warm-up (libpq names
# its connections after PGAPPNAME), and its threads.
declare -A db_conns
while read -r app n; do db_conns[$app]=$n; done < <(psql_ -F ' ' -c \
  "select application_name, count(*) from pg_stat_activity where backend_type = 'client backend'
   group by 1")
declare -A threads
for s in "${svc_list[@]}"; do threads[$s]=$(awk '/^Threads/ { print $2 }' "/proc/${pid[$s]}/status"); done

declare -A res
declare -A round_load
for round in $(seq "$rounds"); do
  round_load[$round]=$(cut -d' ' -f1 /proc/loadavg)
  order=("${svc_list[@]}" pgbench)
  if [ $((round % 2)) -eq 0 ]; then
    order=(pgbench)
    for ((i = ${#svc_list[@]} - 1; i >= 0; i--)); do order+=("${svc_list[$i]}"); done
  fi
  for r in "${req_list[@]}"; do
    for who in "${order[@]}"; do
      log "round $round: ${r^^} $who"
      measure "$who" "$r"
      res[$r,$who,$round]=$rate
      res[$r,$who,$round,err]=$errors
      res[$r,$who,$round,cpu]="${service_user_us:--}+${service_sys_us:--}"
      res[$r,$who,$round,pg]="${postgres_user_us}+${postgres_sys_us}"
      res[$r,$who,$round,client]="${client_user_us}+${client_sys_us}"
      res[$r,$who,$round,lat]=$latency
      unset service_user_us service_sys_us
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)]; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# median of "USER+SYS" pairs, each part on its own
median_pair() {
  local u s
  u=$(tr ' ' '\n' | grep -v '^$' | tee "$tmp/pairs" | sed 's/+.*//' | median)
  s=$(sed 's/.*+//' "$tmp/pairs" | median)
  echo "$u+$s"
}
declare -A baseline=([get]="pgbench select by id" [post]="pgbench insert returning" [put]="pgbench update by id")
counting=1
[ ${#busy[@]} -gt 0 ] && counting=0
row() { # LABEL VALUES...: one line of the table, the median last
  local label=$1; shift
  printf '  %-34s' "$label"
  local v line=""
  for v in "$@"; do printf ' %9s' "$v"; line+="$v "; done
  printf ' %9s\n' "$(median <<<"$line")"
}

echo
echo "${svc_list[*]} beside pgbench: $connections connections/clients, ${seconds}s per run, $rounds rounds"
echo "depends on:"
echo "  machine        $(nproc) cores shared by PostgreSQL, the service and the load generator;"
echo "                 load average before: $load_before, after: $load_after; 1-minute before each round:$(for n in $(seq "$rounds"); do printf ' %s' "${round_load[$n]}"; done)"
echo "                 (the runs raise it themselves: what other processes used during each run decides)"
echo "  load           wrk -t $wrk_threads -c $connections (keep-alive); pgbench -M prepared -c $connections -j $pg_jobs;"
echo "                 ids 1..$rows (GET and PUT pick at random: the table fits in shared_buffers);"
echo "                 round 1 services first, round 2 pgbench first, ...; a checkpoint before each run"
echo "  database       PostgreSQL $pg_settings"
echo "  database path  $path_text, for pgbench and the services alike"
for s in "${svc_list[@]}"; do
  loops=$(printf '%s\n' "${extra_env[@]}" | sed -n 's/^QUILL_EVENT_LOOPS=//p' | tail -1)
  pool=$(printf '%s\n' "${extra_env[@]}" | sed -n 's/^QUILL_DB_POOL_SIZE=//p' | tail -1)
  printf '  %-14s QUILL_EVENT_LOOPS=%s, QUILL_DB_POOL_SIZE=%s; after the warm-up %s threads, %s database connections\n' \
    "$s" "${loops:-unset}" "${pool:-unset}" "${threads[$s]}" "${db_conns[$s]:-0}"
done
echo
# The others are compared with quill-mux when it runs, else with the first;
# with a baseline, each also with its baseline.
reference=${svc_list[0]}
for s in "${svc_list[@]}"; do [ "$s" = quill-mux ] && reference=quill-mux; done
header="$(for r in $(seq "$rounds"); do printf ' %9s' "round $r"; done; printf ' %9s' median)"
# latency_row WHO REQUEST: each round's mean/median/p99 latency, then the
# median of the rounds' means, of their medians and of their 99th percentiles.
latency_row() {
  local vals=() n part out=""
  for n in $(seq "$rounds"); do vals+=("${res[$2,$1,$n,lat]:--}"); done
  for part in 1 2 3; do
    out+=$(printf '%s\n' "${vals[@]}" | awk -F/ -v k=$part 'NF == 3 && $k != "-" { printf "%s ", $k }' | median)  || true
    [ $part -lt 3 ] && out+=/
  done
  printf '  %-34s' "  latency µs, mean/median/p99"
  printf ' %14s' "${vals[@]}"; printf ' %14s\n' "$out"
}
for r in "${req_list[@]}"; do
  first=${svc_list[0]}
  kind_=${r%@*}
  target="${item[$first]}:id"
  [ "$kind_" = post ] && target=${collection[$first]}
  at=""
  [ "$kind_" != "$r" ] && at=" at ${r#*@} connections"
  echo "${kind_^^} $target$at  (per second; µs: processor time per request, user+kernel)"
  printf '  %-34s%s\n' "" "$header"
  vals=(); for n in $(seq "$rounds"); do vals+=("${res[$r,pgbench,$n]}"); done
  row "${baseline[$kind_]}" "${vals[@]}"
  latency_row pgbench "$r"
  for kind in pg client; do
    vals=(); for n in $(seq "$rounds"); do vals+=("${res[$r,pgbench,$n,$kind]}"); done
    printf '  %-34s' "  $([ $kind = pg ] && echo PostgreSQL || echo pgbench) µs"
    printf ' %9s' "${vals[@]}"; printf ' %9s\n' "$(printf '%s ' "${vals[@]}" | median_pair)"
  done
  for s in "${svc_list[@]}"; do
    vals=(); for n in $(seq "$rounds"); do vals+=("${res[$r,$s,$n]}"); done
    row "$s" "${vals[@]}"
    latency_row "$s" "$r"
    errs=0; for n in $(seq "$rounds"); do errs=$((errs + ${res[$r,$s,$n,err]:-0})); done
    [ "$errs" -gt 0 ] && echo "    ($errs answers not 2xx/3xx or socket errors in all)"
    for kind in cpu pg client; do
      vals=(); for n in $(seq "$rounds"); do vals+=("${res[$r,$s,$n,$kind]}"); done
      case $kind in cpu) label=$s ;; pg) label=PostgreSQL ;; client) label=wrk ;; esac
      printf '  %-34s' "  $label µs"
      printf ' %9s' "${vals[@]}"; printf ' %9s\n' "$(printf '%s ' "${vals[@]}" | median_pair)"
    done
    if [ "$counting" = 1 ] || [ "$force" = 1 ]; then
      vals=(); for n in $(seq "$rounds"); do vals+=("$(ratio "${res[$r,$s,$n]}" "${res[$r,pgbench,$n]}")"); done
      row "  ratio $s / pgbench" "${vals[@]}"
      if [ -n "$baseline_bin" ] && [ "${s#baseline:}" = "$s" ]; then
        vals=(); for n in $(seq "$rounds"); do vals+=("$(ratio "${res[$r,$s,$n]}" "${res[$r,baseline:$s,$n]}")"); done
        row "  ratio $s / baseline:$s" "${vals[@]}"
      fi
      if [ "$s" != "$reference" ] && [ "${s#baseline:}" = "$s" ]; then
        vals=(); for n in $(seq "$rounds"); do vals+=("$(ratio "${res[$r,$s,$n]}" "${res[$r,$reference,$n]}")"); done
        row "  ratio $s / $reference" "${vals[@]}"
      fi
    fi
  done
done
for s in "${svc_list[@]}"; do
  printf 'resident memory of %s: at rest %s MiB, under load (peak) %s MiB, after the load %s MiB\n' "$s" \
    "$(awk -v k="${rest_rss[$s]}" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="${peak_rss[$s]:-0}" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$(rss_kib "${pid[$s]}")" 'BEGIN { printf "%.1f", k / 1024 }')"
done
status=0
if [ "$counting" = 0 ]; then
  echo
  echo "the machine was busy:"
  printf '  %s\n' "${busy[@]}"
  if [ "$force" = 1 ]; then
    echo "THESE FIGURES DO NOT COUNT (--force on a busy machine)"
  else
    echo "no ratio printed; measure again on a quiet machine (or --force to see them, not counting)"
    status=3
  fi
fi

if [ "$hold" -gt 0 ]; then
  echo
  echo "holding the services and PostgreSQL for ${hold}s; to measure from outside, run by hand:"
  for s in "${svc_list[@]}"; do echo "  $(wrk_cmd "$s" get "$seconds")"; done
  echo "  pgbench: as the postgres account if root, pgbench -h $pghost -p $pgport -U quill -n -c $connections -j $pg_jobs -T $seconds -M prepared -f FILE quill"
  echo "  with FILE holding:"; sed 's/^/    /' "$tmp/get.sql"
  sleep "$hold"
fi
exit "$status"
