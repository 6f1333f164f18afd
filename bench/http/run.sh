#!/usr/bin/env bash
# HTTP core figures: requests per second with a trivial handler against nginx
# in the same run (wrk, 64 keep-alive connections), memory and latency with
# 10,000 idle connections, and a fast request beside 200 slow ones.
# Usage: bench/http/run.sh [SECONDS]   (needs a release build: scripts/setup; cmake --preset release)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$(dirname "$0")/nginx.sh"
secs=${1:-10}
cd "$ROOT"
build_preset release >/dev/null
tmp=$(mktemp -d --tmpdir qt-bench-http.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

ngport=$(free_port)
start_nginx "$tmp" "$ngport"
pids+=("$NGINX_PID")
port=$(free_port)
build/bin/bench_http_server "$port" &
spid=$!
pids+=($spid)
sleep 1

threads=${WRK_THREADS:-8}
rps() { wrk -t"$threads" -c64 -d"${secs}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
log "wrk -t$threads -c64 -d${secs}s against nginx and the core"
ng=$(rps "$ngport")
core=$(rps "$port")
printf 'nginx  %12s req/s\ncore   %12s req/s\nratio  %12.3f\n' "$ng" "$core" "$(awk -v a="$core" -v b="$ng" 'BEGIN {print a / b}')"

log "10,000 idle keep-alive connections"
python3 bench/http/idle_and_slow.py idle "$port" "$spid" 10000
log "200 requests sleeping 2 s and one fast request"
python3 bench/http/idle_and_slow.py slow "$port" 200 2000
