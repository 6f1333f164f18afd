#!/usr/bin/env bash
# Makes what the topology keeps secret, for a given list of machines, in a
# directory of its own (never in the repository):
#   ca.crt, ca.key        the certificate authority every member trusts
#   NAME.crt, NAME.key    each machine's certificate (server and client use),
#                         naming its address: etcd peers, etcd clients
#                         (Patroni), Patroni's REST API, HAProxy's checks
#   NAME.pem              the same certificate and key in one file, as
#                         HAProxy's TLS listeners read them (lb1.pem: the
#                         HTTPS edge; an operator's own certificate goes
#                         there instead, deploy/README.md)
#   secrets.env           generated passwords: PostgreSQL's superuser,
#                         replication and application logins and the user of
#                         Patroni's REST API (Patroni reads its PATRONI_*
#                         variables from the environment)
#   tessel-links.env      TESSEL_LINK_KEY, the secret the mosaic instances
#                         share to sign their download links
# Run it again with more machines: the authority and the passwords are kept,
# certificates are made only for machines that have none.
#
#   deploy/secrets/make-secrets.sh DIR NAME=ADDRESS [NAME=ADDRESS ...]
#   deploy/secrets/make-secrets.sh /root/quill-secrets db1=10.0.0.31 db2=10.0.0.32 lb1=10.0.0.10
set -euo pipefail

usage() { echo "usage: $0 DIR NAME=ADDRESS [NAME=ADDRESS ...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
dir=$1
shift
umask 077
mkdir -p "$dir"

if [ ! -s "$dir/ca.key" ]; then
  openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 3650 -subj "/CN=quill-tessel cluster CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
fi
chmod 644 "$dir/ca.crt"

for pair in "$@"; do
  name=${pair%%=*}
  address=${pair#*=}
  [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ && -n "$address" && "$address" != "$pair" ]] ||
    { echo "$0: not NAME=ADDRESS: $pair" >&2; exit 2; }
  [ -s "$dir/$name.crt" ] && continue
  openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth,clientAuth" \
    "subjectAltName=DNS:$name,IP:$address,DNS:localhost,IP:127.0.0.1" >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/$name.crt" -days 825 -extfile "$dir/$name.ext" 2>/dev/null
  rm -f "$dir/$name.csr" "$dir/$name.ext"
  chmod 644 "$dir/$name.crt"
done
for pair in "$@"; do
  name=${pair%%=*}
  [ -s "$dir/$name.pem" ] || cat "$dir/$name.crt" "$dir/$name.key" >"$dir/$name.pem"
done

# Passwords: 32 random characters from a URL- and DSN-safe alphabet.
password() { openssl rand -base64 48 | tr -dc 'A-Za-z0-9' | head -c 32; }
if [ ! -s "$dir/secrets.env" ]; then
  superuser=$(password)
  {
    echo "PATRONI_SUPERUSER_USERNAME=postgres"
    echo "PATRONI_SUPERUSER_PASSWORD=$superuser"
    echo "PATRONI_REWIND_USERNAME=postgres"
    echo "PATRONI_REWIND_PASSWORD=$superuser"
    echo "PATRONI_REPLICATION_USERNAME=replicator"
    echo "PATRONI_REPLICATION_PASSWORD=$(password)"
    echo "PATRONI_RESTAPI_USERNAME=patroni"
    echo "PATRONI_RESTAPI_PASSWORD=$(password)"
    echo "QUILL_DB_PASSWORD=$(password)"
  } >"$dir/secrets.env"
fi
# The key the mosaic instances share to sign their download links: only
# they need it, so it has a file of its own (/etc/quill-tessel/ on app1, app2).
if [ ! -s "$dir/tessel-links.env" ]; then
  echo "TESSEL_LINK_KEY=$(openssl rand -hex 32)" >"$dir/tessel-links.env"
fi
chmod 600 "$dir/secrets.env" "$dir/tessel-links.env" "$dir"/*.key "$dir"/*.pem
