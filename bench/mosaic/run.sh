#!/usr/bin/env bash
# Mosaic engine figures, all in one run on the same fixtures:
#  1. MakeMosaic against metapixel (metapixel-prepare, then metapixel --metapixel,
#     classic mode) on a 1600 x 1200 picture with 100 x 100 tiles: tile size 20
#     with 5,000 tiles (4,800 blocks) and tile size 10 with 20,000 tiles (19,200
#     blocks): wall time, CPU time and peak memory, and the ratio, for the first
#     mosaic at the size (cold: tiles decoded) and for later ones (warm: from
#     the tile cache); then the tile cache's memory at tile sizes 10, 20 and 50.
#  2. Loading 5,000 tiles (TilesDB) against plain TurboJPEG decoding of the same files.
#  3. Nearest against the plain linear scan, from 1,000 to 20,000 tiles.
#  4. Where the time of one mosaic goes (callgrind instruction counts).
#  5. Turning a 12-megapixel (4000 x 3000) upload stored sideways by its EXIF
#     orientation, beside decoding it and beside its whole mosaic (34,000
#     tiles, tile size 20, as a first scripts/run makes them).
# Fixtures are generated once into build/bench/mosaic (tessel-tiles and a
# synthetic photo); RUNS (default 3) repetitions each, medians reported.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
cd "$ROOT"
RUNS=${RUNS:-3}
# BUILD selects another build tree (default build/, made with the release preset).
if [ -n "${BUILD:-}" ]; then
  WORK=${WORK:-$BUILD/bench/mosaic}
else
  BUILD=$ROOT/build
  WORK=${WORK:-$ROOT/build/bench/mosaic}
  log "building (release)"
  cmake --preset release >/dev/null
fi
BIN=$BUILD/bin
cmake --build "$BUILD" --target bench_mosaic tessel-tiles >/dev/null

mkdir -p "$WORK"
if [ ! -f "$WORK/tiles20000/tile-20000.jpg" ]; then
  log "generating 20,000 tiles"
  rm -rf "$WORK/tiles20000"
  "$BIN/tessel-tiles" generate --count 20000 --size 100 "$WORK/tiles20000" >/dev/null
fi
if [ ! -f "$WORK/tiles5000/tile-05000.jpg" ]; then
  log "generating 5,000 tiles"
  rm -rf "$WORK/tiles5000"
  "$BIN/tessel-tiles" generate --count 5000 --size 100 "$WORK/tiles5000" >/dev/null
fi
[ -f "$WORK/picture.jpg" ] || "$BIN/bench_mosaic" picture "$WORK/picture.jpg" 1600 1200

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# metapixel-prepare builds its library of scaled tiles once per tile size.
prepare() {  # SIZE TILES
  local lib="$WORK/metapixel-$1-$(basename "$2")"
  if [ ! -f "$lib/tables.mxt" ]; then
    rm -rf "$lib"; mkdir -p "$lib"
    local t0; t0=$(date +%s.%N)
    metapixel-prepare --width="$1" --height="$1" "$2" "$lib" >/dev/null 2>&1
    echo "metapixel-prepare $(basename "$2") at $1 px: $(calc "$(date +%s.%N) - $t0" 1) s (once; not part of the comparison)" >&2
  fi
  echo "$lib"
}

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== 1. MakeMosaic against metapixel (runs: $RUNS)"
for job in "20 tiles5000" "10 tiles20000"; do
  set -- $job
  size=$1; tiles=$WORK/$2
  lib=$(prepare "$size" "$tiles")
  ours=$("$BIN/bench_mosaic" make "$tiles" "$WORK/picture.jpg" "$size" "$RUNS" "$WORK/mosaic-$size.b64" 2>&1 >/dev/null | grep '^RESULT')
  echo "ours:      $ours"
  walls=(); users=(); rss=()
  for _ in $(seq "$RUNS"); do
    out=$(/usr/bin/time -f "%e %U %S %M" metapixel --metapixel -l "$lib" -w "$size" -h "$size" \
      "$WORK/picture.jpg" "$WORK/metapixel-$size.png" 2>&1 >/dev/null | tail -1)
    read -r wall user sys kb <<<"$out"
    walls+=("$wall"); users+=("$(calc "$user + $sys")"); rss+=("$kb")
  done
  mwall=$(printf '%s\n' "${walls[@]}" | median)
  mcpu=$(printf '%s\n' "${users[@]}" | median)
  mrss=$(printf '%s\n' "${rss[@]}" | median)
  field() { sed -E "s/.* $1=([0-9.]+).*/\1/" <<<"$ours"; }
  echo "metapixel: tile_size=$size wall_median_s=$mwall cpu_median_s=$mcpu peak_rss_mb=$(calc "$mrss / 1024" 1)"
  echo "ratio:     metapixel/ours wall: cold $(calc "$mwall / $(field cold_wall_median_s)" 1)x," \
    "warm $(calc "$mwall / $(field warm_wall_median_s)" 1)x; cpu: cold $(calc "$mcpu / $(field cold_cpu_median_s)" 1)x," \
    "warm $(calc "$mcpu / $(field warm_cpu_median_s)" 1)x"
  echo
done
echo "== 1b. The tile cache's memory after one mosaic at each tile size (20,000 tiles)"
"$BIN/bench_mosaic" cache "$WORK/tiles20000" "$WORK/picture.jpg" 10 20 50 2>&1 >/dev/null | grep '^RESULT'
echo

echo "== 2. Loading 5,000 tiles against plain decoding"
"$BIN/bench_mosaic" load "$WORK/tiles5000" "$RUNS" 2>&1 >/dev/null | grep '^RESULT'
echo

echo "== 3. Nearest (grid index) against the plain linear scan, tile size 10 targets"
"$BIN/bench_mosaic" match "$WORK/tiles20000" "$WORK/picture.jpg" 10 2>&1 >/dev/null | grep '^RESULT'
echo

echo "== 4. Where one mosaic's time goes (callgrind, instructions; tile size 10, 20,000 tiles)"
if command -v valgrind >/dev/null && [ "${SKIP_PROFILE:-0}" != 1 ]; then
  out=$WORK/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$BIN/bench_mosaic" make "$WORK/tiles20000" "$WORK/picture.jpg" 10 1 >/dev/null 2>&1
  callgrind_annotate --inclusive=yes "$out" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    { line = $0; ir = $1; gsub(",", "", ir) }
    function share(name, pattern) { if (line ~ pattern && !(name in seen)) { seen[name] = 1; printf "  %-44s %6.1f%%\n", name, 100 * ir / total } }
    { share("tile decoding (tjDecompressToYUV2)", "tjDecompressToYUV2")
      share("sampled tile pixels (DecodeResized)", "JpegDecoder::DecodeResized\\(std::basic_string_view")
      share("whole-picture decoding (tjDecompress2)", ":tjDecompress2")
      share("matching (Nearest, under the lock)", "TileDB::TakeNearest")
      share("copying (DrawCopy)", "mosaic::DrawCopy")
      share("encoding (tjCompress2)", ":tjCompress2")
      share("Base64", "Base64Encode")
      share("opening and reading tiles (user side)", "FileReader::(Open|Read)") }'
  echo "  (inclusive shares of all instructions after loading, over a first mosaic, one that fills the"
  echo "   tile cache and one from it; DecodeResized includes the YUV decode;"
  echo "   kernel time for open/read is not counted by callgrind)"
else
  echo "  valgrind not installed (or SKIP_PROFILE=1): skipped"
fi

echo
echo "== 5. Turning a sideways 12-megapixel upload (EXIF orientation), 3 rounds"
if [ ! -f "$WORK/tiles34000/tile-34000.jpg" ]; then
  log "generating 34,000 tiles"
  rm -rf "$WORK/tiles34000"
  "$BIN/tessel-tiles" generate --count 34000 --size 100 "$WORK/tiles34000" >/dev/null
fi
[ -f "$WORK/picture12mp.jpg" ] || "$BIN/bench_mosaic" picture "$WORK/picture12mp.jpg" 4000 3000
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN/bench_mosaic" orient "$WORK/tiles34000" "$WORK/picture12mp.jpg" 20 3 2>&1 >/dev/null | grep '^RESULT'
