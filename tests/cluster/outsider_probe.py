#!/usr/bin/python3
"""One request from a host outside the cluster, its outcome printed as JSON
(partition_test.py runs it in that host's network namespace):

  rest ADDRESS METHOD PATH BODY CA USER PASSWORD   Patroni's REST API over TLS
  etcd ADDRESS CA [CERT,KEY]                       etcd's /health over TLS
  etcd_plain ADDRESS                               etcd's /health over plain HTTP
  pg ADDRESS USER PASSWORD                         a PostgreSQL login
  tcp ADDRESS PORT                                 whether a TCP connection opens
"""

import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys

PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")


def context(ca, cert=""):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False
    if cert:
        ctx.load_cert_chain(*cert.split(","))
    return ctx


def request(conn, method, path, body=None, headers=None):
    try:
        conn.request(method, path, body=body or None, headers=headers or {})
        resp = conn.getresponse()
        return {"status": resp.status, "detail": resp.read().decode("utf-8", "replace")[:200]}
    except (OSError, http.client.HTTPException) as e:
        return {"status": None, "detail": "%s: %s" % (type(e).__name__, e)}
    finally:
        conn.close()


def rest(address, method, path, body, ca, user, password):
    headers = {"Content-Type": "application/json"}
    if user:
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    conn = http.client.HTTPSConnection(address, 8008, timeout=5, context=context(ca))
    return request(conn, method, path, body, headers)


def etcd(address, ca, cert=""):
    conn = http.client.HTTPSConnection(address, 2379, timeout=5, context=context(ca, cert))
    return request(conn, "GET", "/health")


def etcd_plain(address):
    return request(http.client.HTTPConnection(address, 2379, timeout=5), "GET", "/health")


def pg(address, user, password):
    env = dict(os.environ, PGCONNECT_TIMEOUT="5", PGPASSWORD=password, PGPASSFILE=os.devnull)
    if not password:
        env.pop("PGPASSWORD")
    out = subprocess.run([os.path.join(PG_BIN, "psql"), "-w", "-h", address, "-U", user, "-d",
                          "quill", "-qAtX", "-c", "select 1"], capture_output=True, text=True,
                         env=env, timeout=20)
    return {"ok": out.returncode == 0, "detail": (out.stdout + out.stderr).strip()[:300]}


def tcp(address, port):
    try:
        socket.create_connection((address, int(port)), timeout=3).close()
        return {"ok": True, "detail": "connected"}
    except OSError as e:
        return {"ok": False, "detail": str(e)}


PROBES = {"rest": rest, "etcd": etcd, "etcd_plain": etcd_plain, "pg": pg, "tcp": tcp}

if __name__ == "__main__":
    print(json.dumps(PROBES[sys.argv[1]](*sys.argv[2:])))
