#!/usr/bin/env bash
# Instructions per request of the core's trivial server, for two builds, in
# one run: each served under callgrind while wrk -t2 -c8 runs for SECONDS,
# its total instruction count divided by the requests answered. Instruction
# counts do not depend on what else the machine is doing, so the figures of
# a loaded machine still compare.
# Usage: bench/http/instructions.sh OLD_SERVER NEW_SERVER [SECONDS]
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
old=$1 new=$2 secs=${3:-8}
tmp=$(mktemp -d --tmpdir qt-bench-instructions.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

# per_request NAME SERVER: prints NAME, the requests answered and the
# instructions per request.
per_request() {
  local name=$1 server=$2 port requests total
  port=$(free_port)
  valgrind --tool=callgrind --callgrind-out-file="$tmp/$name.out" "$server" "$port" \
    >/dev/null 2>"$tmp/$name.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.2
  done
  wrk -t2 -c8 -d"${secs}s" "http://127.0.0.1:$port/" >"$tmp/$name.wrk"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  requests=$(awk '/requests in/ {print $1}' "$tmp/$name.wrk")
  total=$(awk '/^(summary|totals):/ {print $2; exit}' "$tmp/$name.out")
  printf '%-4s %8d requests %12d instructions %8d per request\n' \
    "$name" "$requests" "$total" $((total / requests))
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in 1 2 3; do
  echo "round $round"
  per_request old "$old"
  per_request new "$new"
done
