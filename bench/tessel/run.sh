#!/usr/bin/env bash
# Mosaic web program figures, in one run:
#   1. the mosaic benchmark job (a 1600 x 1200 picture, 5,000 tiles of
#      100 x 100, tile size 20) through curl against MakeMosaic alone
#      (bench_mosaic make): what HTTP, multipart and the page add;
#   2. 8 uploads at a time: throughput and the server's peak memory;
#   3. one 50 MiB upload: the server's peak memory (file parts beyond 10 MiB
#      go to an unnamed temporary file) and no temporary file left after it.
#
# Usage: bench/tessel/run.sh [tessel-inject|tessel-mvc] [RUNS]   (default tessel-inject, 7)
# Needs a release build (the script builds it), curl, and the mosaic
# benchmark program bench_mosaic (bench/mosaic).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
program=${1:-tessel-inject}
runs=${2:-7}
concurrency=8
rounds=3
tile_size=20
cd "$ROOT"
build_preset release >/dev/null
bin=$ROOT/build/bin
for tool in "$program" tessel-tiles bench_mosaic; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool" >&2; exit 1; }
done

tmp=$(mktemp -d --tmpdir qt-bench-tessel.XXXXXX)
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

log "job: 1600x1200 picture, 5000 tiles of 100x100, tile size $tile_size"
"$bin/bench_mosaic" picture "$tmp/picture.jpg" 1600 1200 2>/dev/null
"$bin/tessel-tiles" generate --count 5000 --size 100 "$tmp/work/tiles" >/dev/null

# The program's working directory: its installation data beside the tiles.
port=$(free_port)
case $program in
  tessel-inject)
    cp -r tessel-inject/templates "$tmp/work/templates"
    export VARNEL_ENV=production HOST=127.0.0.1 PORT=$port
    url=http://127.0.0.1:$port/mosaic ;;
  tessel-mvc)
    cp -r tessel-mvc/conf tessel-mvc/views "$tmp/work/"
    [ -d tessel-mvc/static ] && cp -r tessel-mvc/static "$tmp/work/"
    sed -i -e "s/^HttpPort *=.*/HttpPort = $port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
      "$tmp/work/conf/app.conf"
    export CAIRN_RUNMODE=prod
    url=http://127.0.0.1:$port/ ;;
  *) echo "unknown program $program" >&2; exit 2 ;;
esac
export TMPDIR=$tmp/spill
mkdir -p "$TMPDIR"

start_server() {
  (cd "$tmp/work" && exec "$bin/$program" >"$tmp/server.log" 2>&1) &
  spid=$!
  wait_for_mosaic_server "$tmp/server.log" "$port" 60 || exit 1
}
# Peak resident memory of the server since the last reset, in MiB.
reset_peak() { echo 5 >"/proc/$spid/clear_refs"; }
peak_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$spid/status"; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$spid/status"; }
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# CPU seconds (user + system) the server has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$spid/stat"; }
upload() {  # upload FILE -> "status seconds bytes"
  curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}\n' \
    -F "tile_size=$tile_size" -F "image=@$1;type=image/jpeg" "$url"
}

start_server
log "$program at $url: one warm-up upload, then $runs uploads, each beside a MakeMosaic run alone"
upload "$tmp/picture.jpg" >/dev/null
# Alternating the two keeps them under the same machine load. After the warm-up upload the
# program's tile cache holds the size, so the upload is compared with warm MakeMosaic runs.
for _ in $(seq 1 "$runs"); do
  "$bin/bench_mosaic" make "$tmp/work/tiles" "$tmp/picture.jpg" "$tile_size" 3 2>&1 >/dev/null |
    sed -n 's/.*warm_wall_median_s=\([0-9.]*\) .*warm_cpu_median_s=\([0-9.]*\).*/\1 \2/p' >>"$tmp/alone.txt"
  c0=$(cpu_s)
  r=$(upload "$tmp/picture.jpg")
  c1=$(cpu_s)
  echo "$r $(awk -v a="$c0" -v b="$c1" 'BEGIN {print b - a}')" >>"$tmp/e2e.txt"
done
awk '$1 != 200 {bad = 1} END {exit bad}' "$tmp/e2e.txt" || { echo "uploads failed:" >&2; cat "$tmp/e2e.txt" >&2; exit 1; }
alone=$(awk '{print $1}' "$tmp/alone.txt" | median)
alone_cpu=$(awk '{print $2}' "$tmp/alone.txt" | median)
e2e=$(awk '{print $2}' "$tmp/e2e.txt" | median)
e2e_cpu=$(awk '{print $4}' "$tmp/e2e.txt" | median)
page=$(awk 'NR == 1 {print $3}' "$tmp/e2e.txt")
seq_peak=$(peak_mb)

log "$concurrency uploads at a time, $rounds rounds"
reset_peak
t0=$(date +%s.%N)
for _ in $(seq 1 "$rounds"); do
  uploads=()
  for _ in $(seq 1 "$concurrency"); do
    upload "$tmp/picture.jpg" >>"$tmp/conc.txt" &
    uploads+=($!)
  done
  wait "${uploads[@]}"
done
t1=$(date +%s.%N)
conc_ok=$(awk '$1 == 200' "$tmp/conc.txt" | wc -l)
conc_peak=$(peak_mb)
conc_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
conc_lat=$(awk '{print $2}' "$tmp/conc.txt" | median)

log "one 50 MiB upload on a fresh server (random bytes: the form is read whole, then the picture is refused)"
stop_server
head -c $((50 << 20)) /dev/urandom >"$tmp/big.bin"
start_server
rest_rss=$(rss_mb)
reset_peak
big=$(upload "$tmp/big.bin")
big_peak=$(peak_mb)
left=$(find "/proc/$spid/fd" -lname "$TMPDIR/*" 2>/dev/null | wc -l)
named=$(find "$TMPDIR" -type f | wc -l)

printf '\n%s, tile size %s, %s tiles, picture 1600x1200 (%s bytes), result page %s bytes\n' \
  "$program" "$tile_size" 5000 "$(stat -c %s "$tmp/picture.jpg")" "$page"
printf '%-44s %10.4f s wall %8.3f s CPU\n' "MakeMosaic alone (median of $runs)" "$alone" "$alone_cpu"
printf '%-44s %10.4f s wall %8.3f s CPU (server)\n' "POST through curl, end to end (median of $runs)" "$e2e" "$e2e_cpu"
awk -v a="$alone" -v e="$e2e" -v ac="$alone_cpu" -v ec="$e2e_cpu" 'BEGIN {
  printf "%-44s %10.1f %% of wall %6.1f %% of CPU\n", "HTTP + multipart + page overhead", (e - a) / e * 100, (ec - ac) / ec * 100}'
printf '%-44s %10s MiB\n' "server peak RSS, sequential uploads" "$seq_peak"
printf '%-44s %10s of %s in %s s\n' "$concurrency at a time: uploads answered 200" "$conc_ok" \
  "$((concurrency * rounds))" "$conc_secs"
awk -v n="$conc_ok" -v s="$conc_secs" 'BEGIN {printf "%-44s %10.2f uploads/s\n", "  throughput", n / s}'
printf '%-44s %10.4f s\n' "  median latency" "$conc_lat"
printf '%-44s %10s MiB\n' "  server peak RSS" "$conc_peak"
printf '%-44s %10s (status, seconds, bytes)\n' "50 MiB upload" "$big"
printf '%-44s %10s MiB (at rest before it: %s MiB)\n' "  server peak RSS during it" "$big_peak" "$rest_rss"
printf '%-44s %10s open, %s named\n' "  temporary files left afterwards" "$left" "$named"
