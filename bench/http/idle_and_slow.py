#!/usr/bin/env python3
"""Figures for the HTTP core that wrk does not give.

idle PORT PID N   -- hold N idle keep-alive connections (each has made one
                     request), then report the server's resident memory and
                     the latency of a request made meanwhile.
slow PORT N MS    -- N concurrent requests whose handler sleeps MS ms, and one
                     fast request at the same time: report its latency.
Only 127.0.0.1 is contacted; everything is bounded in count and time.
"""
import resource
import socket
import sys
import threading
import time

REQ = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def one_request(port, path="/"):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        while s.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"ok"):
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed")
        data += chunk


def idle(port, pid, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = min(one_request(port) for _ in range(20))
    rss0 = rss_kib(pid)
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(REQ)
        read_response(s)
        conns.append(s)
    time.sleep(1)
    rss1 = rss_kib(pid)
    during = min(one_request(port) for _ in range(20))
    print(f"idle connections held: {len(conns)}")
    print(f"server RSS: {rss0 / 1024:.1f} MiB before, {rss1 / 1024:.1f} MiB with them open")
    print(f"request latency (best of 20): {before:.3f} ms before, {during:.3f} ms with them open")
    for s in conns:
        s.close()


def slow(port, n, ms):
    done = []

    def worker():
        done.append(one_request(port, f"/sleep?ms={ms}"))

    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    time.sleep(0.3)  # let every slow request reach its handler
    fast = one_request(port)
    for t in threads:
        t.join()
    print(f"{n} requests sleeping {ms} ms: slowest answered after {max(done):.0f} ms")
    print(f"fast request made meanwhile: answered in {fast:.3f} ms")


if __name__ == "__main__":
    if sys.argv[1] == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        slow(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
