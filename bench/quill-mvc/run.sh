#!/usr/bin/env bash
# quill-mvc beside pgbench, and beside quill-mux in the same run: the
# post-service benchmark (bench/quill/run.sh, whose head lists the options)
# with --service quill-mvc,quill-mux. quill-mvc runs in the run mode "prod"
# (compact JSON, no request log), as deployed. A --service given here
# replaces it.
#   bench/quill-mvc/run.sh [options of bench/quill/run.sh]
exec "$(dirname "$0")/../quill/run.sh" --service quill-mvc,quill-mux "$@"
