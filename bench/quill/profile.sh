#!/usr/bin/env bash
# Where a request's processor time goes: a post service (quill-mux by
# default) under the GET or POST load of bench/quill/run.sh (wrk, keep-alive
# connections; GET of random existing ids, POST of a new post) on a
# throwaway PostgreSQL, measured three times over, each run on its own:
#   1. plain: requests per second, and processor time per request of the service
#      and of PostgreSQL (the whole cluster), user and kernel, from /proc;
#   2. counted (perf stat on the service and on its backends): system calls
#      per request by kind, context switches (wake-ups) per request; then traced
#      (perf trace -s on the service): time inside each kind of call;
#   3. sampled (perf record, cpu-clock): the functions the time goes to, the
#      kernel's and the programs' own.
# When perf cannot run, 2 falls back to strace -c -f (slower: it stops the
# process at every call, which changes the timing: rough counts) and 3 is
# skipped.
#
#   bench/quill/profile.sh [--service NAME] [--request get|post] [--bin DIR]
#                          [--seconds N] [--connections N] [--db-path tcp|unix]
#                          [--env NAME=VALUE] [--out DIR] [--no-perf]
#
# --service: quill-mux (default), quill-inject or quill-mvc; --request: get
# (default) or post; --bin: where the program is (default build/bin, built first with the release
# preset); --env: environment of the service (repeatable, e.g.
# QUILL_EVENT_LOOPS=4); --out: keep perf's data and reports there (default: a
# temporary directory, removed); --no-perf: the strace fallback even where perf
# runs. Takes about 5 x --seconds (default 10) plus
# start-up.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)

bin=
service=quill-mux
request=get
seconds=10
connections=64
wrk_threads=4
db_path=tcp
rows=100000
out=
no_perf=0
extra_env=()
while [ $# -gt 0 ]; do
  case $1 in
    --service) service=$2; shift 2 ;;
    --request) request=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --db-path) db_path=$2; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-perf) no_perf=1; shift ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
case $service in quill-mux | quill-inject | quill-mvc) ;; *) echo "unknown service $service" >&2; exit 2 ;; esac
case $request in get | post) ;; *) echo "--request is get or post" >&2; exit 2 ;; esac
REQ=${request^^}
if [ -z "$bin" ]; then
  bin=$ROOT/build/bin
  (cd "$ROOT" && build_preset release >/dev/null)
fi
bin=$(cd "$bin" && pwd)
[ -x "$bin/$service" ] || { echo "no program at $bin/$service" >&2; exit 1; }

tmp=$(mktemp -d --tmpdir qt-profile-quill.XXXXXX)
chmod 755 "$tmp"
[ -n "$out" ] && mkdir -p "$out" && out=$(cd "$out" && pwd)
results=${out:-$tmp}
pgport=$(free_port)
declare -A port item collection pid
svc=
cleanup() {
  svc=${pid[$service]:-}
  if [ -n "$svc" ] && kill -0 "$svc" 2>/dev/null; then
    kill -INT "$svc" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc" 2>/dev/null || true
  fi
  pg_stop "$tmp/data"
  rm -rf "$tmp"
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
log "PostgreSQL on port $pgport, seeding $rows rows"
pg_start "$tmp/data" "$pgport"
postmaster=$(head -1 "$tmp/data/postmaster.pid")
if [ "$db_path" = tcp ]; then
  pghost=127.0.0.1 dsn=$(pg_tcp_dsn "$pgport")
else
  pghost=$tmp/data dsn=$(pg_dsn "$tmp/data" "$pgport")
fi
psql_() { as_db_owner "$PG_BIN/psql" -h "$pghost" -p "$pgport" -U quill -d quill -qAt "$@"; }
psql_ -c "insert into posts (content, author) select 'content ' || g, 'author ' || g
          from generate_series(1, $rows) g" >/dev/null
psql_ -c "vacuum analyze posts" >/dev/null

source "$here/services.sh"
log "starting $service"
start_service "$service"
svc=${pid[$service]}

# wrk_ SECONDS: the load; prints the number of requests answered.
wrk_() {
  ITEM=${item[$service]} COLLECTION=${collection[$service]} ROWS=$rows wrk -t "$wrk_threads" \
    -c "$connections" -d "${1}s" -s "$here/$request.lua" "http://127.0.0.1:${port[$service]}" \
    >"$tmp/wrk.out" 2>&1 || true
  awk '/requests in/ { print $1 }' "$tmp/wrk.out"
}
log "warm-up: 2 s"
wrk_ 2 >/dev/null
backends=$(psql_ -c "select string_agg(pid::text, ',') from pg_stat_activity
  where application_name = '$service' and backend_type = 'client backend'")
nbackends=$(tr ',' '\n' <<<"$backends" | grep -c . || true)
threads=$(awk '/^Threads/ { print $2 }' "/proc/$svc/status")

log "1. plain run, ${seconds}s"
"$here/cpu_watch.py" snap "$tmp/before"
requests=$(wrk_ "$seconds")
"$here/cpu_watch.py" snap "$tmp/after"
rate=$(awk '/^Requests\/sec/ { printf "%d", $2 }' "$tmp/wrk.out")
eval "$("$here/cpu_watch.py" diff "$tmp/before" "$tmp/after" --ours "$$,$postmaster" \
  --service "$svc" --postgres "$postmaster" --client $$ --requests "$requests")"

# Whether perf can count and sample here (a VM may hide the hardware
# counters; the software events and tracepoints suffice).
perf_ok=0
if [ "$no_perf" = 0 ] && command -v perf >/dev/null && perf stat -e task-clock,raw_syscalls:sys_enter true >/dev/null 2>&1; then
  perf_ok=1
fi
calls=(read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait epoll_ctl
  futex poll ppoll io_uring_enter accept4 close getsockopt setsockopt)
events="task-clock,context-switches,cpu-migrations,page-faults,raw_syscalls:sys_enter"
for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done

# counts NAME PIDS: perf stat of PIDS during a load of --seconds; writes
# "event count" lines to $results/NAME.counts.
counts() {
  local name=$1 pids=$2
  perf stat -x, -e "$events" -p "$pids" -o "$results/$name.stat" -- sleep "$seconds" 2>/dev/null &
  local perf_pid=$!
  echo "$(wrk_ "$seconds")" >"$tmp/$name.requests"
  wait "$perf_pid" || true
  awk -F, '$1 ~ /^[0-9.]+$/ { sub(/^syscalls:sys_enter_/, "", $3); sub(/^raw_syscalls:sys_enter$/, "all", $3); print $3, $1 }' \
    "$results/$name.stat" >"$results/$name.counts"
}

if [ "$perf_ok" = 1 ]; then
  log "2. counted run (perf stat on $service, then on its $nbackends backends), ${seconds}s each"
  counts service "$svc"
  counts postgres "$backends"
  log "2b. traced run (perf trace -s on $service), ${seconds}s"
  timeout -s INT "$seconds" perf trace -s -p "$svc" -o "$results/service.trace" 2>/dev/null &
  tracer=$!
  echo "$(wrk_ "$seconds")" >"$tmp/trace.requests"
  wait "$tracer" || true
  log "3. sampled run (perf record on $service and its backends), ${seconds}s"
  perf record -q -F 1999 -p "$svc" -o "$results/service.perf" -- sleep "$seconds" 2>/dev/null &
  rec1=$!
  perf record -q -F 1999 -p "$backends" -o "$results/postgres.perf" -- sleep "$seconds" 2>/dev/null &
  rec2=$!
  wrk_ "$seconds" >/dev/null
  wait "$rec1" "$rec2" || true
  for who in service postgres; do
    perf report -i "$results/$who.perf" --stdio --no-children --sort dso,sym --percent-limit 0.7 \
      2>/dev/null | grep -v '^#' | grep -v '^$' >"$results/$who.symbols" || true
    perf report -i "$results/$who.perf" --stdio --no-children --sort dso 2>/dev/null |
      grep -v '^#' | grep -v '^$' >"$results/$who.dsos" || true
  done
else
  log "2. perf cannot run here: strace -c -f on $service, then on its backends, ${seconds}s each"
  for who in service postgres; do
    p=$svc; [ $who = postgres ] && p=$backends
    args=(); for x in ${p//,/ }; do args+=(-p "$x"); done
    timeout -s INT "$seconds" strace -q -c -f -o "$results/$who.strace" "${args[@]}" 2>/dev/null &
    st=$!
    echo "$(wrk_ "$seconds")" >"$tmp/$who.requests"
    wait "$st" || true
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$results/$who.strace" \
      >"$results/$who.counts" || true
    awk '{ s += $2 } END { print "all", s }' "$results/$who.counts" >>"$results/$who.counts"
  done
fi

per() { awk -v n="$1" -v d="$2" 'BEGIN { if (d > 0) printf "%.2f", n / d; else print "-" }'; }
# table NAME: system calls and switches per request from NAME.counts
table() {
  local name=$1 n; n=$(cat "$tmp/$name.requests")
  [ "${n:-0}" -gt 0 ] || { echo "    (no requests counted)"; return; }
  awk -v n="$n" -v req="$REQ" '$1 == "all" { all = $2 } $1 == "context-switches" { cs = $2 }
    END { printf "    system calls per " req " %.2f", all / n
          if (cs != "") printf "; context switches per " req " %.2f", cs / n
          print "" }' "$results/$name.counts"
  # by kind, the most frequent first; "other": every call not named here
  awk -v n="$n" '$1 == "all" { all = $2 } $1 != "all" && $1 !~ /-|clock/ { named += $2; if ($2 / n >= 0.005) printf "%s %.2f\n", $1, $2 / n }
    END { if (all > named) printf "other %.2f\n", (all - named) / n }' "$results/$name.counts" |
    sort -k2 -gr | awk '{ line = line sprintf(" %s %s,", $1, $2) } END { sub(/,$/, "", line); print "   " line }'
}

echo
echo "$service under $REQ ${collection[$service]}$([ "$request" = get ] && echo /:id), wrk -t $wrk_threads -c $connections (keep-alive), ${seconds}s per run"
echo "machine: $(nproc) cores; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$service: $threads threads, $nbackends database connections over $db_path${extra_env[*]:+; ${extra_env[*]}}"
echo
echo "1. plain run: $rate $REQ/s"
echo "   processor time per $REQ, µs (user + kernel):"
echo "     $service    $service_user_us + $service_sys_us"
echo "     PostgreSQL   $postgres_user_us + $postgres_sys_us   (the whole cluster)"
echo "     wrk          $client_user_us + $client_sys_us"
echo "   machine: $machine_cores cores busy, of which others' $other_cores${busy_others:+ ($busy_others)}"
if [ "$perf_ok" = 1 ]; then
  echo "2. counted (perf stat; each count per $REQ answered during it):"
else
  echo "2. counted (strace -c -f: it stops the threads at every call, which changes the timing; rough counts):"
fi
echo "   $service:"; table service
echo "   its PostgreSQL backends:"; table postgres
if [ "$perf_ok" = 1 ]; then
  # perf trace -s: one table per thread; summed by call. A call's time is
  # from entry to return: processor time for the calls that do not wait,
  # waiting included for epoll_wait, poll and futex.
  echo "   $service, time inside system calls (perf trace; it slows the calls, compare them with each other):"
  awk -v n="$(cat "$tmp/trace.requests")" '
    $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && $4 ~ /^[0-9.]+$/ && NF >= 8 { calls[$1] += $2; failed[$1] += $3; ms[$1] += $4 }
    END { if (n > 0) for (k in calls) if (calls[k] / n >= 0.005)
            printf "%s %.2f %.2f %.2f\n", k, ms[k] * 1000 / n, ms[k] * 1000 / calls[k], failed[k] / n }' \
    "$results/service.trace" | sort -k2 -gr |
    awk -v req="$REQ" '{ printf "     %-14s %6s µs per " req ", %5s µs per call, %s failed per " req " (EAGAIN and the like)\n", $1, $2, $3, $4 }'
  for who in service postgres; do
    echo "3. sampled, $([ $who = service ] && echo "$service" || echo "its PostgreSQL backends"): share of samples by object, then the functions above 0.7 %"
    head -6 "$results/$who.dsos" | sed 's/^/     /'
    head -25 "$results/$who.symbols" | sed 's/^/     /'
  done
fi
[ -n "$out" ] && echo "perf data and reports kept in $out"
