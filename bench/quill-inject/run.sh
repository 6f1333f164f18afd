#!/usr/bin/env bash
# quill-inject against quill-mux in one run: the post-service benchmark
# (bench/quill/run.sh: wrk GET/POST/PUT/DELETE beside pgbench, a fresh
# PostgreSQL each time) for both programs, alternating, then the ratio of
# quill-inject's request rates to quill-mux's. Both logs go to files.
# Usage: bench/quill-inject/run.sh [SECONDS] [ROUNDS]   (default 10 s, 1 round)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
seconds=${1:-10}
rounds=${2:-1}
cd "$ROOT"
build_preset release >/dev/null
tmp=$(mktemp -d /tmp/qt-bench-quill-inject.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# rate PROGRAM-OUTPUT METHOD: the program's requests per second.
rate() { awk -v m="$2" '$1 == m { print $3; exit }' "$1"; }

for round in $(seq 1 "$rounds"); do
  log "round $round: quill-mux"
  # Both services write a log line per request: quill-mux to standard error,
  # quill-inject to standard output, which bench/quill keeps in a file. Keep
  # quill-mux's in a file too, so that both pay for their logging alike.
  bench/quill/run.sh --program quill-mux --seconds "$seconds" --log "$tmp/mux-stderr.$round" |
    tee "$tmp/mux.$round"
  log "round $round: quill-inject"
  bench/quill/run.sh --program quill-inject --listen env --seconds "$seconds" | tee "$tmp/inject.$round"
done

echo
echo "quill-inject / quill-mux, ${seconds}s per load, $rounds round(s)"
printf '%-8s %14s %14s %8s %s\n' request quill-mux/s quill-inject/s ratio goal
for method in GET POST PUT DELETE; do
  mux=0 inject=0
  for round in $(seq 1 "$rounds"); do
    mux=$((mux + $(rate "$tmp/mux.$round" "$method")))
    inject=$((inject + $(rate "$tmp/inject.$round" "$method")))
  done
  goal=""
  case $method in GET | POST) goal=">= 0.95" ;; esac
  awk -v m="$method" -v a="$mux" -v b="$inject" -v n="$rounds" -v g="$goal" \
    'BEGIN { printf "%-8s %14d %14d %8.3f %s\n", m, a / n, b / n, (a > 0 ? b / a : 0), g }'
done
grep -h "resident memory" "$tmp"/mux.* "$tmp"/inject.* || true
