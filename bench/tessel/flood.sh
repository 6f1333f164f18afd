#!/usr/bin/env bash
# A flood of large uploads against the mosaic programs: UPLOADS (100) uploads
# at once of one smooth 24-megapixel JPEG (about half a megabyte on the wire),
# ROUNDS (3) times. For each program: the server's peak resident memory
# (median of the rounds, beside one upload alone and the server at rest),
# every answer counted by status (200, 503, anything else; 000 is a request
# that got no answer), the time of a round, and the machine's load average.
#
# Usage: bench/tessel/flood.sh [tessel-inject|tessel-mvc|both]   (default both)
# Environment: QT_BIN_DIR (the binaries; default: build the release tree and
# use build/bin), UPLOADS, ROUNDS, TILE_SIZE (100), and TESSEL_MEMORY_BUDGET,
# TESSEL_QUEUE_TIMEOUT, which are handed to the servers (unset: their defaults).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
which=${1:-both}
uploads=${UPLOADS:-100}
rounds=${ROUNDS:-3}
tile_size=${TILE_SIZE:-100}
cd "$ROOT"
if [ -z "${QT_BIN_DIR:-}" ]; then
  build_preset release >/dev/null
  QT_BIN_DIR=$ROOT/build/bin
fi
bin=$QT_BIN_DIR
for tool in tessel-inject tessel-mvc tessel-tiles bench_smooth_picture; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool" >&2; exit 1; }
done

tmp=$(mktemp -d --tmpdir qt-bench-flood.XXXXXX)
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

"$bin/bench_smooth_picture" "$tmp/picture.jpg" 6000 4000 >&2
"$bin/tessel-tiles" generate --count 2500 --size 100 "$tmp/tiles" >/dev/null

peak_mb() { awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$spid/status"; }
rss_mb() { awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$spid/status"; }
reset_peak() { echo 5 >"/proc/$spid/clear_refs"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

start_server() {  # start_server PROGRAM -> sets spid and url
  local program=$1 work=$tmp/$1 port
  port=$(free_port)
  rm -rf "$work"
  mkdir -p "$work"
  ln -s "$tmp/tiles" "$work/tiles"
  case $program in
    tessel-inject)
      cp -r tessel-inject/templates "$work/templates"
      url=http://127.0.0.1:$port/mosaic
      (cd "$work" && VARNEL_ENV=production HOST=127.0.0.1 PORT=$port \
        exec "$bin/$program" >"$tmp/server.log" 2>&1) &
      ;;
    tessel-mvc)
      cp -r tessel-mvc/conf tessel-mvc/views "$work/"
      [ -d tessel-mvc/static ] && cp -r tessel-mvc/static "$work/"
      sed -i -e "s/^HttpPort *=.*/HttpPort = $port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
        "$work/conf/app.conf"
      url=http://127.0.0.1:$port/
      (cd "$work" && CAIRN_RUNMODE=prod exec "$bin/$program" >"$tmp/server.log" 2>&1) &
      ;;
  esac
  spid=$!
  wait_for_mosaic_server "$tmp/server.log" "$port" 60 || exit 1
}

upload() {  # -> "status seconds"
  curl -s -o /dev/null --max-time 600 -w '%{http_code} %{time_total}\n' \
    -F "tile_size=$tile_size" -F "image=@$tmp/picture.jpg;type=image/jpeg" "$url" || true
}

flood() {  # flood PROGRAM
  local program=$1 out=$tmp/$1.rounds
  : >"$out"
  start_server "$program"
  local rest
  rest=$(rss_mb)
  reset_peak
  local alone
  alone=$(upload)
  local alone_peak
  alone_peak=$(peak_mb)
  log "$program: one upload alone answered ${alone%% *} in ${alone#* } s, peak $alone_peak MiB"
  for round in $(seq 1 "$rounds"); do
    reset_peak
    local answers=$tmp/$program.$round.txt t0 t1 pids=()
    t0=$(date +%s.%N)
    for _ in $(seq 1 "$uploads"); do
      upload >>"$answers" &
      pids+=($!)
    done
    wait "${pids[@]}"
    t1=$(date +%s.%N)
    if ! kill -0 "$spid" 2>/dev/null; then
      echo "$program ended during round $round" >&2
      tail -5 "$tmp/server.log" >&2
      exit 1
    fi
    awk -v peak="$(peak_mb)" -v secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      -v load="$(load)" '
      { n++; if ($1 == 200) ok++; else if ($1 == 503) busy++; else other++
        if ($1 == 200) { s200 += $2 } else if ($1 == 503) { s503 += $2 } }
      END { printf "%s %d %d %d %d %.1f %.2f %.2f %s\n", peak, n, ok, busy, other, secs,
              ok ? s200 / ok : 0, busy ? s503 / busy : 0, load }' "$answers" >>"$out"
    log "$program round $round: $(tail -1 "$out")"
  done
  stop_server
  local peak
  peak=$(awk '{print $1}' "$out" | median)
  printf '\n%s: %s uploads at once of a %s-byte 6000x4000 JPEG, tile size %s, 2500 tiles\n' \
    "$program" "$uploads" "$(stat -c %s "$tmp/picture.jpg")" "$tile_size"
  printf '  budget %s, queue time-out %s\n' "${TESSEL_MEMORY_BUDGET:-default}" \
    "${TESSEL_QUEUE_TIMEOUT:-default}"
  printf '  %-8s %10s %8s %6s %6s %6s %8s %10s %10s  %s\n' round "peak MiB" answers 200 503 other \
    "wall s" "mean 200 s" "mean 503 s" "load average after"
  awk '{printf "  %-8d %10s %8s %6s %6s %6s %8s %10s %10s  %s %s %s\n", NR, $1, $2, $3, $4, $5, $6,
         $7, $8, $9, $10, $11}' "$out"
  printf '  median peak %s MiB; one upload alone: peak %s MiB (%s s); at rest %s MiB\n' \
    "$peak" "$alone_peak" "${alone#* }" "$rest"
}

log "load average before: $(load) on $(nproc) cores"
case $which in
  both) flood tessel-inject; flood tessel-mvc ;;
  tessel-inject | tessel-mvc) flood "$which" ;;
  *) echo "unknown program $which" >&2; exit 2 ;;
esac
