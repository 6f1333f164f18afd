#!/usr/bin/env bash
# GET throughput through HAProxy in front of three quill-mux instances (and of
# the first alone) beside that instance reached directly, on one machine, with
# HAProxy's CPU: the proxy's cost, not scale (all of it shares this machine's
# cores).
#
#   bench/cluster/run.sh [--seconds N] [--connections N] [--rounds N] [--loops N]
#
# Starts etcd, two PostgreSQL nodes under Patroni and HAProxy as
# scripts/cluster does (scripts/lib/cluster.py), seeds 100,000 rows and runs
# wrk (GET of random existing rows, keep-alive) against each target once per
# round, in alternating order. Prints each round, the medians and the load
# average.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
cd "$ROOT"
build_preset release >/dev/null
exec /usr/bin/python3 "$ROOT/bench/cluster/bench.py" --bindir "$ROOT/build/bin" "$@"
