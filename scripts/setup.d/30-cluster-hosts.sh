#!/usr/bin/env bash
# What the topology on separate network hosts needs (scripts/cluster --hosts,
# the partition tests): nftables to cut links, one way or both, and VDE's hub
# and wirefilter to delay them (the kernel here has no netem); python3-idna,
# which Patroni's HTTP client needs to speak TLS to etcd, python3-etcd, its etcd
# client; nghttp2-client for h2load, the HTTP/2 load of the edge's figures
# (tests/cluster/edge_test.py --throughput). Idempotent.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

missing=()
for p in nftables vde-switch vde-wirefilter iproute2 openssl python3-idna python3-etcd nghttp2-client; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
log "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
