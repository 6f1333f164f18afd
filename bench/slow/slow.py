#!/usr/bin/env python3
"""Slow clients against one running server on 127.0.0.1.

hold   -- opens COUNT connections that are slow in one of two ways and keeps
          them open while it measures the server:
            trickle: each sends a request head that declares a body of
                     BODY_BYTES bytes, then one byte of that body every
                     INTERVAL seconds;
            reader:  each sends REPEAT requests for a large response and
                     never reads a byte of the answer;
            put:     COUNT PUTs of a JSON post of BODY_BYTES bytes, each on a
                     connection of its own, PUT_CONCURRENCY at once, each
                     answer read whole (large bodies that come and go).
          After the clients have gone (closed by this side, or dropped by
          the server) it waits AFTER seconds and samples the server again.
          It samples the server's threads, resident memory and open sockets
          from /proc/PID at rest and while the connections are held, and
          times PROBES normal requests made beside them (in a process of
          their own, so that this one's event loop does not delay them).
          Prints one JSON object.
probe  -- PROBES sequential requests, each on a connection of its own;
          prints one JSON object (used by hold).
table  -- reads the JSON lines that run.sh collected and prints, for each
          program and client kind, every round and the medians of the
          build beside those of its baseline.

Only 127.0.0.1 is contacted; every phase is bounded in time.
"""
import argparse
import asyncio
import json
import os
import random
import resource
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"


# --- the server as /proc shows it -------------------------------------------


class ServerEnded(Exception):
    """The server under measurement is gone (or a zombie)."""


def proc_status(pid):
    """Threads and resident memory (KiB) of PID."""
    figures = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS"):
                    figures[key] = int(value.split()[0])
        return figures["Threads"], figures["VmRSS"]
    except (FileNotFoundError, ProcessLookupError, KeyError) as e:
        raise ServerEnded from e


def memory_kinds(pid):
    """Resident MiB of PID in its main heap and in its other anonymous
    mappings (the allocator's thread arenas, blocks mapped on their own,
    thread stacks)."""
    kinds = {"heap": 0, "anonymous": 0}
    try:
        with open(f"/proc/{pid}/smaps") as f:
            kind = None
            for line in f:
                first = line.split()
                if not first:
                    continue
                if "-" in first[0] and len(first) >= 5 and ":" in first[3]:
                    name = first[5] if len(first) > 5 else ""
                    kind = "heap" if name == "[heap]" else "anonymous" if name == "" else None
                elif first[0] == "Rss:" and kind:
                    kinds[kind] += int(first[1])
    except (FileNotFoundError, ProcessLookupError):
        return {}
    return {k: round(v / 1024, 1) for k, v in kinds.items()}


def open_sockets(pid):
    """How many sockets PID holds open (connections, listeners, database)."""
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except (FileNotFoundError, ProcessLookupError) as e:
        raise ServerEnded from e
    for name in names:
        try:
            if os.readlink(f"{fd_dir}/{name}").startswith("socket:"):
                count += 1
        except OSError:
            pass  # closed between the listing and the look
    return count


def tcp_memory_mib():
    """Memory the kernel holds in TCP buffers, machine-wide."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                pages = int(words[words.index("mem") + 1])
                return pages * os.sysconf("SC_PAGE_SIZE") / (1 << 20)
    return 0.0


def default_tcp_memory_cap():
    with open("/proc/sys/net/ipv4/tcp_mem") as f:
        pressure_pages = int(f.read().split()[1])
    return 0.75 * pressure_pages * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def machine_tasks():
    """Threads of every process on the machine, and the kernel's bound on
    them (each takes a process id)."""
    with open("/proc/loadavg") as f:
        total = int(f.read().split()[3].split("/")[1])
    with open("/proc/sys/kernel/pid_max") as f:
        return total, int(f.read())


def memory_available_share():
    """The share of the machine's memory still available."""
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = int(value.split()[0])
    return fields["MemAvailable"] / fields["MemTotal"]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Sampler:
    """Samples the server every second; keeps the peaks."""

    def __init__(self, pid, on_danger):
        self.pid = pid
        self.on_danger = on_danger
        self.endangered = False
        self.threads = 0
        self.rss_kib = 0
        self.kinds = {}  # memory_kinds at the peak
        self.sockets = 0
        self.tcp_mib = 0.0

    def sample(self):
        threads, rss = proc_status(self.pid)
        self.threads = max(self.threads, threads)
        if rss > self.rss_kib:
            self.kinds = memory_kinds(self.pid)
        self.rss_kib = max(self.rss_kib, rss)
        self.sockets = max(self.sockets, open_sockets(self.pid))
        self.tcp_mib = max(self.tcp_mib, tcp_memory_mib())
        tasks, pid_max = machine_tasks()
        short = tasks > 0.85 * pid_max or memory_available_share() < 0.25
        if short and not self.endangered:
            # A server with a thread or a buffer per client would leave the
            # machine's other processes no process ids or memory: let all
            # the clients go at once.
            self.endangered = True
            self.on_danger()

    async def run(self):
        while True:
            try:
                self.sample()
            except ServerEnded:
                return  # hold reports it
            await asyncio.sleep(1)


# --- normal requests --------------------------------------------------------


def one_request(port, path, timeout):
    """Status and milliseconds of one GET on a new connection; status 0 when
    no answer came within timeout, -1 when the connection failed or the
    answer was no HTTP response."""
    start = time.perf_counter()
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n\r\n"
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(request.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else -1
    except socket.timeout:
        status = 0
    except (OSError, ValueError, IndexError):
        status = -1
    return status, (time.perf_counter() - start) * 1000


def probe(port, path, count, timeout, deadline_s):
    deadline = time.monotonic() + deadline_s
    times, statuses = [], {}
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        status, ms = one_request(port, path, timeout)
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        times.append(ms)
    return {
        "probes": len(times),
        "probe_statuses": statuses,
        "median_ms": round(statistics.median(times), 3) if times else None,
        "max_ms": round(max(times), 3) if times else None,
    }


async def probe_beside(args):
    """Runs probe in a child process and returns its figures."""
    child = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "probe", "--port", str(args.port), "--probe-path", args.probe_path,
        "--probes", str(args.probes), "--probe-timeout", str(args.probe_timeout),
        "--probe-deadline", str(args.probe_deadline), stdout=asyncio.subprocess.PIPE)
    out, _ = await child.communicate()
    return json.loads(out)


# --- slow clients -----------------------------------------------------------


class Clients:
    def __init__(self, args):
        self.args = args
        self.sockets = []
        self.failed_connects = 0
        self.failed_sends = 0
        self.capped = 0
        self.opened = 0
        self.closed = False
        self.gate = asyncio.Semaphore(args.connect_concurrency)

    def request_bytes(self):
        a = self.args
        if a.mode == "put":
            body = trickled_body(a.body_bytes, None)
            head = (f"PUT {a.path} HTTP/1.1\r\nHost: {HOST}:{a.port}\r\nConnection: close\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
            return head + body, b""
        if a.mode == "reader":
            one = f"GET {a.path} HTTP/1.1\r\nHost: {HOST}:{a.port}\r\n\r\n".encode()
            return one * a.repeat, b""
        body = trickled_body(a.body_bytes, a.form_field)
        content_type = ("multipart/form-data; boundary=" + BOUNDARY) if a.form_field else "application/json"
        head = (f"POST {a.path} HTTP/1.1\r\nHost: {HOST}:{a.port}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        return head, body

    async def connect(self, head):
        loop = asyncio.get_running_loop()
        async with self.gate:
            if self.closed or self.machine_is_full():
                self.capped += 1
                return None
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if self.args.mode == "reader":
                # What the kernel holds for a client that never reads is its
                # receive buffer and the server's send buffer, which grows with
                # the segment size: loopback's 64 KiB segments would make it
                # 4 MiB a connection, and ten thousand of them would exhaust
                # the machine's TCP memory. A small receive buffer and an
                # Ethernet-sized segment, both set before the handshake, keep
                # the two near 100 KiB.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.args.reader_rcvbuf)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, self.args.reader_mss)
            try:
                await asyncio.wait_for(loop.sock_connect(s, (HOST, self.args.port)), 10)
                await asyncio.wait_for(loop.sock_sendall(s, head), 10)
            except (OSError, asyncio.TimeoutError):
                s.close()
                self.failed_connects += 1
                return None
            except asyncio.CancelledError:
                s.close()  # opening ran out of time
                raise
            self.sockets.append(s)
            self.opened += 1
            return s

    async def trickle(self, s, body):
        # Byte i of the body goes out every interval; the first after a random
        # part of it, so that ten thousand clients do not send in one burst.
        await asyncio.sleep(self.args.interval * random.random())
        for i in range(len(body)):
            try:
                s.send(body[i:i + 1])
            except OSError:
                self.failed_sends += 1
                return
            await asyncio.sleep(self.args.interval)

    async def put_all(self, request):
        """Sends COUNT PUTs, PUT_CONCURRENCY at once; counts the statuses."""
        statuses = {}
        gate = asyncio.Semaphore(self.args.put_concurrency)

        async def one():
            async with gate:
                status = 0
                try:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection(HOST, self.args.port), 10)
                    writer.write(request)
                    await writer.drain()
                    answer = await asyncio.wait_for(reader.read(), 30)
                    writer.close()
                    if answer.startswith(b"HTTP/1.1 "):
                        status = int(answer[9:12])
                except (OSError, asyncio.TimeoutError, ValueError):
                    status = -1
                statuses[str(status)] = statuses.get(str(status), 0) + 1
                self.opened += 1

        await asyncio.gather(*(one() for _ in range(self.args.count)))
        return statuses

    def machine_is_full(self):
        """No more clients once the machine's other sockets or processes
        would run short: TCP buffers beyond the cap, threads (a server may
        start some for each client) beyond 70 % of the process ids, or less
        than half of the memory available."""
        tasks, pid_max = machine_tasks()
        return (tcp_memory_mib() > self.args.tcp_memory_cap or tasks > 0.7 * pid_max or
                memory_available_share() < 0.5)

    def answered_early(self):
        """Trickling connections on which the server already answered or that
        it closed: it gave up on their bodies."""
        count = 0
        for s in self.sockets:
            try:
                s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)  # an answer, or b"" at close
                count += 1
            except BlockingIOError:
                pass
            except OSError:
                count += 1
        return count

    def close(self):
        self.closed = True
        for s in self.sockets:
            s.close()
        self.sockets.clear()


BOUNDARY = "slowclientboundary"


def trickled_body(size, form_field):
    """A body of exactly size bytes: a JSON post, or one form part."""
    if form_field:
        start = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{form_field}\"; "
                 f"filename=\"slow.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n").encode()
        end = f"\r\n--{BOUNDARY}--\r\n".encode()
    else:
        start, end = b'{"content": "', b'", "author": "slow"}'
    return start + b"x" * (size - len(start) - len(end)) + end


async def server_holds_still(pid, limit_s, step_s=0.5):
    """Waits until the server's threads stay the same and its resident memory
    within 1 % over step_s (a server may add threads and buffers for its
    clients a while after they connect), limit_s at most."""
    deadline = time.monotonic() + limit_s
    last = proc_status(pid)
    while time.monotonic() < deadline:
        await asyncio.sleep(step_s)
        now = proc_status(pid)
        if now[0] == last[0] and abs(now[1] - last[1]) <= 0.01 * last[1]:
            return
        last = now


async def settle(pid, seconds):
    """Waits at least seconds, and then until the server holds still over two
    seconds, 30 s at most."""
    await asyncio.sleep(seconds)
    await server_holds_still(pid, 30, step_s=2)


async def hold(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    result = dict(label.split("=", 1) for label in args.label)
    result.update(mode=args.mode, count=args.count, load_before=load_average())
    # At rest means after the normal requests alone, so that what they
    # allocate once is not counted as the slow clients' cost.
    rest = await probe_beside(args)
    result.update({"rest_" + k: v for k, v in rest.items()})
    rest_threads, rest_rss = proc_status(args.pid)
    result.update(rest_threads=rest_threads, rest_rss_mib=round(rest_rss / 1024, 1),
                  rest_sockets=open_sockets(args.pid), rest_tcp_mib=round(tcp_memory_mib(), 1))

    clients = Clients(args)
    head, body = clients.request_bytes()
    sampler = Sampler(args.pid, clients.close)
    sampling = asyncio.create_task(sampler.run())
    started = time.monotonic()
    trickles = []

    async def open_one():
        s = await clients.connect(head)
        if s is not None and body:
            trickles.append(asyncio.create_task(clients.trickle(s, body)))

    async def open_all():
        # In batches, each after the server has taken the last: what a server
        # spends on a client (threads, buffers) shows a moment after it
        # connects, and the machine guards must see it before the next batch.
        for first in range(0, args.count, args.batch):
            batch = range(first, min(first + args.batch, args.count))
            await asyncio.gather(*(open_one() for _ in batch))
            await server_holds_still(args.pid, 5)

    alive = True
    timed_out = 0
    if args.mode == "put":
        # The normal requests run while the bodies come and go.
        puts, beside = await asyncio.gather(
            asyncio.wait_for(clients.put_all(head), args.open_timeout), probe_beside(args))
        result.update(beside, put_statuses=puts, opened=clients.opened, capped=0,
                      open_s=round(time.monotonic() - started, 1), failed_connects=0)
        sampler.sample()
        result.update(load_threads=sampler.threads, load_rss_mib=round(sampler.rss_kib / 1024, 1),
                      load_sockets=sampler.sockets, load_tcp_mib=round(sampler.tcp_mib, 1),
                      held_s=round(time.monotonic() - started, 1), load_after=load_average(),
                      released_early=False, server_alive=True)
        sampling.cancel()
        await after_clients(args, result)
        print(json.dumps(result), flush=True)
        print(summary(result), file=sys.stderr)
        return
    try:
        await asyncio.wait_for(open_all(), args.open_timeout)
    except asyncio.TimeoutError:
        timed_out = args.count - clients.opened - clients.failed_connects - clients.capped
    except ServerEnded:
        alive = False
    result["open_s"] = round(time.monotonic() - started, 1)
    result["opened"] = clients.opened
    result["failed_connects"] = clients.failed_connects + timed_out
    result["capped"] = clients.capped  # not opened: the machine was full
    try:
        if alive:
            await settle(args.pid, args.settle)
    except ServerEnded:
        alive = False
    # Beside a server that ended too: its figures then say so.
    beside = await probe_beside(args)
    result.update(beside)
    await asyncio.sleep(1)
    try:
        sampler.sample()
    except ServerEnded:
        alive = False
    result["server_alive"] = alive
    result.update(load_threads=sampler.threads, load_rss_mib=round(sampler.rss_kib / 1024, 1),
                  load_rss_kinds_mib=sampler.kinds,
                  load_sockets=sampler.sockets, load_tcp_mib=round(sampler.tcp_mib, 1),
                  held_s=round(time.monotonic() - started, 1), load_after=load_average(),
                  released_early=sampler.endangered)
    if args.mode == "trickle":
        result["answered_early"] = clients.answered_early()
        result["failed_sends"] = clients.failed_sends
    sampling.cancel()
    for task in trickles:
        task.cancel()
    clients.close()
    await after_clients(args, result)
    print(json.dumps(result), flush=True)
    print(summary(result), file=sys.stderr)


async def after_clients(args, result):
    """The server AFTER seconds after the clients went: what it kept."""
    await asyncio.sleep(args.after)
    try:
        threads, rss = proc_status(args.pid)
    except ServerEnded:
        return
    result.update(after_threads=threads, after_rss_mib=round(rss / 1024, 1),
                  after_rss_kinds_mib=memory_kinds(args.pid))


def summary(r):
    """One line for the log while a run goes on."""
    text = (f"{r['opened']} opened in {r['open_s']} s ({r['capped']} not: machine full); threads "
            f"{r['rest_threads']} -> {r['load_threads']}; RSS {r['rest_rss_mib']} -> "
            f"{r['load_rss_mib']} MiB ({r.get('load_rss_kinds_mib')}); TCP buffers {r['load_tcp_mib']} MiB; beside them {r['probes']} requests {r['probe_statuses']}, "
            f"median {r['median_ms']} ms, max {r['max_ms']} ms; {r.get('after_rss_mib')} MiB and "
            f"{r.get('after_threads')} threads after ({r.get('after_rss_kinds_mib')}); "
            f"load {r['load_after']}")
    if r["released_early"]:
        text += " (released early: the machine ran short of process ids or memory)"
    return text + ("" if r["server_alive"] else " (the server ended)")


# --- the table --------------------------------------------------------------

COLUMNS = [  # key in the results, heading, format
    ("rest_threads", "threads at rest", "{:.0f}"),
    ("load_threads", "threads held", "{:.0f}"),
    ("rest_rss_mib", "RSS at rest MiB", "{:.1f}"),
    ("load_rss_mib", "RSS held MiB", "{:.1f}"),
    ("rss_growth_mib", "RSS growth MiB", "{:+.1f}"),
    ("after_rss_mib", "RSS after MiB", "{:.1f}"),
    ("after_growth_mib", "after - rest MiB", "{:+.1f}"),
    ("after_threads", "threads after", "{:.0f}"),
    ("load_sockets", "server sockets", "{:.0f}"),
    ("rest_median_ms", "rest: median ms", "{:.2f}"),
    ("median_ms", "held: median ms", "{:.2f}"),
    ("max_ms", "held: max ms", "{:.1f}"),
    ("probes", "held: requests", "{:.0f}"),
    ("probe_failures", "held: not 200", "{:.0f}"),
    ("put_ok", "PUTs answered 200", "{:.0f}"),
    ("opened", "slow opened", "{:.0f}"),
    ("capped", "slow not opened", "{:.0f}"),
    ("load_tcp_mib", "TCP MiB machine", "{:.0f}"),
]


def figures(r):
    r = dict(r)
    r["rss_growth_mib"] = r["load_rss_mib"] - r["rest_rss_mib"]
    if r.get("after_rss_mib") is not None:
        r["after_growth_mib"] = r["after_rss_mib"] - r["rest_rss_mib"]
    if "put_statuses" in r:
        r["put_ok"] = r["put_statuses"].get("200", 0)
    ok = r.get("probe_statuses", {}).get("200", 0)
    r["probe_failures"] = (r.get("probes") or 0) - ok
    return r


def cell(value, fmt):
    return "-" if value is None else fmt.format(value)


def median_and_rounds(rs, key, fmt):
    """'median [round 1, round 2, ...]' of one figure."""
    values = [r.get(key) for r in rs]
    known = [v for v in values if v is not None]
    median = cell(statistics.median(known) if known else None, fmt)
    return f"{median:>9} [{' '.join(cell(v, fmt) for v in values)}]"


def notes(r):
    said = []
    if not r.get("server_alive", True):
        said.append("server ended")
    if r.get("released_early"):
        said.append("released early")
    return f" ({', '.join(said)})" if said else ""


def table(path):
    runs = [figures(json.loads(line)) for line in open(path) if line.strip()]
    groups = {}
    for r in runs:
        groups.setdefault((r["program"], r.get("kind", r["mode"])), []).append(r)
    for (program, mode), rs in groups.items():
        builds = sorted({r["build"] for r in rs}, key=lambda b: b != "build")
        by_build = {b: sorted((r for r in rs if r["build"] == b), key=lambda r: int(r["round"]))
                    for b in builds}
        first = rs[0]
        print(f"\n{program}: {first['count']} {mode} connections ({first.get('what', '')})")
        print("  {:<16} ".format("figure") +
              "".join(f"{b + ': median [rounds]':<44}" for b in builds))
        for key, heading, fmt in COLUMNS:
            print("  {:<16} ".format(heading) +
                  "".join(f"{median_and_rounds(by_build[b], key, fmt):<44}" for b in builds))
        for b in builds:
            for r in by_build[b]:
                print(f"  load average, {b} round {r['round']}: {r['load_before']} before, "
                      f"{r['load_after']} after{notes(r)}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("command", choices=["hold", "probe", "table"])
    p.add_argument("--port", type=int)
    p.add_argument("--pid", type=int)
    p.add_argument("--mode", choices=["trickle", "reader", "put"], default="trickle")
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--path", help="what the slow clients ask for")
    p.add_argument("--repeat", type=int, default=1, help="requests a reader sends at once")
    p.add_argument("--body-bytes", type=int, default=100000)
    p.add_argument("--form-field", help="trickle a multipart upload with this file field")
    p.add_argument("--interval", type=float, default=2.0, help="seconds between trickled bytes")
    p.add_argument("--reader-rcvbuf", type=int, default=4096)
    p.add_argument("--reader-mss", type=int, default=1460)
    p.add_argument("--tcp-memory-cap", type=float, default=default_tcp_memory_cap(),
                   help="MiB of machine-wide TCP memory beyond which no more connections "
                   "open (default: 75%% of the kernel's pressure threshold)")
    p.add_argument("--connect-concurrency", type=int, default=256)
    p.add_argument("--batch", type=int, default=500,
                   help="connections opened before the server is let to settle")
    p.add_argument("--open-timeout", type=float, default=180)
    p.add_argument("--settle", type=float, default=3)
    p.add_argument("--after", type=float, default=10,
                   help="seconds after the clients went before the last sample")
    p.add_argument("--put-concurrency", type=int, default=32)
    p.add_argument("--probe-path", default="/")
    p.add_argument("--probes", type=int, default=200)
    p.add_argument("--probe-timeout", type=float, default=10)
    p.add_argument("--probe-deadline", type=float, default=60)
    p.add_argument("--results", help="table: the JSON lines file")
    p.add_argument("--label", action="append", default=[],
                   help="hold: NAME=VALUE copied into the result (repeatable)")
    args = p.parse_args()
    if args.command == "probe":
        print(json.dumps(probe(args.port, args.probe_path, args.probes, args.probe_timeout,
                               args.probe_deadline)))
    elif args.command == "hold":
        asyncio.run(hold(args))
    else:
        table(args.results)


if __name__ == "__main__":
    main()
