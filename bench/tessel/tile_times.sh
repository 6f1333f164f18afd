#!/usr/bin/env bash
# A mosaic's time through both mosaic programs of two builds, in one run: a
# 1600 x 1200 picture, 5,000 tiles of 100 x 100, one upload at a time at each
# tile size. Each round uploads to every program of both builds in turn (the
# order reversed every other round), RUNS uploads each, and keeps their
# median; the table gives every round, the medians of the rounds, each
# build's rate in mosaics per second, the build's ratio to its baseline and
# the load average before and after each round.
#
# Usage: bench/tessel/tile_times.sh --bin DIR --baseline DIR [--sizes 10,20]
#          [--rounds 3] [--runs 3] [--programs tessel-inject,tessel-mvc]
# Nothing is built: give two builds' bin directories (the first must hold
# tessel-tiles and bench_mosaic). Loopback only; every server it starts is
# stopped by its id at the end.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

bin=
baseline=
sizes=10,20
rounds=3
runs=3
programs=tessel-inject,tessel-mvc
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] && [ -n "$baseline" ] || { echo "--bin and --baseline are needed" >&2; exit 2; }
bin=$(cd "$bin" && pwd)
baseline=$(cd "$baseline" && pwd)
IFS=, read -r -a size_list <<<"$sizes"
IFS=, read -r -a program_list <<<"$programs"
for tool in tessel-tiles bench_mosaic; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool" >&2; exit 1; }
done
for p in "${program_list[@]}"; do
  for dir in "$bin" "$baseline"; do
    [ -x "$dir/$p" ] || { echo "missing $dir/$p" >&2; exit 1; }
  done
done

tmp=$(mktemp -d --tmpdir qt-bench-tiles.XXXXXX)
declare -A pid url
cleanup() {
  local k
  for k in "${!pid[@]}"; do kill "${pid[$k]}" 2>/dev/null || true; done
  for k in "${!pid[@]}"; do wait "${pid[$k]}" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

log "job: 1600x1200 picture, 5000 tiles of 100x100, tile sizes $sizes"
"$bin/bench_mosaic" picture "$tmp/picture.jpg" 1600 1200 2>/dev/null
"$bin/tessel-tiles" generate --count 5000 --size 100 "$tmp/tiles" >/dev/null

# start KEY PROGRAM DIR: the program from DIR in a working directory of its
# own (its installation data and the shared tiles), on a free port.
start() {
  local key=$1 program=$2 dir=$3 work=$tmp/work-$1 port
  port=$(free_port)
  mkdir -p "$work/spill"
  ln -s "$tmp/tiles" "$work/tiles"
  case $program in
    tessel-inject)
      cp -r "$ROOT/tessel-inject/templates" "$work/templates"
      (cd "$work" && exec env VARNEL_ENV=production HOST=127.0.0.1 PORT="$port" TMPDIR="$work/spill" \
        "$dir/$program" >"$work/log" 2>&1) &
      url[$key]=http://127.0.0.1:$port/mosaic ;;
    tessel-mvc)
      cp -r "$ROOT/tessel-mvc/conf" "$ROOT/tessel-mvc/views" "$work/"
      [ -d "$ROOT/tessel-mvc/static" ] && cp -r "$ROOT/tessel-mvc/static" "$work/"
      sed -i -e "s/^HttpPort *=.*/HttpPort = $port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
        "$work/conf/app.conf"
      (cd "$work" && exec env CAIRN_RUNMODE=prod TMPDIR="$work/spill" "$dir/$program" \
        >"$work/log" 2>&1) &
      url[$key]=http://127.0.0.1:$port/ ;;
  esac
  pid[$key]=$!
  wait_for_mosaic_server "$work/log" "$port" 60 || exit 1
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)]; else print "-" }'; }
# upload KEY SIZE: the seconds of one upload, or "failed STATUS".
upload() {
  local r
  r=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -F "tile_size=$2" \
    -F "image=@$tmp/picture.jpg;type=image/jpeg" "${url[$1]}")
  [ "${r%% *}" = 200 ] || { echo "failed ${r%% *}"; return; }
  echo "${r#* }"
}

keys=()
for p in "${program_list[@]}"; do
  start "$p" "$p" "$bin"
  start "baseline:$p" "$p" "$baseline"
  keys+=("$p" "baseline:$p")
done
log "warm-up: one upload at each tile size to each server (the tile cache then holds the size)"
for k in "${keys[@]}"; do
  for s in "${size_list[@]}"; do upload "$k" "$s" >/dev/null; done
done

declare -A res
declare -A loads
for round in $(seq "$rounds"); do
  loads[$round]="$(cut -d' ' -f1-3 /proc/loadavg)"
  order=("${keys[@]}")
  if [ $((round % 2)) = 0 ]; then
    order=()
    for ((i = ${#keys[@]} - 1; i >= 0; i--)); do order+=("${keys[$i]}"); done
  fi
  for s in "${size_list[@]}"; do
    for k in "${order[@]}"; do
      : >"$tmp/times"
      for _ in $(seq "$runs"); do
        t=$(upload "$k" "$s")
        case $t in failed*) echo "$k tile size $s: $t" >&2; exit 1 ;; esac
        echo "$t" >>"$tmp/times"
      done
      res[$k,$s,$round]=$(median <"$tmp/times")
      log "round $round, tile size $s, $k: ${res[$k,$s,$round]} s (median of $runs)"
    done
  done
  loads[$round]+=" before, $(cut -d' ' -f1-3 /proc/loadavg) after"
done

echo
printf '%s on %s cores; seconds per mosaic (median of %s uploads each round)\n' \
  "${program_list[*]}" "$(nproc)" "$runs"
for s in "${size_list[@]}"; do
  echo "tile size $s"
  for k in "${keys[@]}"; do
    line=""
    printf '  %-24s' "$k"
    for round in $(seq "$rounds"); do printf ' %8s' "${res[$k,$s,$round]}"; line+="${res[$k,$s,$round]} "; done
    m=$(tr ' ' '\n' <<<"$line" | grep -v '^$' | median)
    res[$k,$s,median]=$m
    awk -v m="$m" 'BEGIN { printf "  median %.4f s (%.2f mosaics/s)\n", m, 1 / m }'
  done
  for p in "${program_list[@]}"; do
    awk -v a="${res[$p,$s,median]}" -v b="${res[baseline:$p,$s,median]}" -v p="$p" \
      'BEGIN { printf "  %s: build / baseline time %.3f\n", p, a / b }'
  done
done
for round in $(seq "$rounds"); do echo "load average, round $round: ${loads[$round]}"; done
