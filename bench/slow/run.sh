#!/usr/bin/env bash
# Slow clients against each of the five programs, a build beside its
# baseline in one run:
#   trickle: COUNT connections each declare a body of 100,000 bytes (a JSON
#            post to the post services, one multipart file part to the
#            mosaic programs' upload URL) and send one byte of it every 2 s;
#   reader:  COUNT connections each ask for a 32 MiB static file and never
#            read (quill-mux serves no files: there each sends 32 pipelined
#            GETs of a 1 MiB post, the same 32 MiB unread);
#   answer:  (post services) COUNT connections each ask for the 1 MiB post
#            once and never read: answers held in memory, not files;
#   put:     (post services) PUT_COUNT PUTs of a 900 KB post, 32 at once,
#            each answer read (large bodies that come and go).
# After the clients have gone it waits 10 s and samples the server again
# (RSS after), so what a flood leaves behind shows beside its rest.
# For each program, kind and round, a fresh server is measured at rest and
# while the connections are held (bench/slow/slow.py hold): its threads,
# resident memory and open sockets, and 200 normal requests made beside
# them (median and maximum). Prints every round and the medians, the build
# beside its baseline, with the load average before and after each round.
#
# Usage: bench/slow/run.sh --bin DIR [options]
#   --bin DIR          the build's bin directory (nothing is built here)
#   --baseline DIR     a baseline's bin directory, measured in the same rounds
#   --programs LIST    comma-separated (default all five: quill-mux,quill-inject,
#                      quill-mvc,tessel-inject,tessel-mvc)
#   --modes LIST       trickle,reader,answer,put (default trickle,reader)
#   --count N          slow connections (default 2000; the figures ask for 10000)
#   --put-count N      PUTs of the put mode (default 1000)
#   --rounds N         (default 3)
#   --env NAME=VALUE   environment of the programs (repeatable); beside it each
#                      gets HTTP_MAX_CONNECTIONS=COUNT+1000 and
#                      HTTP_SEND_TIMEOUT=5m, so that the readers opened first
#                      are still held while the last ones open and the normal
#                      requests run (--env HTTP_SEND_TIMEOUT=30s for the default)
#   --results FILE     keep the JSON lines of every round there
#   --logs DIR         keep each server's output there
# Loopback only; every process it starts is stopped by its id at the end.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
here=$(cd "$(dirname "$0")" && pwd)
source "$ROOT/bench/quill/services.sh"

bin_dir=
baseline_dir=
programs=quill-mux,quill-inject,quill-mvc,tessel-inject,tessel-mvc
modes=trickle,reader
count=2000
put_count=1000
rounds=3
user_env=()
results=
logs=
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin_dir=$(cd "$2" && pwd); shift 2 ;;
    --baseline) baseline_dir=$(cd "$2" && pwd); shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --put-count) put_count=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --env) user_env+=("$2"); shift 2 ;;
    --results) results=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$bin_dir" ] || { echo "--bin DIR is required (see --help)" >&2; exit 2; }
IFS=, read -r -a program_list <<<"$programs"
IFS=, read -r -a mode_list <<<"$modes"
builds=(build)
declare -A bin_of=([build]=$bin_dir)
if [ -n "$baseline_dir" ]; then
  builds+=(baseline)
  bin_of[baseline]=$baseline_dir
fi
for b in "${builds[@]}"; do
  for p in "${program_list[@]}" tessel-tiles; do
    [ -x "${bin_of[$b]}/$p" ] || { echo "missing ${bin_of[$b]}/$p" >&2; exit 1; }
  done
done

# Ten thousand connections on each side: the servers read their connection
# bound from the descriptor limit, and are given it explicitly as well.
ulimit -n "$(ulimit -Hn)"
(("$(ulimit -n)" > count + 1100)) || {
  echo "the open-file limit $(ulimit -n) is too low for $count connections" >&2
  exit 1
}
extra_env=(HTTP_MAX_CONNECTIONS=$((count + 1000)) HTTP_SEND_TIMEOUT=5m "${user_env[@]}")

tmp=$(mktemp -d --tmpdir qt-bench-slow.XXXXXX)
chmod 755 "$tmp"  # the throwaway PostgreSQL runs as its own account
results=${results:-$tmp/results.jsonl}
: >"$results"
server_pid=""
server_name=""
pgdir=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  local state status=0
  state=$(awk '/^State:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || true)
  if [ -z "$state" ] || [ "$state" = Z ]; then
    wait "$server_pid" || status=$?
    log "$server_name ended by itself (exit status $status); the end of its output:"
    tail -n 3 "$tmp/$server_name".{out,err} 2>/dev/null >&2 || true
    server_pid=""
    return 0
  fi
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() {
  stop_server
  [ -z "$pgdir" ] || pg_stop "$pgdir"
  rm -rf "$tmp"
}
trap cleanup EXIT

# The files the programs serve: one 32 MiB file in each program's own copy
# of its folder, never in the repository.
head -c $((32 << 20)) /dev/urandom >"$tmp/big.bin"
needs() { [[ ",$programs," == *",$1,"* ]]; }
if needs quill-mux || needs quill-inject || needs quill-mvc; then
  pgport=$(free_port)
  pgdir=$tmp/pg/data
  log "PostgreSQL on port $pgport"
  pg_start "$pgdir" "$pgport"
  # shellcheck disable=SC2034 # start_service (services.sh) reads it
  dsn=$(pg_tcp_dsn "$pgport")
  # Post 1 is what the normal requests read; post 2 (1 MiB) what quill-mux's
  # readers ask for.
  as_db_owner "$PG_BIN/psql" -h "$pgdir" -p "$pgport" -U "$PG_SUPERUSER" -d "$PG_DATABASE" -qAt -c \
    "insert into posts (content, author) values ('hello', 'slow'), (repeat('x', 1048000), 'slow')" \
    >/dev/null
fi
if needs tessel-inject || needs tessel-mvc; then
  "$bin_dir/tessel-tiles" generate --count 200 --size 100 "$tmp/tiles" >/dev/null
fi
mkdir -p "$tmp/quill-inject/public" "$tmp/mvc/static"
ln "$tmp/big.bin" "$tmp/quill-inject/public/big.bin"
ln "$tmp/big.bin" "$tmp/mvc/static/big.bin"
for p in tessel-inject tessel-mvc; do
  mkdir -p "$tmp/$p"
  ln -s "$tmp/tiles" "$tmp/$p/tiles"
done
cp -r "$ROOT/tessel-inject/templates" "$tmp/tessel-inject/"
mkdir -p "$tmp/tessel-inject/public"
ln "$tmp/big.bin" "$tmp/tessel-inject/public/big.bin"
cp -r "$ROOT/tessel-mvc/conf" "$ROOT/tessel-mvc/views" "$ROOT/tessel-mvc/static" "$tmp/tessel-mvc/"
ln "$tmp/big.bin" "$tmp/tessel-mvc/static/big.bin"

# start_mosaic NAME: starts a mosaic program from $bin in its folder copy on
# port $p, its output in $tmp/NAME.out, and waits for its tiles.
start_mosaic() {
  local s=$1 work=$tmp/$1
  case $s in
    tessel-inject)
      (cd "$work" && exec env VARNEL_ENV=production HOST=127.0.0.1 PORT="$p" "${extra_env[@]}" \
        "$bin/$s" >"$tmp/$s.out" 2>&1) &
      ;;
    tessel-mvc)
      sed -i -e "s/^HttpPort *=.*/HttpPort = $p/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
        "$work/conf/app.conf"
      (cd "$work" && exec env CAIRN_RUNMODE=prod "${extra_env[@]}" "$bin/$s" >"$tmp/$s.out" 2>&1) &
      ;;
  esac
  server_pid=$!
  wait_for_mosaic_server "$tmp/$s.out" "$p" 30 || exit 1
}

# The arrays start_service fills in.
# shellcheck disable=SC2034
declare -A port pid item collection
# start PROGRAM BUILD: sets server_pid and p.
start() {
  local s=$1
  server_name=$s
  bin=${bin_of[$2]}
  case $s in
    tessel-*) p=$(free_port); start_mosaic "$s" ;;
    *)
      # quill-inject serves public/ under its working directory; quill-mvc
      # runs in $tmp/mvc (services.sh), whose static/ holds the file.
      cd "$tmp/quill-inject"
      start_service "$s"
      cd "$ROOT"
      server_pid=${pid[$s]} p=${port[$s]}
      ;;
  esac
}

# The request each program gets: what the slow clients ask for, and the
# normal request made beside them.
client_args() {  # client_args PROGRAM MODE
  local s=$1 mode=$2
  case $s in
    quill-mux) probe=/post/1 post=/post file=/post/2 ;;
    quill-inject) probe=/post/1 post=/post file=/big.bin ;;
    quill-mvc) probe=/v1/post/1 post=/v1/post file=/static/big.bin ;;
    tessel-inject) probe=/ post=/mosaic file=/big.bin ;;
    tessel-mvc) probe=/ post=/ file=/static/big.bin ;;
  esac
  args=(--probe-path "$probe" --count "$count")
  if [ "$mode" = answer ]; then
    args+=(--mode reader --path "${probe%1}2")
    what="GET ${probe%1}2 of 1 MiB, never read"
  elif [ "$mode" = put ]; then
    args=(--probe-path "$probe" --mode put --path "${probe%1}2" --count "$put_count"
      --body-bytes 900000)
    what="PUT ${probe%1}2 of 900000 bytes, 32 at once, answers read"
  elif [ "$mode" = trickle ]; then
    args+=(--path "$post")
    what="POST $post, 100000 bytes declared, 1 byte every 2 s"
    if [[ $s == tessel-* ]]; then
      args+=(--form-field image)
      what="multipart upload to $post, 100000 bytes declared, 1 byte every 2 s"
    fi
  elif [ "$s" = quill-mux ]; then
    args+=(--path "$file" --repeat 32)
    what="32 pipelined GET $file of 1 MiB each, never read"
  else
    args+=(--path "$file")
    what="GET $file of 32 MiB, never read"
  fi
  args+=(--label "program=$s" --label "what=$what")
  case $mode in trickle | reader) args+=(--mode "$mode") ;; esac
}

log "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $count connections" \
  "per kind, $rounds rounds; builds: ${builds[*]}"
for s in "${program_list[@]}"; do
  for mode in "${mode_list[@]}"; do
    # The answer and put kinds are the post services' own.
    if [[ $mode == answer || $mode == put ]] && [[ $s == tessel-* ]]; then continue; fi
    client_args "$s" "$mode"
    for round in $(seq "$rounds"); do
      order=("${builds[@]}")
      # Alternate which build goes first, so neither always meets a warmer machine.
      if ((round % 2 == 0)) && ((${#builds[@]} == 2)); then order=(baseline build); fi
      for b in "${order[@]}"; do
        start "$s" "$b"
        sleep 1
        log "$s $mode round $round $b"
        if ! timeout 600 python3 "$here/slow.py" hold --port "$p" --pid "$server_pid" \
          "${args[@]}" --label "build=$b" --label "round=$round" --label "kind=$mode" \
          >>"$results"; then
          echo "$s ($b, $mode, round $round): the client failed" >&2
        fi
        stop_server
        if [ -n "$logs" ]; then
          mkdir -p "$logs"
          cp "$tmp/$s.out" "$logs/$s.$b.$mode.$round.out" 2>/dev/null || true
          cp "$tmp/$s.err" "$logs/$s.$b.$mode.$round.err" 2>/dev/null || true
        fi
      done
    done
  done
done
python3 "$here/slow.py" table --results "$results"
log "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
