#!/usr/bin/env bash
# Failed requests against quill-mux (chunked POST) and tessel-inject (an
# upload without its picture), for a build and optionally a baseline build
# in the same run: resident memory and time per failure.
#
#   bench/failures/run.sh [-n N] [-b BASELINE_BIN] [BIN]
#
# BIN defaults to build/bin; the baseline (say, an older checkout's
# build/bin) runs first with at most 100 requests, since a leaking build
# may not survive N. Three rounds, medians are read off the printed lines.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
n=10000 baseline=""
while getopts "n:b:" opt; do
  case $opt in
    n) n=$OPTARG ;;
    b) baseline=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin=${1:-$ROOT/build/bin}
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# run_one LABEL BIN PROGRAM KIND COUNT: starts PROGRAM from BIN and fails
# COUNT requests.
run_one() {
  local label=$1 b=$2 prog=$3 kind=$4 count=$5 port pid
  port=$(free_port)
  case $prog in
    quill-mux)
      (exec env QUILL_DSN="host=/nonexistent" "$b/quill-mux" -bind "127.0.0.1:$port" \
        >/dev/null 2>"$tmp/err") &
      ;;
    tessel-inject)
      mkdir -p "$tmp/ti/tiles"
      cp -r "$ROOT/tessel-inject/templates" "$tmp/ti/"
      (cd "$tmp/ti" && exec env HOST=127.0.0.1 PORT="$port" VARNEL_ENV=production \
        "$b/tessel-inject" >/dev/null 2>&1) &
      ;;
  esac
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  echo "  $label $prog: $(python3 "$ROOT/bench/failures/failures.py" "$port" "$pid" "$kind" "$count")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "load: $(cat /proc/loadavg)"
for round in 1 2 3; do
  echo "round $round"
  for pair in "quill-mux chunked-post" "tessel-inject no-picture"; do
    read -r prog kind <<<"$pair"
    if [ -n "$baseline" ]; then
      run_one baseline "$baseline" "$prog" "$kind" $((n < 100 ? n : 100))
    fi
    run_one "this build" "$bin" "$prog" "$kind" "$n"
  done
done
echo "load: $(cat /proc/loadavg)"
