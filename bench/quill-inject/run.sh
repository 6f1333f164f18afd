#!/usr/bin/env bash
# quill-inject beside pgbench, and beside quill-mux in the same run: the
# post-service benchmark (bench/quill/run.sh, whose head lists the options)
# with --service quill-inject,quill-mux. A --service given here replaces it.
#   bench/quill-inject/run.sh [options of bench/quill/run.sh]
exec "$(dirname "$0")/../quill/run.sh" --service quill-inject,quill-mux "$@"
