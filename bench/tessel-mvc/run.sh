#!/usr/bin/env bash
# tessel-mvc against tessel-inject, in one run:
#   1. bench/tessel/run.sh for each program (its figures: end to end against
#      MakeMosaic alone, 8 uploads at a time, one 50 MiB upload);
#   2. both programs serving at once on the same picture and tiles (a
#      1600 x 1200 picture, 5,000 tiles of 100 x 100, tile size 20, run mode
#      prod), uploads alternating between them in ABBA order so that both
#      see the same machine load: median wall time per upload and server CPU
#      time per upload, and how far tessel-mvc is from tessel-inject;
#   3. the same with batches of 8 uploads at a time, in ABBA order: median
#      time of a batch and the throughput it gives.
#
# Usage: bench/tessel-mvc/run.sh [RUNS] [BATCHES]   (defaults: 9 uploads, 4 batches each)
# Set QT_BENCH_SKIP_SINGLE=1 to run part 2 only.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
runs=${1:-9}
batches=${2:-4}
concurrency=8
tile_size=20
cd "$ROOT"

if [ "${QT_BENCH_SKIP_SINGLE:-0}" != 1 ]; then
  for program in tessel-inject tessel-mvc; do
    log "bench/tessel/run.sh $program"
    # Its exit status may carry the stopped server's signal; the figures count.
    "$ROOT/bench/tessel/run.sh" "$program" || log "bench/tessel/run.sh $program ended with $?"
  done
fi

build_preset release >/dev/null
bin=$ROOT/build/bin
for tool in tessel-inject tessel-mvc tessel-tiles bench_mosaic; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool" >&2; exit 1; }
done
tmp=$(mktemp -d --tmpdir qt-bench-tessel-mvc.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

log "job: 1600x1200 picture, 5000 tiles of 100x100, tile size $tile_size"
"$bin/bench_mosaic" picture "$tmp/picture.jpg" 1600 1200 2>/dev/null
"$bin/tessel-tiles" generate --count 5000 --size 100 "$tmp/tiles" >/dev/null
mkdir -p "$tmp/inject" "$tmp/mvc"
ln -s "$tmp/tiles" "$tmp/inject/tiles"
ln -s "$tmp/tiles" "$tmp/mvc/tiles"
cp -r tessel-inject/templates "$tmp/inject/"
cp -r tessel-mvc/conf tessel-mvc/views tessel-mvc/static "$tmp/mvc/"
inject_port=$(free_port)
mvc_port=$(free_port)
sed -i -e "s/^HttpPort *=.*/HttpPort = $mvc_port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
  "$tmp/mvc/conf/app.conf"
(cd "$tmp/inject" && VARNEL_ENV=production HOST=127.0.0.1 PORT=$inject_port \
  exec "$bin/tessel-inject" >"$tmp/inject.log" 2>&1) &
inject_pid=$!
pids+=("$inject_pid")
(cd "$tmp/mvc" && CAIRN_RUNMODE=prod exec "$bin/tessel-mvc" >"$tmp/mvc.log" 2>&1) &
mvc_pid=$!
pids+=("$mvc_pid")
for _ in $(seq 1 600); do
  grep -q "Finished populating tiles db." "$tmp/inject.log" 2>/dev/null &&
    grep -q "Finished populating tiles db." "$tmp/mvc.log" 2>/dev/null && break
  sleep 0.1
done

inject_url=http://127.0.0.1:$inject_port/mosaic
mvc_url=http://127.0.0.1:$mvc_port/
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }
upload() {  # upload NAME URL PID -> "NAME status seconds cpu"
  local c0 c1 line
  c0=$(cpu_s "$3")
  line=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' \
    -F "tile_size=$tile_size" -F "image=@$tmp/picture.jpg;type=image/jpeg" "$2")
  c1=$(cpu_s "$3")
  echo "$1 $line $(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.3f", b - a}')"
}
inject() { upload inject "$inject_url" "$inject_pid"; }
mvc() { upload mvc "$mvc_url" "$mvc_pid"; }

log "both programs serving; one warm-up upload each, then $runs each in ABBA order"
inject >/dev/null
mvc >/dev/null
for i in $(seq 1 "$runs"); do
  if [ $((i % 2)) = 1 ]; then inject; mvc; else mvc; inject; fi
done >"$tmp/ab.txt"
awk '$2 != 200 {bad = 1} END {exit bad}' "$tmp/ab.txt" || { echo "uploads failed:" >&2; cat "$tmp/ab.txt" >&2; exit 1; }
log "batches of $concurrency uploads at a time, $batches each in ABBA order"
batch() {  # batch NAME URL -> "NAME seconds answered-200"
  local t0 t1 started=()
  t0=$(date +%s.%N)
  for _ in $(seq 1 "$concurrency"); do
    curl -s -o /dev/null -w '%{http_code}\n' -F "tile_size=$tile_size" \
      -F "image=@$tmp/picture.jpg;type=image/jpeg" "$2" >>"$tmp/batch-$1.txt" &
    started+=($!)
  done
  wait "${started[@]}"
  t1=$(date +%s.%N)
  echo "$1 $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')"
}
for i in $(seq 1 "$batches"); do
  if [ $((i % 2)) = 1 ]; then batch inject "$inject_url"; batch mvc "$mvc_url"
  else batch mvc "$mvc_url"; batch inject "$inject_url"; fi
done >"$tmp/batches.txt"
bad=$(cat "$tmp"/batch-*.txt | grep -vc '^200$' || true)
[ "$bad" = 0 ] || { echo "$bad batch uploads failed" >&2; exit 1; }

median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
col() { awk -v p="$1" -v c="$2" '$1 == p {print $c}' "$tmp/ab.txt" | median; }
iw=$(col inject 3); mw=$(col mvc 3); ic=$(col inject 4); mc=$(col mvc 4)

printf '\nboth serving, ABBA, %s uploads each (1600x1200, 5000 tiles, tile size %s, prod)\n' "$runs" "$tile_size"
printf '%-40s %10s %10s %9s\n' "" tessel-inject tessel-mvc "mvc vs inject"
awk -v a="$iw" -v b="$mw" 'BEGIN {printf "%-40s %10.4f s %8.4f s %+8.1f %%\n", "wall time per upload (median)", a, b, (b - a) / a * 100}'
awk -v a="$ic" -v b="$mc" 'BEGIN {printf "%-40s %10.3f s %8.3f s %+8.1f %%\n", "server CPU per upload (median)", a, b, (b - a) / a * 100}'
ib=$(awk '$1 == "inject" {print $2}' "$tmp/batches.txt" | median)
mb=$(awk '$1 == "mvc" {print $2}' "$tmp/batches.txt" | median)
awk -v a="$ib" -v b="$mb" -v n="$concurrency" 'BEGIN {
  printf "%-40s %10.4f s %8.4f s %+8.1f %%\n", n " at a time: batch time (median)", a, b, (b - a) / a * 100
  printf "%-40s %8.2f /s %6.2f /s %+8.1f %%\n", "  throughput", n / a, n / b, (a / b - 1) * 100 }'
