#!/usr/bin/env python3
"""Requests that fail in a framework's recovery layer, one after another.

failures.py PORT PID KIND N -- N requests of KIND, each on a fresh
connection to 127.0.0.1:PORT; prints the server's resident memory before
the first, after the first and after the last, and the median and maximum
time per answer in ms. KIND is
  chunked-post  a chunked POST /post (quill-mux: answered 500 with a trace)
  no-picture    an upload to /mosaic without its picture (tessel-inject:
                PANIC with a trace, 500)
Only 127.0.0.1 is contacted; every request has a 10 s time-out.
"""
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from hostile import rss_kib  # noqa: E402  (the other benchmarks' reader of VmRSS)

BOUNDARY = "qtbench"
REQUESTS = {
    "chunked-post": (
        b"POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n"
        b'15\r\n{"content":"x","a":1}\r\n0\r\n\r\n'
    ),
}
_form = (
    f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"tile_size\"\r\n\r\n20\r\n"
    f"--{BOUNDARY}--\r\n"
).encode()
REQUESTS["no-picture"] = (
    f"POST /mosaic HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
    f"Content-Length: {len(_form)}\r\nConnection: close\r\n\r\n"
).encode() + _form


def one(port, payload):
    """Sends one request; returns (status, seconds until the whole answer)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(data[9:12]) if data.startswith(b"HTTP/1.") else 0
    return status, time.perf_counter() - start


def main():
    port, pid, kind, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    payload = REQUESTS[kind]
    before = rss_kib(pid)
    times, statuses = [], {}
    for i in range(n):
        status, secs = one(port, payload)
        statuses[status] = statuses.get(status, 0) + 1
        times.append(secs)
        if i == 0:
            after_first = rss_kib(pid)
    after = rss_kib(pid)
    print(
        f"{kind}: {n} requests, statuses {statuses}; resident MiB before {before / 1024:.1f}, "
        f"after the first {after_first / 1024:.1f}, after all {after / 1024:.1f}; "
        f"ms per answer: median {statistics.median(times) * 1000:.2f}, max {max(times) * 1000:.1f}"
    )


if __name__ == "__main__":
    main()
