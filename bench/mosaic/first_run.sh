#!/usr/bin/env bash
# What the tile set of a first scripts/run costs, in one run, for the set it
# makes now (QT_TILE_COUNT, default 34,000) beside the earlier 2,000:
#  1. making the two tile sets as scripts/run does (tessel-tiles generate for
#     tessel-inject, a copy for tessel-mvc), and the size of one on disk;
#  2. starting tessel-inject and tessel-mvc at once from working directories
#     holding those tiles: the time until each listens, and until each has
#     printed "Finished populating tiles db." (all tiles loaded).
# ROUNDS (default 3) repetitions, medians reported; the machine's load is printed.
# BUILD selects the build tree (default build/, made with the release preset).
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
cd "$ROOT"
ROUNDS=${ROUNDS:-3}
COUNT=${QT_TILE_COUNT:-34000}
if [ -n "${BUILD:-}" ]; then
  cmake --build "$BUILD" --target tessel-inject tessel-mvc tessel-tiles >/dev/null
else
  BUILD=$ROOT/build
  build_preset release >/dev/null
fi
bin=$BUILD/bin
tmp=$(mktemp -d --tmpdir qt-first-run.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# waits (up to 120 s) until FILE holds TEXT; prints the seconds since T0.
wait_for() {
  local file=$1 text=$2 t0=$3
  for _ in $(seq 1200); do
    if grep -qF "$text" "$file" 2>/dev/null; then since "$t0"; return 0; fi
    sleep 0.1
  done
  echo "timeout waiting for '$text' in $file" >&2
  return 1
}

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for count in 2000 "$COUNT"; do
  make=(); inject_listen=(); inject_loaded=(); mvc_listen=(); mvc_loaded=()
  for _ in $(seq "$ROUNDS"); do
    rm -rf "$tmp/inject" "$tmp/mvc"
    mkdir -p "$tmp/inject" "$tmp/mvc"
    cp -r tessel-inject/templates "$tmp/inject/"
    cp -r tessel-mvc/conf tessel-mvc/views tessel-mvc/static "$tmp/mvc/"
    t0=$(now)
    "$bin/tessel-tiles" generate --count "$count" --size 100 "$tmp/inject/tiles" >/dev/null
    cp -r "$tmp/inject/tiles" "$tmp/mvc/tiles"  # as scripts/run does
    make+=("$(since "$t0")")
    inject_port=$(free_port)
    mvc_port=$(free_port)
    sed -i -e "s/^HttpPort *=.*/HttpPort = $mvc_port/" -e "s/^HttpAddr *=.*/HttpAddr = 127.0.0.1/" \
      "$tmp/mvc/conf/app.conf"
    t0=$(now)
    (cd "$tmp/inject" && HOST=127.0.0.1 PORT=$inject_port exec "$bin/tessel-inject" \
      >"$tmp/inject.log" 2>&1) &
    pids=($!)
    (cd "$tmp/mvc" && exec "$bin/tessel-mvc" >"$tmp/mvc.log" 2>&1) &
    pids+=($!)
    inject_listen+=("$(wait_for "$tmp/inject.log" "listening on" "$t0")")
    mvc_listen+=("$(wait_for "$tmp/mvc.log" "http server Running on" "$t0")")
    inject_loaded+=("$(wait_for "$tmp/inject.log" "Finished populating tiles db." "$t0")")
    mvc_loaded+=("$(wait_for "$tmp/mvc.log" "Finished populating tiles db." "$t0")")
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    pids=()
  done
  disk=$(du -sm "$tmp/inject/tiles" | cut -f1)
  printf 'tiles=%s rounds=%s make_both_sets_s=%s disk_per_set_mb=%s ' "$count" "$ROUNDS" \
    "$(printf '%s\n' "${make[@]}" | median)" "$disk"
  printf 'tessel-inject listening_s=%s loaded_s=%s tessel-mvc listening_s=%s loaded_s=%s\n' \
    "$(printf '%s\n' "${inject_listen[@]}" | median)" "$(printf '%s\n' "${inject_loaded[@]}" | median)" \
    "$(printf '%s\n' "${mvc_listen[@]}" | median)" "$(printf '%s\n' "${mvc_loaded[@]}" | median)"
done
echo "== load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"
