#!/usr/bin/env bash
# Figures for mosaics with a look of their own, on a 12-megapixel picture
# (4000 x 3000) and the 34,000 tiles that scripts/run makes:
#  1. Degenerate tile sizes (1 and 2) with 200 tiles: MakeMosaic, and with
#     BASE=<build tree of an earlier commit> the same beside that build.
#  2. Tile size 20 at output scale 1 and 4, each tile at most once or repeated
#     at least 3 blocks apart, matched by the top-left pixel or the block's
#     average: wall and CPU time (cold: a tile cache of its own; warm: from
#     the cache), peak resident memory (each configuration in a process of
#     its own) and the mean colour error of the blocks against the picture.
#  3. metapixel --metapixel on the same picture and tiles at its own scale
#     option (--scale 1 and 4 with tiles of 20 and 80 pixels: the same 30,000
#     blocks), tiles at least 3 blocks apart (--distance 3), beside ours.
#  4. The error of each matching (top-left pixel, average, average in CIELAB)
#     with repeats beside metapixel's: the block error (each block's average
#     colour in the mosaic against the picture's) and the pixel error (each
#     picture pixel against its cell of the mosaic), in 8-bit RGB and in CIE76
#     colour difference.
# Every figure is a median of RUNS (default 3) rounds; the load average is
# printed beside each section, since other work shares the machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RUNS=${RUNS:-3}
BUILD=${BUILD:-$ROOT/build}
WORK=${WORK:-$BUILD/bench/look}
BIN=$BUILD/bin
log() { echo "[$(date +%T)] $*" >&2; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
field() { sed -E "s/.* $1=([0-9.]+).*/\1/" <<<"$2"; }

cmake --build "$BUILD" --target bench_mosaic tessel-tiles >/dev/null
mkdir -p "$WORK"
if [ ! -f "$WORK/tiles34000/tile-34000.jpg" ]; then
  log "generating 34,000 tiles"
  rm -rf "$WORK/tiles34000"
  "$BIN/tessel-tiles" generate --count 34000 --size 100 "$WORK/tiles34000" >/dev/null
fi
if [ ! -f "$WORK/tiles200/tile-00200.jpg" ]; then
  rm -rf "$WORK/tiles200"; mkdir -p "$WORK/tiles200"
  find "$WORK/tiles34000" -name 'tile-*.jpg' | sort | sed -n 1,200p | xargs cp -t "$WORK/tiles200"
fi
[ -f "$WORK/picture12mp.jpg" ] || "$BIN/bench_mosaic" picture "$WORK/picture12mp.jpg" 4000 3000
PICTURE=$WORK/picture12mp.jpg

echo "== machine: $(nproc) cores, $(load)"
echo
echo "== 1. Degenerate tile sizes: 12 MP, 200 tiles (runs: $RUNS; the blocks' lines go to /dev/null)"
for size in 1 2; do
  echo "ours: $("$BIN/bench_mosaic" make "$WORK/tiles200" "$PICTURE" "$size" "$RUNS" 2>&1 >/dev/null | grep '^RESULT') ($(load))"
  if [ -n "${BASE:-}" ]; then
    echo "base: $("$BASE/bin/bench_mosaic" make "$WORK/tiles200" "$PICTURE" "$size" "$RUNS" 2>&1 >/dev/null | grep '^RESULT') ($(load))"
  fi
done
echo

echo "== 2. Looks at tile size 20: 12 MP, 34,000 tiles (runs: $RUNS)"
# Scale 4 makes a 192-megapixel mosaic: above the default pixel bound.
export TESSEL_MAX_PIXELS=200000000
declare -A OURS
for scale in 1 4; do
  for repeat in -1 3; do
    for matching in top-left average lab; do
      result=$("$BIN/bench_mosaic" look "$WORK/tiles34000" "$PICTURE" 20 "$RUNS" "$scale" "$repeat" "$matching" 0 \
        "$WORK/look-$scale-$repeat-$matching.jpg" 2>&1 >/dev/null | grep '^RESULT')
      OURS[$scale,$repeat,$matching]=$result
      echo "$result ($(load))"
    done
  done
done
echo

echo "== 3. metapixel --metapixel at its own scale option, --distance 3 (runs: $RUNS)"
prepare() {  # SIZE
  local lib="$WORK/metapixel-$1"
  if [ ! -f "$lib/tables.mxt" ]; then
    rm -rf "$lib"; mkdir -p "$lib"
    local t0; t0=$(date +%s.%N)
    metapixel-prepare --width="$1" --height="$1" "$WORK/tiles34000" "$lib" >/dev/null 2>&1
    log "metapixel-prepare at $1 px: $(calc "$(date +%s.%N) - $t0" 1) s (once; not part of the comparison)"
  fi
  echo "$lib"
}
for scale in 1 4; do
  px=$((20 * scale))
  lib=$(prepare "$px")
  walls=(); cpus=(); rss=()
  for _ in $(seq "$RUNS"); do
    out=$(/usr/bin/time -f "%e %U %S %M" metapixel --metapixel -l "$lib" -w "$px" -h "$px" \
      --scale="$scale" --distance=3 "$PICTURE" "$WORK/metapixel-scale$scale.jpg" 2>&1 >/dev/null | tail -1)
    read -r wall user sys kb <<<"$out"
    walls+=("$wall"); cpus+=("$(calc "$user + $sys")"); rss+=("$kb")
  done
  mwall=$(printf '%s\n' "${walls[@]}" | median)
  mcpu=$(printf '%s\n' "${cpus[@]}" | median)
  mrss=$(printf '%s\n' "${rss[@]}" | median)
  echo "metapixel: scale=$scale tile_px=$px wall_median_s=$mwall cpu_median_s=$mcpu peak_rss_mb=$(calc "$mrss / 1024" 1) ($(load))"
  for repeat in -1 3; do
    for matching in top-left average lab; do
      ours=${OURS[$scale,$repeat,$matching]}
      echo "  metapixel/ours wall, scale $scale repeat $repeat $matching:" \
        "cold $(calc "$mwall / $(field cold_wall_median_s "$ours")" 1)x," \
        "warm $(calc "$mwall / $(field warm_wall_median_s "$ours")" 1)x"
    done
  done
done
echo

echo "== 4. Errors with tiles at least 3 blocks apart, beside metapixel"
# From the mosaics written above: in 8-bit RGB (Euclidean) and as CIE76
# colour differences (delta E), of the blocks' averages and of the pixels.
printf '  %-6s %-20s %12s %12s %14s %14s\n' scale matching "block RGB" "pixel RGB" "block delta E" \
  "pixel delta E"
for scale in 1 4; do
  for mosaic in top-left average lab metapixel; do
    file=$WORK/look-$scale-3-$mosaic.jpg
    name="ours, $mosaic"
    if [ "$mosaic" = metapixel ]; then
      file=$WORK/metapixel-scale$scale.jpg
      name=metapixel
    fi
    e=$("$BIN/bench_mosaic" errors "$PICTURE" "$file" 20 "$scale" 2>&1 | grep '^RESULT')
    printf '  %-6s %-20s %12s %12s %14s %14s\n' "$scale" "$name" "$(field block_error "$e")" \
      "$(field pixel_error "$e")" "$(field block_delta_e "$e")" "$(field pixel_delta_e "$e")"
  done
done
