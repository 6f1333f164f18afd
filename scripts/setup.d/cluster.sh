#!/usr/bin/env bash
# The standard pieces of the several-instance topology (scripts/cluster, the
# cluster tests, deploy/): HAProxy 2.6, Patroni 3.0, etcd 3.4. Idempotent.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

missing=()
for p in haproxy patroni etcd-server etcd-client; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
log "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
