#!/usr/bin/env bash
# What one upload can make a mosaic program burn: the three costly uploads
# (repeats at tile sizes 1 and 2, 34,000 tiles) each sent to tessel-inject
# and tessel-mvc, ROUNDS (3) times; per upload the answer's status, its wall
# time (median) and the processor time the server used for it, from the
# request until 2 s after the answer (median). Then a client that gives up:
# an upload that the server takes many seconds for (TESSEL_MAX_JOB_SECONDS=0,
# no bound) whose client closes after 1 s; how long the server goes on
# burning processor time after the close.
#
# Usage: bench/tessel/costly.sh [tessel-inject|tessel-mvc|both]   (default both)
# Environment: QT_BIN_DIR (default: build the release tree, use build/bin),
# BASE_BIN_DIR (another build's binaries, measured in the same run), ROUNDS,
# MAX_TIME (seconds a client waits for an answer, default 30).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
which=${1:-both}
rounds=${ROUNDS:-3}
max_time=${MAX_TIME:-30}
cd "$ROOT"
if [ -z "${QT_BIN_DIR:-}" ]; then
  build_preset release >/dev/null
  QT_BIN_DIR=$ROOT/build/bin
fi

tmp=$(mktemp -d --tmpdir qt-bench-costly.XXXXXX)
spid=""
stop_server() {
  if [ -n "$spid" ]; then
    kill "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    spid=""
  fi
}
cleanup() { stop_server; rm -rf "$tmp"; }
trap cleanup EXIT

"$QT_BIN_DIR/bench_mosaic" picture "$tmp/p800.jpg" 800 600
"$QT_BIN_DIR/bench_mosaic" picture "$tmp/p3mp.jpg" 2000 1500
"$QT_BIN_DIR/tessel-tiles" generate --count 34000 --size 100 "$tmp/tiles" >/dev/null

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
ticks=$(getconf CLK_TCK)
cpu_s() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$spid/stat"; }

start_server() {  # start_server BIN PROGRAM [ENV...] -> sets spid and url
  local bin=$1 program=$2 work=$tmp/$2 port
  shift 2
  port=$(free_port)
  rm -rf "$work"
  mkdir -p "$work"
  ln -s "$tmp/tiles" "$work/tiles"
  case $program in
    tessel-inject)
      cp -r tessel-inject/templates "$work/templates"
      url=http://127.0.0.1:$port/mosaic
      (cd "$work" && env "$@" VARNEL_ENV=production HOST=127.0.0.1 PORT=$port \
        "$bin/$program" >"$tmp/server.log" 2>&1) &
      ;;
    tessel-mvc)
      cp -r tessel-mvc/conf tessel-mvc/views "$work/"
      sed -i -e "s/^HttpPort *=.*/HttpPort = $port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
        "$work/conf/app.conf"
      url=http://127.0.0.1:$port/
      (cd "$work" && env "$@" CAIRN_RUNMODE=prod "$bin/$program" >"$tmp/server.log" 2>&1) &
      ;;
  esac
  spid=$!
  wait_for_mosaic_server "$tmp/server.log" "$port" 60 || exit 1
  # Every tile loaded before the first upload.
  for _ in $(seq 1 600); do
    grep -q 'Finished populating tiles db' "$tmp/server.log" && break
    sleep 0.1
  done
  # The process that serves (env and the subshell exec into it).
  spid=$(pgrep -P "$spid" -n || echo "$spid")
}

upload() {  # upload PICTURE TILE_SIZE SCALE DISTANCE -> "status seconds"
  curl -s -o /dev/null --max-time "$max_time" -w '%{http_code} %{time_total}\n' \
    -F "tile_size=$2" -F "scale=$3" -F "repeat_distance=$4" \
    -F "image=@$tmp/$1;type=image/jpeg" "$url" || true
}

measure() {  # measure BIN PROGRAM
  local bin=$1 program=$2
  start_server "$bin" "$program"
  printf '%s (%s), load average %s\n' "$program" "$bin" "$(load)"
  printf '  %-34s %6s %12s %12s\n' upload status "wall s" "server cpu s"
  for job in "p800.jpg 1 1 25" "p3mp.jpg 2 4 25" "p3mp.jpg 1 4 25"; do
    local walls=() cpus=() status=""
    for _ in $(seq 1 "$rounds"); do
      local c0 answer c1
      c0=$(cpu_s)
      # shellcheck disable=SC2086
      answer=$(upload $job)
      sleep 2
      c1=$(cpu_s)
      status=${answer%% *}
      walls+=("${answer#* }")
      cpus+=("$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.2f", b - a}')")
    done
    set -- $job
    printf '  %-34s %6s %12s %12s\n' "$1 tile $2 scale $3 distance $4" "$status" \
      "$(printf '%s\n' "${walls[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)"
  done
  stop_server
}

given_up() {  # given_up BIN PROGRAM: processor time burnt after the client left
  local bin=$1 program=$2
  start_server "$bin" "$program" TESSEL_MAX_JOB_SECONDS=0
  local c0 c1 c2
  curl -s -o /dev/null --max-time 1 -F tile_size=1 -F scale=4 -F repeat_distance=25 \
    -F "image=@$tmp/p3mp.jpg;type=image/jpeg" "$url" || true
  c0=$(cpu_s)
  sleep 1
  c1=$(cpu_s)
  sleep 4
  c2=$(cpu_s)
  printf '  client gone after 1 s: server cpu %s s in the next second, %s s in the 4 s after (load average %s)\n' \
    "$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.2f", b - a}')" \
    "$(awk -v a="$c1" -v b="$c2" 'BEGIN {printf "%.2f", b - a}')" "$(load)"
  stop_server
}

programs=(tessel-inject tessel-mvc)
[ "$which" = both ] || programs=("$which")
log "load average before: $(load) on $(nproc) cores"
for program in "${programs[@]}"; do
  measure "$QT_BIN_DIR" "$program"
  given_up "$QT_BIN_DIR" "$program"
  if [ -n "${BASE_BIN_DIR:-}" ]; then
    measure "$BASE_BIN_DIR" "$program"
    given_up "$BASE_BIN_DIR" "$program"
  fi
done
