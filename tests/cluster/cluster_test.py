#!/usr/bin/python3
"""Tests of the several-instance topology (scripts/lib/cluster.py): etcd, two
PostgreSQL nodes under Patroni with synchronous replication, HAProxy in front
of three instances of each post service. Requests go through HAProxy while
instances and database servers are stopped, restarted and killed; every
acknowledged post must be in the table once, and requests HAProxy may retry
must never fail.

  tests/cluster/cluster_test.py --bindir build/bin [--workdir DIR] [-k NAME]

Prints a line per test, the figures it measured, and "cluster: N passed,
N failed". Starts and stops everything itself, by process id.
"""

import argparse
import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
sys.dont_write_bytecode = True
import cluster as cl  # noqa: E402

POST_SERVICES = ("quill-mux", "quill-inject", "quill-mvc")
MOSAIC_PROGRAMS = {"tessel-inject": "/mosaic", "tessel-mvc": "/"}  # where the form is sent
COLLECTION = {"quill-mux": "/post", "quill-inject": "/post", "quill-mvc": "/v1/post"}


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def needs_admin(cluster, program):
    if not cluster.has_admin(program):
        raise Skip("%s was built without the admin listener" % program)


def check(condition, message):
    if not condition:
        raise Failure(message)


# ----- load through HAProxy


def post_body(program, content):
    key = ("Content", "Author") if program == "quill-mvc" else ("content", "author")
    return '{"%s": "%s", "%s": "cluster-test"}' % (key[0], content, key[1])


def acknowledged_post(program, status, body):
    """Whether a service said it stored the post: 200, and for quill-mvc
    (whose errors are answered 200 too) the new identifier."""
    if status != 200:
        return False
    return body.strip().isdigit() if program == "quill-mvc" else True


def good_get(program, status, body):
    if status != 200:
        return False
    if program in MOSAIC_PROGRAMS:
        return "<form" in body
    return '"Id"' in body if program == "quill-mvc" else '"id"' in body


def get_path(program, rng, ids):
    """What a reader asks for: an existing post, or a mosaic program's form."""
    if program in MOSAIC_PROGRAMS:
        return "/"
    return "%s/%d" % (COLLECTION[program], rng.choice(ids[program]))


class Client:
    """One keep-alive connection that reconnects after an error; with
    fresh=True, a new connection for every request. An https URL is spoken
    to over TLS, its certificate checked against ca_file. timeout: how long
    it waits for an answer."""

    def __init__(self, url, fresh=False, ca_file=None, timeout=20):
        self.url, self.fresh, self.ca_file = url, fresh, ca_file
        self.timeout = timeout
        self.conn = None

    def request(self, method, path, body=None):
        """(status, body), or (None, error) when no answer came."""
        try:
            if self.conn is None:
                self.conn = connect(self.url, self.timeout, self.ca_file)
            headers = {"Content-Type": "application/json"} if body is not None else {}
            if self.fresh:
                headers["Connection"] = "close"
            self.conn.request(method, path, body=body, headers=headers)
            resp = self.conn.getresponse()
            data = resp.read().decode("utf-8", "replace")
            if self.fresh or resp.getheader("Connection", "").lower() == "close":
                self.close()
            return resp.status, data
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return None, "%s: %s" % (type(e).__name__, e)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def connect(url, timeout, ca_file=None):
    """A connection to the host and port of url, over TLS for https (the
    certificate checked against ca_file)."""
    scheme, rest = url.split("://")
    host, port = rest.split(":")
    if scheme == "https":
        return http.client.HTTPSConnection(host, int(port), timeout=timeout,
                                           context=ssl.create_default_context(cafile=ca_file))
    return http.client.HTTPConnection(host, int(port), timeout=timeout)


def client_of(cluster, program, fresh=False, timeout=20):
    """A client of the program's frontend, over TLS where the cluster has an
    authority (the --hosts topology)."""
    return Client(cluster.frontend_url(program), fresh, getattr(cluster, "ca_file", None),
                  timeout)


class Load:
    """Threads sending GETs (of existing posts, or of a mosaic program's form)
    on kept-alive connections, GETs on a new connection each (fresh), and
    POSTs of new posts through HAProxy until stopped; every answer is
    recorded with its time. timeout: how long a client waits for an answer."""

    def __init__(self, cluster, tag, readers=None, writers=None, ids=None, fresh=None,
                 timeout=20):
        self.cluster, self.tag, self.timeout = cluster, tag, timeout
        self.readers = readers or {}
        self.fresh = fresh or {}
        self.writers = writers or {}
        self.ids = ids or {}
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.gets = []    # (program, ok, t_done, detail, t_sent) -- guarded by lock
        self.posts = []   # (program, content, acknowledged, t_sent, t_done, detail)
        self.threads = []

    def start(self):
        for program, n in self.readers.items():
            for i in range(n):
                self.spawn(self.read_loop, program, i)
        for program, n in self.fresh.items():
            for i in range(n):
                self.spawn(self.read_loop, program, 100 + i)
        for program, n in self.writers.items():
            for i in range(n):
                self.spawn(self.write_loop, program, i)
        return self

    def spawn(self, fn, program, i):
        t = threading.Thread(target=fn, args=(program, i), daemon=True)
        t.start()
        self.threads.append(t)

    def read_loop(self, program, i):
        client = client_of(self.cluster, program, fresh=i >= 100, timeout=self.timeout)
        rng = random.Random(i)
        while not self.stop_flag.is_set():
            sent = time.monotonic()
            status, body = client.request("GET", get_path(program, rng, self.ids))
            with self.lock:
                self.gets.append((program, good_get(program, status, body), time.monotonic(),
                                  "%s %s" % (status, body[:120]), sent))
        client.close()

    def write_loop(self, program, i):
        client = client_of(self.cluster, program, timeout=self.timeout)
        n = 0
        while not self.stop_flag.is_set():
            n += 1
            content = "%s-%s-%d-%d" % (self.tag, program, i, n)
            sent = time.monotonic()
            status, body = client.request("POST", COLLECTION[program], post_body(program, content))
            with self.lock:
                self.posts.append((program, content, acknowledged_post(program, status, body),
                                   sent, time.monotonic(), "%s %s" % (status, body[:120])))
        client.close()

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(30)
        return self

    def failed_gets(self):
        return [g for g in self.gets if not g[1]]


def seed_posts(cluster, program, count=20):
    """Creates posts through one instance and returns their identifiers."""
    node = cluster.primary()
    tag = "seed-%s-%d" % (program, time.time_ns())
    client = client_of(cluster, program)
    for i in range(count):
        status, body = client.request("POST", COLLECTION[program],
                                      post_body(program, "%s-%d" % (tag, i)))
        check(acknowledged_post(program, status, body), "seeding %s: %s %s" % (program, status,
                                                                               body))
    client.close()
    rows = cluster.psql(node, "select id from posts where content like '%s-%%'" % tag)
    return [int(x) for x in rows.split()]


def stored_counts(cluster, tag):
    """{content: rows} of the posts a load of this tag made, read on the primary."""
    cl.wait_until("a primary", lambda: cluster.primary() is not None, 60, 0.5)
    node = cluster.primary()
    rows = {}

    def read():
        try:
            out = cluster.psql(node, "select content, count(*) from posts where content like "
                               "'%s-%%' group by content" % tag)
        except RuntimeError:
            return False
        rows.clear()
        for line in out.splitlines():
            content, count = line.rsplit("|", 1)
            rows[content] = int(count)
        return True

    cl.wait_until("the primary to answer", read, 60, 0.5)
    return rows


def audit_posts(cluster, load):
    """Every acknowledged post stored once, nothing stored twice. Returns the
    unacknowledged posts that were stored and those that were not."""
    rows = stored_counts(cluster, load.tag)
    acked = [p for p in load.posts if p[2]]
    lost = [p[1] for p in acked if rows.get(p[1], 0) == 0]
    twice = [c for c, n in rows.items() if n > 1]
    check(not lost, "%d acknowledged posts lost, e.g. %s" % (len(lost), lost[:3]))
    check(not twice, "%d posts stored twice, e.g. %s" % (len(twice), twice[:3]))
    errors = [p for p in load.posts if not p[2]]
    stored = [p for p in errors if rows.get(p[1], 0) == 1]
    return len(acked), stored, errors


def describe_errors(errors):
    kinds = {}
    for p in errors:
        # The status, or for no answer at all the client's exception.
        words = p[5].split(" ")
        kind = words[0] if words[0] != "None" else "no answer (%s)" % words[1].rstrip(":")
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join("%s x%d" % (k, n) for k, n in sorted(kinds.items())) or "none"


# ----- the tests


def test_readyz_during_graceful_stop(cluster, figures):
    """A stopping quill-mux answers /readyz 503 while it finishes a request."""
    needs_admin(cluster, "quill-mux")
    inst = cl.Instance(cluster, "quill-mux", 90).start()
    try:
        inst.wait_ready()
        # A request whose body is still arriving keeps the stop draining.
        s = socket.create_connection((cl.HOST, inst.port), timeout=10)
        body = post_body("quill-mux", "drain-%d" % time.time_ns()).encode()
        s.sendall(b"POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body[:5])
        time.sleep(0.3)
        inst.process.send_signal(signal.SIGINT)
        cl.wait_until("/readyz to answer 503 while stopping",
                      lambda: cl.http_get(inst.admin_url + "/readyz")[0] == 503, 10)
        check(inst.process.alive(), "quill-mux ended before its request was answered")
        s.sendall(body[5:])
        answer = s.recv(4096).decode("utf-8", "replace")
        s.close()
        check(answer.startswith("HTTP/1.1 200"), "the drained request was answered: " + answer)
        inst.process.proc.wait(15)
        check(inst.process.proc.returncode == 0, "exit status %s" % inst.process.proc.returncode)
    finally:
        inst.process.stop(signal.SIGKILL)


def test_readyz_while_database_unreachable(cluster, figures):
    """An instance whose database stops answering turns unready, then ready."""
    needs_admin(cluster, "quill-inject")
    inst = cl.Instance(cluster, "quill-inject", 91)
    inst.process.env["QUILL_DSN"] = cluster.dsn_for("haproxy")
    inst.start()
    servers = ["postgres/" + n.name for n in cluster.nodes]
    try:
        inst.wait_ready()
        for server in servers:
            cluster.haproxy.command("set server %s state maint" % server)
            cluster.haproxy.command("shutdown sessions server %s" % server)
        cl.wait_until("/readyz to answer 503", lambda: cl.http_get(
            inst.admin_url + "/readyz")[0] == 503, 15)
        check(cl.http_get(inst.admin_url + "/healthz")[0] == 200, "/healthz answers 200")
        for server in servers:
            cluster.haproxy.command("set server %s state ready" % server)
        cl.wait_until("/readyz to answer 200 again", inst.ready, 20)
    finally:
        for server in servers:
            cluster.haproxy.command("set server %s state ready" % server)
        inst.process.stop(signal.SIGKILL)


def test_instance_killed_under_get_load(cluster, figures):
    """One instance of each post service killed with SIGKILL under GET and
    POST load: no GET fails (HAProxy tries it on another instance); each POST
    is acknowledged and stored, or answered with an error."""
    ids = {p: seed_posts(cluster, p) for p in POST_SERVICES}
    load = Load(cluster, "kill-%d" % time.time_ns(), readers={p: 3 for p in POST_SERVICES},
                writers={p: 1 for p in POST_SERVICES}, ids=ids).start()
    victims = [cluster.instances[p][1] for p in POST_SERVICES]
    try:
        time.sleep(2)
        for inst in victims:
            inst.process.send_signal(signal.SIGKILL)
        time.sleep(4)
    finally:
        load.stop()
        for inst in victims:
            inst.process.stop(signal.SIGKILL)
            inst.start()
        for inst in victims:
            inst.wait_ready()
        for p in POST_SERVICES:
            cluster.wait_backend_up(p)
    failed = load.failed_gets()
    acked, stored, errors = audit_posts(cluster, load)
    figures.append("instance killed: %d GETs, %d failed; %d POSTs acknowledged, %d answered "
                   "with an error (%s), %d of those stored" % (
                       len(load.gets), len(failed), acked, len(errors),
                       describe_errors(errors), len(stored)))
    check(len(load.gets) > 100, "GETs ran (%d)" % len(load.gets))
    check(not failed, "%d GETs failed, e.g. %s" % (len(failed), failed[:3]))


def test_rolling_restart(cluster, figures):
    """Every instance of each program restarted in turn (drained in HAProxy,
    stopped gracefully, started again) under GETs on kept-alive and on new
    connections, and POSTs to the post services: no request fails, no
    connection is reset, every post is stored once."""
    ids = {p: seed_posts(cluster, p) for p in POST_SERVICES}
    for program in cluster.instances:
        writers = {program: 2} if program in POST_SERVICES else {}
        load = Load(cluster, "roll-%s-%d" % (program, time.time_ns()), readers={program: 3},
                    fresh={program: 2}, writers=writers, ids=ids).start()
        try:
            time.sleep(1)
            cluster.rolling_restart(program)
            time.sleep(1)
        finally:
            load.stop()
        acked, stored, errors = audit_posts(cluster, load) if writers else (0, [], [])
        failed = load.failed_gets()
        resets = [g for g in failed if "reset" in g[3].lower()]
        figures.append("rolling restart of %s: %d GETs and %d POSTs, %d failed, %d resets" % (
            program, len(load.gets), len(load.posts), len(failed) + len(errors), len(resets)))
        check(len(load.gets) > 50 and (acked > 20 or not writers),
              "load ran (%d GETs, %d POSTs)" % (len(load.gets), acked))
        check(not failed, "%d GETs failed, e.g. %s" % (len(failed), failed[:3]))
        check(not errors, "%d POSTs failed, e.g. %s" % (len(errors), [e[5] for e in errors[:3]]))


def fail_over_under_writes(cluster, figures, what, kill):
    """POSTs to the three services through HAProxy while kill() takes the
    primary down: every acknowledged post is stored once and writes resume.
    Returns the seconds from the kill to the first acknowledged write after
    the first failed one."""
    load = Load(cluster, "fo-%d" % time.time_ns(), writers={p: 2 for p in POST_SERVICES}).start()
    try:
        time.sleep(2)
        killed_at = time.monotonic()
        kill()
        # Writes resumed: acknowledgements again on every service for 2 s.
        def resumed():
            with load.lock:
                recent = [p for p in load.posts if p[2] and p[3] > killed_at + 0.5 and
                          p[4] > time.monotonic() - 2]
            return {p[0] for p in recent} == set(POST_SERVICES)
        cl.wait_until("writes to resume after the %s" % what, resumed, 90, 0.2)
        time.sleep(2)
    finally:
        load.stop()
    acked, stored, errors = audit_posts(cluster, load)
    first_error = min((p[4] for p in load.posts if not p[2] and p[4] >= killed_at), default=None)
    resumed_at = min((p[4] for p in load.posts if p[2] and p[3] >= (first_error or killed_at)),
                     default=None)
    seconds = resumed_at - killed_at if resumed_at else float("nan")
    figures.append("%s: %.1f s from the kill to the first acknowledged write; %d POSTs "
                   "acknowledged, 0 lost, 0 stored twice; %d answered with an error (%s), %d of "
                   "those stored" % (what, seconds, acked, len(errors), describe_errors(errors),
                                     len(stored)))
    return seconds


def test_primary_postmaster_killed(cluster, figures):
    """The primary's postmaster killed with SIGKILL: Patroni brings
    PostgreSQL back and the services write again without a restart."""
    primary = cluster.primary()
    check(primary is not None, "a primary")
    pid = primary.postmaster_pid()
    fail_over_under_writes(cluster, figures, "primary's postmaster killed",
                           lambda: os.kill(pid, signal.SIGKILL))
    after = cluster.primary()
    figures.append("the primary afterwards: %s" % (
        "the same node, its PostgreSQL restarted by Patroni" if after is primary else
        "the standby, promoted"))
    cluster.wait_replicated(120)


def test_primary_node_lost(cluster, figures):
    """Patroni and PostgreSQL of the primary killed together (the machine
    lost): the synchronous standby is promoted once the leader key expires,
    the services write to it, and the old primary rejoins as a standby."""
    primary = cluster.primary()
    check(primary is not None, "a primary")
    pid = primary.postmaster_pid()

    def kill():
        primary.process.send_signal(signal.SIGKILL)
        os.kill(pid, signal.SIGKILL)

    fail_over_under_writes(cluster, figures, "primary node lost (standby promoted)", kill)
    promoted = cluster.primary()
    check(promoted is not None and promoted is not primary, "the standby was promoted")
    primary.process.stop(signal.SIGKILL)
    primary.stop()
    primary.start()
    cluster.wait_replicated(120)


def multipart(fields, files):
    boundary = "cluster-test-%d" % time.time_ns()
    parts = []
    for name, value in fields.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (
            boundary, name, value)).encode())
    for name, (filename, data) in files.items():
        parts.append(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                      'Content-Type: image/jpeg\r\n\r\n' % (boundary, name, filename)).encode() +
                     data + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def test_mosaic_through_haproxy(cluster, figures):
    """Both mosaic programs, two instances each, behind HAProxy: every
    instance gets uploads and answers a result page built from the shared
    tiles; one instance killed, the next uploads go to the other."""
    tiles = sorted(os.listdir(cluster.tiles))
    with open(os.path.join(cluster.tiles, tiles[0]), "rb") as f:
        picture = f.read()
    body, content_type = multipart({"tile_size": "10"}, {"image": ("tile.jpg", picture)})
    for program, path in MOSAIC_PROGRAMS.items():
        def upload():
            conn = connect(cluster.frontend_url(program), 60, getattr(cluster, "ca_file", None))
            conn.request("POST", path, body=body, headers={"Content-Type": content_type})
            resp = conn.getresponse()
            page = resp.read().decode("utf-8", "replace")
            conn.close()
            return resp.status, page

        def upload_logged(what):
            """An upload that must succeed; a failed one says what HAProxy logged."""
            offset = cluster.haproxy.log_size()
            status, page = upload()
            if status != 200:
                time.sleep(0.5)  # HAProxy logs a request once it has ended
                raise Failure("%s %s: %s %s\n      HAProxy: %s" % (
                    program, what, status, page[:200],
                    "\n      HAProxy: ".join(cluster.haproxy.log_since(offset, program))))
            return page

        def reuses():
            return sum(int(row["reuse"] or 0)
                       for row in cluster.haproxy.server_stats(program).values())

        reused_before = reuses()
        for i in range(4):
            page = upload_logged("upload %d" % i)
            check("<img" in page, "%s upload %d: no picture in %s" % (program, i, page[:200]))
        # Each upload came on a connection of its own, so HAProxy sends it on
        # a server connection of its own: a POST is never tried again, and an
        # idle connection the instance has just closed (killed, restarted, its
        # keep-alive time over) would answer it 502.
        check(reuses() == reused_before, "%s: uploads sent over idle server connections "
              "(HAProxy's reuse count %d, then %d)" % (program, reused_before, reuses()))
        stats = cluster.haproxy.server_stats(program)
        check(all(int(row["stot"]) >= 1 for row in stats.values()),
              "%s: each instance served uploads (%s)" % (
                  program, {n: r["stot"] for n, r in stats.items()}))
        victim = cluster.instances[program][0]
        victim.process.stop(signal.SIGKILL)
        try:
            for i in range(3):
                upload_logged("upload with one instance dead")
        finally:
            victim.start().wait_ready()
            cluster.wait_backend_up(program)


def fetch(url, path, conn=None, ca_file=None):
    """(status, body bytes, content type) of a GET, on `conn` or a new
    connection; (None, error, "") when no answer came."""
    own = conn is None
    try:
        if own:
            conn = connect(url, 30, ca_file)
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read(), resp.getheader("Content-Type", "")
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode(), ""
    finally:
        if own:
            conn.close()


def server_name(inst):
    """The name HAProxy gives an instance: app1 on --hosts, the instance's
    own name on loopback."""
    return getattr(inst, "host", None) or inst.name


def kept_links_through_haproxy(cluster, figures, revive, mosaics=6, fetches=10):
    """Mosaics made through HAProxy: each result page's download link names
    the instance that keeps the mosaic, and every fetch of every link
    through HAProxy (new connections and kept-alive ones) is answered 200
    with the same JPEG. Then one instance is restarted: its links answer
    410 through HAProxy, never 404, the other's still 200, and a link never
    given out 404. Then the other instance is killed: its links answer 410
    through HAProxy too. `revive(program, instance)` starts a stopped
    instance and waits until HAProxy has it up again."""
    tiles = sorted(os.listdir(cluster.tiles))
    with open(os.path.join(cluster.tiles, tiles[0]), "rb") as f:
        picture = f.read()
    body, content_type = multipart({"tile_size": "10", "scale": "2"},
                                   {"image": ("tile.jpg", picture)})
    ca = getattr(cluster, "ca_file", None)  # the --hosts topology speaks HTTPS at its edge
    link_pattern = re.compile(r'id="download" href="(/mosaics/([^/"]+)/[0-9a-f]{48}\.jpg)"')
    for program, path in MOSAIC_PROGRAMS.items():
        url = cluster.frontend_url(program)
        names = [server_name(inst) for inst in cluster.instances[program]]
        links = {}  # link -> (server, bytes)
        for i in range(mosaics):
            conn = connect(url, 120, ca)
            conn.request("POST", path, body=body, headers={"Content-Type": content_type})
            resp = conn.getresponse()
            page = resp.read().decode("utf-8", "replace")
            conn.close()
            found = link_pattern.search(page)
            check(resp.status == 200 and found, "%s upload %d: %s, no link in %s" % (
                program, i, resp.status, page[:300]))
            check(found.group(2) in names, "%s: the link %s names one of %s" % (
                program, found.group(1), names))
            links[found.group(1)] = found.group(2)
        makers = {n: list(links.values()).count(n) for n in names}
        check(all(makers.values()), "%s: mosaics made on every instance (%s)" % (program, makers))

        answers = {}
        kept_alive = connect(url, 30, ca)
        first_bytes = {}
        # Each instance's links one after the other, from a point that moves
        # each round: a balancer that takes turns (as leastconn does for
        # requests one at a time) would send every other one elsewhere.
        grouped = sorted(links, key=lambda link: links[link])
        for round_ in range(fetches):
            shift = round_ % len(grouped)
            for link in grouped[shift:] + grouped[:shift]:
                status, data, ctype = fetch(url, link, kept_alive if round_ % 2 else None, ca)
                answers[status] = answers.get(status, 0) + 1
                check(status == 200 and ctype == "image/jpeg", "%s %s: %s %s" % (
                    program, link, status, data[:200]))
                check(first_bytes.setdefault(link, data) == data, "%s %s: the same JPEG" % (
                    program, link))
        kept_alive.close()
        total = sum(answers.values())
        figures.append("%s: %d mosaics (%s), %d fetches of their links through HAProxy: %d "
                       "answered 200, %d answered 404" % (
                           program, len(links), ", ".join("%s %d" % kv for kv in makers.items()),
                           total, answers.get(200, 0), answers.get(404, 0)))

        victim = cluster.instances[program][0]
        victim.process.stop(signal.SIGTERM, 15)  # a graceful stop, then a new process
        revive(program, victim)
        after = {}
        for round_ in range(fetches):
            for link, maker in links.items():
                status, data, _ = fetch(url, link, ca_file=ca)
                expected = 410 if maker == server_name(victim) else 200
                after[(maker == server_name(victim), status)] = after.get(
                    (maker == server_name(victim), status), 0) + 1
                check(status == expected, "%s %s after %s restarted: %s, not %s: %s" % (
                    program, link, server_name(victim), status, expected, data[:200]))
        made_up = "/mosaics/%s/%s.jpg" % (server_name(victim), "%048x" % random.getrandbits(192))
        status, _, _ = fetch(url, made_up, ca_file=ca)
        check(status == 404, "%s: a link never given out: %s" % (program, status))
        figures.append("%s: %s restarted: its links fetched %d times: %d answered 410, %d 404; "
                       "the other's %d times: %d answered 200; a made-up link 404" % (
                           program, server_name(victim),
                           sum(n for (own, _), n in after.items() if own),
                           after.get((True, 410), 0), after.get((True, 404), 0),
                           sum(n for (own, _), n in after.items() if not own),
                           after.get((False, 200), 0)))

        # The other instance gone (killed): its links, sent to it while
        # HAProxy still has it up and elsewhere once it is marked down, are
        # answered by the instance left, 410.
        gone = cluster.instances[program][1]
        gone.process.stop(signal.SIGKILL)
        try:
            answered = {}
            deadline = time.monotonic() + 6  # past HAProxy's marking it down
            while time.monotonic() < deadline:
                for link, maker in links.items():
                    if maker != server_name(gone):
                        continue
                    status, data, _ = fetch(url, link, ca_file=ca)
                    answered[status] = answered.get(status, 0) + 1
                    check(status == 410, "%s %s with %s gone: %s %s" % (
                        program, link, server_name(gone), status, data[:200]))
                time.sleep(0.2)
            figures.append("%s: %s killed: its links fetched %d times over 6 s: %d answered 410, "
                           "%d 404" % (program, server_name(gone), sum(answered.values()),
                                       answered.get(410, 0), answered.get(404, 0)))
        finally:
            revive(program, gone)


def test_kept_mosaic_links_through_haproxy(cluster, figures):
    def revive(program, inst):
        inst.start().wait_ready()
        cluster.wait_backend_up(program)

    kept_links_through_haproxy(cluster, figures, revive)


TESTS = [test_readyz_during_graceful_stop, test_readyz_while_database_unreachable,
         test_instance_killed_under_get_load, test_rolling_restart, test_mosaic_through_haproxy,
         test_kept_mosaic_links_through_haproxy,
         test_primary_postmaster_killed, test_primary_node_lost]


def main_hosts(args, workdir):
    """--hosts: the kept-links test on the separate network hosts of
    scripts/cluster --hosts, which run deploy/'s own HAProxy configuration."""
    if os.geteuid() != 0:
        print("SKIP kept_mosaic_links_through_haproxy --hosts (network namespaces need root)")
        print("links: 0 passed, 0 failed")
        return 0
    import hosts
    cluster = hosts.HostCluster(args.bindir, workdir, list(MOSAIC_PROGRAMS), tag=args.tag)

    def revive(program, inst):
        inst.start().wait_ready()
        cluster.wait_backend_up(program)

    figures = []
    try:
        cluster.start()
        kept_links_through_haproxy(cluster, figures, revive)
        verdict, failed = "PASS", 0
    except Exception as e:
        verdict = "FAIL (%s)" % (e if isinstance(e, Failure) else traceback.format_exc())
        failed = 1
    finally:
        cluster.stop()
    print("%s kept_mosaic_links_through_haproxy (--hosts)" % verdict)
    for line in figures:
        print("    " + line)
    print("links: %d passed, %d failed" % (1 - failed, failed))
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--workdir")
    parser.add_argument("-k", dest="only", help="run the tests whose name contains this")
    parser.add_argument("--db", choices=["multihost", "haproxy"], default="multihost",
                        help="how the services find the primary: libpq's host list or HAProxy")
    parser.add_argument("--timings", default="",
                        help="Patroni timings other than its defaults, e.g. ttl=10,loop_wait=2")
    parser.add_argument("--hosts", action="store_true",
                        help="only the kept-links test, on the hosts of scripts/cluster --hosts")
    parser.add_argument("--tag", help="with --hosts: the network namespaces' tag")
    args = parser.parse_args()
    timings = dict(kv.split("=") for kv in args.timings.split(",") if kv)
    workdir = args.workdir or tempfile.mkdtemp(prefix="qt-cluster-")
    os.chmod(workdir, 0o755)
    # SIGTERM (a time limit) stops the topology as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.hosts:
        try:
            return main_hosts(args, workdir)
        finally:
            if not args.workdir:
                shutil.rmtree(workdir, ignore_errors=True)
    tests = [t for t in TESTS if not args.only or args.only in t.__name__]
    passed = failed = 0
    counts = dict({p: 3 for p in POST_SERVICES}, **{p: 2 for p in MOSAIC_PROGRAMS})
    cluster = cl.Cluster(ROOT, args.bindir, workdir, counts,
                         timings=timings, db=args.db)
    started = time.monotonic()
    try:
        cluster.start()
        cl.log("cluster up in %.0f s (%s); Patroni timings %s; QUILL_DSN %s" % (
            time.monotonic() - started, workdir, cluster.timings, cluster.dsn))
        for test in tests:
            figures = []
            t0 = time.monotonic()
            try:
                test(cluster, figures)
                passed += 1
                verdict = "PASS"
            except Skip as e:
                verdict = "SKIP (%s)" % e
            except Exception as e:  # a failed check or anything the test did not expect
                failed += 1
                verdict = "FAIL (%s)" % (e if isinstance(e, Failure) else traceback.format_exc())
            print("%s %s [%.1f s]" % (verdict, test.__name__, time.monotonic() - t0))
            for line in figures:
                print("    " + line)
            sys.stdout.flush()
    except Exception:
        failed += 1
        print("FAIL starting the cluster:\n" + traceback.format_exc())
    finally:
        cluster.stop()
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    print("cluster: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
