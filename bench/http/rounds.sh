#!/usr/bin/env bash
# The core's trivial server from two builds beside nginx, in one run: three
# rounds of wrk -t8 -c64 (SECONDS each), the order of the three reversed
# every other round, then the medians and each build's ratio to nginx.
# Usage: bench/http/rounds.sh OLD_SERVER NEW_SERVER [SECONDS]
#   e.g. bench/http/rounds.sh /tmp/old/build/bin/bench_http_server build/bin/bench_http_server
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$(dirname "$0")/nginx.sh"
old=$1 new=$2 secs=${3:-10}
tmp=$(mktemp -d --tmpdir qt-bench-rounds.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
ngport=$(free_port) oldport=$(free_port) newport=$(free_port)
start_nginx "$tmp" "$ngport"
pids+=("$NGINX_PID")
"$old" "$oldport" &
pids+=($!)
"$new" "$newport" &
pids+=($!)
sleep 1
rps() { wrk -t8 -c64 -d"${secs}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A name=([$ngport]=nginx [$oldport]=old [$newport]=new)
for round in 1 2 3; do
  order="$ngport $oldport $newport"
  [ $((round % 2)) = 0 ] && order="$newport $oldport $ngport"
  for port in $order; do
    r=$(rps "$port")
    printf 'round %d  %-6s %12s req/s\n' "$round" "${name[$port]}" "$r"
    echo "${name[$port]} $r" >>"$tmp/rates"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { awk -v n="$1" '$1 == n {print $2}' "$tmp/rates" | sort -g | sed -n 2p; }
ng=$(median nginx) o=$(median old) n=$(median new)
printf 'median nginx %s, old %s (%.3f of nginx), new %s (%.3f of nginx)\n' \
  "$ng" "$o" "$(awk -v a="$o" -v b="$ng" 'BEGIN {print a / b}')" \
  "$n" "$(awk -v a="$n" -v b="$ng" 'BEGIN {print a / b}')"
