#!/usr/bin/env bash
# Throughput and memory of the web pieces: multipart reading (in memory and
# spilled to a temporary file), result-page rendering with large Base64
# pictures, and per-request template set copies.
#   bench/web/run.sh [UPLOAD_MIB=50]
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
cd "$ROOT"
build_preset release >/dev/null
exec build/bench/bench_web "${1:-50}"
