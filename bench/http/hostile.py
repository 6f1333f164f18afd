#!/usr/bin/env python3
"""Clients that hold a server's memory or connections on purpose.

hold PORT PID N BYTES      -- N connections each send a request head that never
                              ends: BYTES of one header value (0: connect and
                              send nothing). Reports the server's resident
                              memory growth (settled and peak) and what the
                              connections were answered.
trickle PORT N SOURCES SECS READY
                           -- N connections from 127.0.0.1 .. 127.0.0.SOURCES
                              each send a request line, then one header byte a
                              second; READY is created once all are open.
                              Waits (at most SECS) until the server has closed
                              them all; reports the closes, the answers and how
                              long each connection lived after its first byte.
latency PORT PATH N        -- after 50 to warm up, N requests, one after another,
                              each on a fresh connection: median and p99 in ms.
median                     -- the median of the numbers on standard input.
Only 127.0.0.x is contacted; everything is bounded in count and time.
"""
import collections
import resource
import selectors
import socket
import statistics
import sys
import time

HEAD = b"GET / HTTP/1.1\r\nHost: x\r\nX-Hold: "


def raise_fd_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def status_of(data):
    """The status code of the first response in data, or None."""
    if data.startswith(b"HTTP/1.") and len(data) >= 12:
        return int(data[9:12])
    return None


def hold(port, pid, n, nbytes):
    raise_fd_limit()
    rss0 = rss_kib(pid)
    peak = rss0
    sel = selectors.DefaultSelector()
    payload = HEAD + b"a" * nbytes if nbytes > 0 else b""
    conns = {}  # socket -> [bytes sent, bytes received, closed]
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        conns[s] = [0, b"", False]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if payload else 0)
        sel.register(s, events)
        peak = max(peak, rss_kib(pid))
    start = time.monotonic()
    deadline = start + 25  # well within the default head time-out of 30 s
    last_progress = start
    while time.monotonic() < deadline:
        sending = any(c[0] < len(payload) and not c[2] for c in conns.values())
        if not sending and time.monotonic() - last_progress > 1.0:
            break  # everything sent (or refused) and a second of quiet
        for key, mask in sel.select(timeout=0.02):
            s = key.fileobj
            c = conns[s]
            if mask & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except (ConnectionResetError, BrokenPipeError):
                    data = b""
                if data:
                    c[1] += data
                else:
                    c[2] = True
                    sel.unregister(s)
                    continue
                last_progress = time.monotonic()
            if mask & selectors.EVENT_WRITE:
                try:
                    sent = s.send(payload[c[0] : c[0] + 262144])
                    c[0] += sent
                    last_progress = time.monotonic()
                except BlockingIOError:
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    c[2] = True
                    sel.unregister(s)
                    continue
                if c[0] >= len(payload):
                    sel.modify(s, selectors.EVENT_READ)
        peak = max(peak, rss_kib(pid))
    time.sleep(0.5)
    rss1 = rss_kib(pid)
    peak = max(peak, rss1)
    answers = collections.Counter(status_of(c[1]) for c in conns.values() if c[1])
    closed = sum(1 for c in conns.values() if c[2])
    fully_sent = sum(1 for c in conns.values() if c[0] >= len(payload))
    held = sum(c[0] for c in conns.values())
    print(f"  connections {n}, head bytes sent {held / 1048576:.1f} MiB "
          f"({fully_sent} sent all {nbytes} bytes), closed by the server {closed}, "
          f"answers {dict(answers) or 'none'}")
    print(f"  server RSS {rss0 / 1024:.1f} MiB before, {rss1 / 1024:.1f} MiB with them open "
          f"(peak {peak / 1024:.1f} MiB)")
    print(f"RESULT growth_mib={(rss1 - rss0) / 1024:.1f} peak_growth_mib={(peak - rss0) / 1024:.1f} "
          f"closed={closed} answered={sum(answers.values())}")
    for s in conns:
        s.close()


def trickle(port, n, sources, limit, ready):
    raise_fd_limit()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [first byte time, close time, answer bytes]
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((f"127.0.0.{1 + i % sources}", 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        s.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-Trickle: ")
        conns[s] = [time.monotonic(), None, b""]
        sel.register(s, selectors.EVENT_READ)
    open(ready, "w").close()
    start = time.monotonic()
    next_tick = start + 1
    while time.monotonic() - start < limit and any(c[1] is None for c in conns.values()):
        for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
            s = key.fileobj
            c = conns[s]
            try:
                data = s.recv(4096)
            except ConnectionResetError:
                data = b""
            if data:
                c[2] += data
            else:
                c[1] = time.monotonic()
                sel.unregister(s)
        if time.monotonic() >= next_tick:
            next_tick += 1
            for s, c in conns.items():
                if c[1] is None:
                    try:
                        s.send(b"a")
                    except (BlockingIOError, ConnectionResetError, BrokenPipeError):
                        pass
    closed = [c for c in conns.values() if c[1] is not None]
    lived = sorted(c[1] - c[0] for c in closed)
    answers = collections.Counter(status_of(c[2]) for c in conns.values() if c[2])
    print(f"  trickling connections {n}, closed by the server {len(closed)}, "
          f"still open {n - len(closed)}, answers {dict(answers) or 'none'}")
    if lived:
        print(f"  lifetime after the first byte: min {lived[0]:.2f} s, "
              f"median {statistics.median(lived):.2f} s, max {lived[-1]:.2f} s")
    print(f"RESULT closed={len(closed)} answered408={answers.get(408, 0)} "
          f"lifetime_max_s={lived[-1] if lived else -1:.2f}")
    for s in conns:
        s.close()


def one_request(port, path):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        while s.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000


def latency(port, path, n):
    for _ in range(50):  # warm up: the first requests open the database connections
        one_request(port, path)
    times = sorted(one_request(port, path) for _ in range(n))
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"RESULT median_ms={statistics.median(times):.3f} p99_ms={p99:.3f}")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "trickle":
        trickle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                sys.argv[6])
    elif mode == "latency":
        latency(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "median":
        print(f"{statistics.median(float(x) for x in sys.stdin.read().split()):g}")
