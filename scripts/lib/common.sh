# Shared helpers for the project's scripts; source it, do not run it.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ROOT

log() { printf '==> %s\n' "$*" >&2; }

# Picks a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

# Configures and builds one preset (release by default).
build_preset() {
  local preset=${1:-release}
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}

# wait_for_mosaic_server LOG PORT [SECONDS]: waits until a mosaic program
# that writes to LOG has loaded its tiles and answers on 127.0.0.1:PORT
# (30 s by default); else prints the end of LOG and fails.
wait_for_mosaic_server() {
  local out=$1 port=$2 tenths=$((${3:-30} * 10))
  for _ in $(seq "$tenths"); do
    grep -q "Finished populating tiles db." "$out" 2>/dev/null &&
      curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "no mosaic server on port $port; the end of its output:" >&2
  tail -5 "$out" >&2
  return 1
}
