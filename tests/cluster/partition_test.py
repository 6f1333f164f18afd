#!/usr/bin/python3
"""Partitions of the topology on separate network hosts (scripts/lib/hosts.py):
links cut both ways or one way, etcd members cut off, links delayed, the
primary's machine lost, each under POSTs through HAProxy to the three post
services. After each case, healed without a hand on it:

  - every acknowledged post is stored exactly once;
  - no split brain: a trigger notes, in the same transaction as each post,
    the database host that stored it and the time; the acknowledged posts'
    spans of time on different hosts never overlap;
  - the cluster is back to a leader with a synchronous standby;

and the seconds until writes were acknowledged again are printed. Also
checks from a host outside the cluster that an unauthenticated switchover,
an etcd client without a certificate and a PostgreSQL login without the
password are refused, and that HAProxy's statistics are not reachable.

  tests/cluster/partition_test.py --bindir build/bin [-k NAME] [--rounds N] [--throughput]

Prints a line per case and round, its figures, and "partition: N passed,
N failed". Root only (network namespaces). Every host, rule and process it
made is removed at the end, also on failure and on SIGTERM.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import cluster as cl  # noqa: E402
import hosts  # noqa: E402
from cluster_test import (POST_SERVICES, Failure, Load, audit_posts, check, describe_errors,  # noqa
                          seed_posts)

# The longest a fail-over should stop writes, from the fault to a write
# acknowledged again on every service: the figure the cases print against.
FAIL_OVER_SECONDS = 15
# What a case asserts: the fail-over time with room for a slow, loaded
# machine, and still far below the outage a host tried only once per attempt
# gave (writes down for as long as the host stayed silent).
FAIL_OVER_BOUND_SECONDS = 25
# How long a client of the load waits for an answer: longer than HAProxy's
# timeout server (30 s), so that HAProxy's own waits are what is measured.
CLIENT_TIMEOUT = 45

ORIGIN_SQL = """
create table if not exists post_origin (content text not null, host inet not null,
                                        stored_at timestamptz not null);
create or replace function note_post_origin() returns trigger language plpgsql as $$
begin
  insert into post_origin values (new.content, inet_server_addr(), clock_timestamp());
  return new;
end $$;
drop trigger if exists post_origin on posts;
create trigger post_origin after insert on posts for each row execute function note_post_origin();
"""


def other_db(cluster, node):
    return next(n for n in cluster.nodes if n is not node)


# ----- one case under load


class Case:
    """A fault under write load: apply(cluster, primary) cuts or kills and
    returns what heal() needs; hold(run) waits while the fault is on."""

    def __init__(self, cluster, name, figures):
        self.cluster, self.name, self.figures = cluster, name, figures
        self.load = None
        self.fault_at = None

    def writes_resumed(self, since):
        """Acknowledgements on every service for the last 2 s, of POSTs sent
        after since."""
        with self.load.lock:
            recent = {p[0] for p in self.load.posts if p[2] and p[3] > since and
                      p[4] > time.monotonic() - 2}
        return recent == set(POST_SERVICES)

    def wait_resumed(self, what, timeout):
        since = time.monotonic() + 0.5
        cl.wait_until("writes on every service (%s)" % what, lambda: self.writes_resumed(since),
                      timeout, 0.2)

    def seconds_to_resume_each(self):
        """By service: from the fault to its first acknowledged write that
        was sent after its first failed one (0 when none failed)."""
        out = {}
        for program in POST_SERVICES:
            posts = [p for p in self.load.posts if p[0] == program]
            first_error = min((p[4] for p in posts if not p[2] and p[4] >= self.fault_at),
                              default=None)
            if first_error is None:
                out[program] = 0.0
                continue
            resumed = min((p[4] for p in posts if p[2] and p[3] >= first_error), default=None)
            out[program] = resumed - self.fault_at if resumed else float("nan")
        return out

    def waits(self, until):
        """The longest GET and POST waits, and their errors, of the requests
        sent between the fault and until."""
        def summary(rows, sent, done, ok, detail):
            during = [r for r in rows if self.fault_at <= r[sent] <= until]
            errors = {}
            for r in during:
                if not r[ok]:
                    words = r[detail].split(" ")
                    kind = words[0] if words[0] != "None" else "no answer (%s)" % (
                        words[1].rstrip(":"))
                    errors[kind] = errors.get(kind, 0) + 1
            longest = max((r[done] - r[sent] for r in during), default=0.0)
            return "longest %.1f s of %d, errors: %s" % (longest, len(during), ", ".join(
                "%s x%d" % kv for kv in sorted(errors.items())) or "none")
        with self.load.lock:
            return ("GET " + summary(self.load.gets, 4, 2, 1, 3),
                    "POST " + summary(self.load.posts, 3, 4, 2, 5))

    def seconds_to_resume(self):
        """From the fault to the first acknowledged write after the first
        failed one (0 when none failed)."""
        posts = self.load.posts
        first_error = min((p[4] for p in posts if not p[2] and p[4] >= self.fault_at),
                          default=None)
        if first_error is None:
            return 0.0, 0.0
        resumed = min((p[4] for p in posts if p[2] and p[3] >= first_error), default=None)
        last_error = max(p[4] for p in posts if not p[2])
        return (resumed - self.fault_at if resumed else float("nan"),
                last_error - first_error)


def run_case(cluster, name, fault, figures, primary_host=None, readers=False):
    """Load, fault, heal, audit. fault(case, primary) applies the fault and
    holds it; run_case heals it. primary_host: the database host made the
    primary first; readers: GETs beside the POSTs."""
    if primary_host:
        cluster.make_primary(primary_host)
    cluster.wait_replicated(120)
    primary = cluster.primary()
    check(primary is not None, "a primary before the fault")
    case = Case(cluster, name, figures)
    if os.environ.get("QT_PARTITION_DEBUG"):
        import threading

        def monitor():
            while case.load is None or not case.load.stop_flag.is_set():
                states = {n.name: (n.patroni_state().get("role"), n.patroni_state().get(
                    "timeline")) for n in cluster.nodes}
                cl.log("%.1f leader %s %s" % (time.monotonic() - (case.fault_at or 0),
                                              cluster.leader_name(), states))
                time.sleep(1)
        threading.Thread(target=monitor, daemon=True).start()
    ids = {p: seed_posts(cluster, p) for p in POST_SERVICES} if readers else None
    case.load = Load(cluster, "%s-%d" % (name.replace("_", "-"), time.time_ns()),
                     readers={p: 2 for p in POST_SERVICES} if readers else None,
                     writers={p: 2 for p in POST_SERVICES}, ids=ids,
                     timeout=CLIENT_TIMEOUT).start()
    try:
        case.wait_resumed("before the fault", 30)
        time.sleep(1)
        case.fault_at = time.monotonic()
        fault(case, primary)
        case.healed_at = time.monotonic()
        cluster.net.heal()
        case.wait_resumed("after healing", 120)
        time.sleep(1)
    finally:
        case.load.stop()
        cluster.net.heal()
    healed_at = time.monotonic()
    cluster.wait_replicated(180)
    back_in = time.monotonic() - healed_at
    if os.environ.get("QT_PARTITION_DEBUG"):
        # What each node stored and every answer, beside the nodes' logs.
        with open(os.path.join(cluster.workdir, name + ".posts.json"), "w") as f:
            json.dump({"fault_at": case.fault_at, "posts": case.load.posts}, f)
        for node in cluster.nodes:
            try:
                rows = cluster.psql(node, "select content from posts where content like '%s-%%'"
                                    % case.load.tag)
            except RuntimeError as e:
                rows = str(e)
            with open(os.path.join(cluster.workdir, name + "." + node.name + ".rows"), "w") as f:
                f.write(rows)
        cl.log("leader %s, primary %s, members %s" % (cluster.leader_name(), cluster.primary(),
                                                       cluster.members()))
    acked, stored, errors = audit_posts(cluster, case.load)
    windows = split_brain_windows(cluster, case.load)
    check(not windows, "split brain: two hosts acknowledged writes in overlapping time: %s" %
          windows)
    seconds, outage = case.seconds_to_resume()
    after = cluster.primary()
    longest = max(p[4] - p[3] for p in case.load.posts)
    gap = longest_pause(case.load.posts, case.fault_at)
    if readers:
        figures.append("while cut off (%.1f s) and until healed: %s; %s" % (
            (case.healed_at - case.fault_at,) + case.waits(case.healed_at)))
    figures.append("%.1f s to the first acknowledged write after the first failed one (errors "
                   "for %.1f s, longest POST %.1f s, longest time without an acknowledged write "
                   "%.1f s); %d POSTs acknowledged, 0 lost, 0 twice, 0 "
                   "split-brain windows; %d errors (%s), %d of those stored; primary %s -> %s; "
                   "synchronous standby again %.1f s after healing" % (
                       seconds, outage, longest, gap, acked, len(errors), describe_errors(errors),
                       len(stored), primary.name, after.name if after else "none", back_in))
    return {"seconds": seconds, "acked": acked, "primary_before": primary.name,
            "primary_after": after.name if after else None}


def longest_pause(posts, since):
    """The longest time, from since on, in which no POST was acknowledged."""
    done = sorted(p[4] for p in posts if p[2] and p[4] >= since)
    marks = [since] + done
    return max((b - a for a, b in zip(marks, marks[1:])), default=0.0)


def split_brain_windows(cluster, load):
    """Overlaps of the spans of time in which different hosts stored posts
    that were acknowledged (by the trigger's host and time, one clock for all
    hosts). Empty when one host at a time acknowledged writes."""
    acked = {p[1] for p in load.posts if p[2]}
    out = cluster.psql(cluster.primary(), "select content, host(host), extract(epoch from "
                       "stored_at) from post_origin where content like '%s-%%'" % load.tag)
    spans = {}
    missing = set(acked)
    for line in out.splitlines():
        content, host, at = line.split("|")
        if content in acked:
            missing.discard(content)
            lo, hi = spans.get(host, (float(at), float(at)))
            spans[host] = (min(lo, float(at)), max(hi, float(at)))
    check(not missing, "%d acknowledged posts without an origin, e.g. %s" % (
        len(missing), sorted(missing)[:3]))
    names = sorted(spans)
    windows = []
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            lo, hi = max(spans[a][0], spans[b][0]), min(spans[a][1], spans[b][1])
            if lo <= hi:
                windows.append("%s and %s for %.3f s" % (a, b, hi - lo))
    return windows


def hold_until_resumed(case, what, longest, extra=3):
    case.wait_resumed(what, longest)
    time.sleep(extra)


# ----- the cases: each applies its fault, holds it and lets run_case heal


def fault_primary_cut_from_etcd_and_standby(case, primary):
    """The primary's host cut off, both ways, from the other database host and
    lb1 (so from two of the three etcd members, its own being in the
    minority), still reachable from the application hosts: it loses the
    leader key and demotes; the standby is promoted."""
    case.cluster.net.cut(primary.host, [other_db(case.cluster, primary).host, "lb1"])
    hold_until_resumed(case, "the standby promoted", 90)


def fault_primary_cut_from_standby(case, primary):
    """Only the link between the two database hosts cut: the primary keeps the
    leader key and goes on without a synchronous standby once it sees the
    standby gone; no fail-over."""
    case.cluster.net.cut(primary.host, [other_db(case.cluster, primary).host])
    hold_until_resumed(case, "the primary without its standby", 120)


def fault_etcd_one_then_two_members(case, primary):
    """lb1's etcd member cut off for 8 s (a majority remains: nothing
    changes), then db2's as well for 20 s: no majority, the leader key cannot
    be renewed, the primary stops taking writes until etcd has a majority
    again."""
    net = case.cluster.net
    everyone = [h for h in net.hosts if h != "lb1"]
    net.cut_etcd_member("lb1", everyone)
    time.sleep(8)
    case.figures.append("one etcd member cut off: %s" % (
        "writes went on" if case.writes_resumed(case.fault_at + 3) else "writes stopped"))
    standby = other_db(case.cluster, primary).host
    net.cut_etcd_member(standby, [h for h in net.hosts if h != standby])
    time.sleep(20)


def fault_haproxy_cut_from_app1(case, primary):
    """lb1 and app1 cannot reach each other: HAProxy's checks take app1 out;
    requests it had sent there fail, the others go on."""
    case.cluster.net.cut("lb1", ["app1"])
    time.sleep(12)
    states = {p: case.cluster.backend_states(p).get("app1") for p in POST_SERVICES}
    check(all(s and s.startswith("DOWN") for s in states.values()),
          "HAProxy took app1 out: %s" % states)


def fault_db_host_cut_silently(case, primary):
    """The primary's host drops every packet from and to every other host: a
    machine gone silent, no reset, no close. The standby is promoted; the
    services' connections to the silent host are dropped by their
    keepalives, and each new one spends one connect_timeout on it before it
    tries the next host of the list, so writes are acknowledged again on
    every service within the fail-over time."""
    net = case.cluster.net
    net.cut(primary.host, [h for h in net.hosts if h != primary.host])
    hold_until_resumed(case, "the standby promoted", 90)
    resumed = case.seconds_to_resume_each()
    case.figures.append("writes acknowledged again after %s (%s %d s)" % (", ".join(
        "%s %.1f s" % kv for kv in sorted(resumed.items())),
        "all within" if all(s < FAIL_OVER_SECONDS for s in resumed.values()) else "not all within",
        FAIL_OVER_SECONDS))
    check(all(s < FAIL_OVER_BOUND_SECONDS for s in resumed.values()),
          "writes back within %d s of %s going silent: %s" % (FAIL_OVER_BOUND_SECONDS,
                                                              primary.host, resumed))


def fault_one_way_from_primary(case, primary):
    """The primary's packets to the other database host and lb1 dropped; it
    hears them, they do not hear it: the same outcome as a full cut."""
    case.cluster.net.cut(primary.host, [other_db(case.cluster, primary).host, "lb1"],
                         inbound=False)
    hold_until_resumed(case, "the standby promoted", 90)


def fault_primary_node_lost(case, primary):
    """Patroni and PostgreSQL of the primary killed together; the standby is
    promoted once the leader key expires; the old primary is started again
    and rejoins as the standby."""
    primary.kill()
    hold_until_resumed(case, "the standby promoted", 90, extra=1)
    primary.start()


def fault_links_delayed(case, primary):
    """Every host's link delayed 5 ms +- 2 ms for 20 s: no fail-over."""
    net = case.cluster.net
    before = net.round_trip_ms("app1", "db1", hosts.PG_PORT)
    net.delay(case.cluster.workdir, 5, 2)
    try:
        time.sleep(2)
        during = net.round_trip_ms("app1", "db1", hosts.PG_PORT)
        time.sleep(18)
        check(case.cluster.primary() is primary, "no fail-over while links are delayed")
    finally:
        net.undelay()
    case.figures.append("round trip app1 -> db1: %.2f ms, delayed %.2f ms" % (before, during))


# (name, fault, options of run_case)
CASES = [
    ("primary_cut_from_etcd_and_standby", fault_primary_cut_from_etcd_and_standby, {}),
    ("primary_cut_from_standby", fault_primary_cut_from_standby, {}),
    ("etcd_one_then_two_members_cut", fault_etcd_one_then_two_members, {}),
    ("haproxy_cut_from_one_app_host", fault_haproxy_cut_from_app1, {"readers": True}),
    ("one_way_cut_from_primary", fault_one_way_from_primary, {}),
    # The first and the second host of the services' host list, each silent
    # while it is the primary.
    ("first_db_host_cut_silently", fault_db_host_cut_silently, {"primary_host": "db1"}),
    ("second_db_host_cut_silently", fault_db_host_cut_silently, {"primary_host": "db2"}),
    ("primary_node_lost", fault_primary_node_lost, {}),
    ("links_delayed_5ms_2ms", fault_links_delayed, {}),
]


# ----- who gets in


def outsider(cluster, probe, *args):
    """Runs one probe of outsider_probe.py on the host outside the cluster."""
    argv = cluster.net.prefix_argv("out") + [sys.executable, os.path.join(HERE,
                                                                          "outsider_probe.py"),
                                             probe] + [str(a) for a in args]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(out.stdout)
    except ValueError:
        raise Failure("outsider probe %s: %s %s" % (probe, out.stdout, out.stderr))


def own_certificate(cluster):
    """A certificate and key that the outside host made for its own address,
    signed by itself: of no authority the cluster trusts."""
    where = os.path.join(cluster.workdir, "outsider")
    os.makedirs(where, exist_ok=True)
    cert, key = os.path.join(where, "own.crt"), os.path.join(where, "own.key")
    hosts.run(["openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", cert, "-days", "1",
               "-subj", "/CN=out", "-addext", "subjectAltName=DNS:out,IP:%s" %
               cluster.net.address(hosts.OUTSIDER)])
    return cert + "," + key


def test_outsider_refused(cluster, figures):
    """From a host outside the cluster, with the network open to it: changes
    through Patroni's REST API need its password, etcd needs a client
    certificate of the cluster's authority (the outside host has none; one it
    made itself is refused), PostgreSQL needs the password, HAProxy's
    statistics are not served; each with a control that the same request
    with the credential is accepted."""
    check(not any(os.path.exists(f) for f in cluster.client_cert(hosts.OUTSIDER)),
          "the outside host has no certificate of the cluster's authority")
    primary = cluster.primary()
    db = primary.address
    user, password = cluster.rest_auth
    ca = cluster.ca_file
    body = json.dumps({"leader": primary.name, "candidate": other_db(cluster, primary).name})
    rows = [
        ("switchover without credentials", ("rest", db, "POST", "/switchover", body, ca, "", ""),
         lambda r: r["status"] == 401),
        ("switchover with a wrong password", ("rest", db, "POST", "/switchover", body, ca,
                                              user, "wrong"), lambda r: r["status"] == 401),
        ("restart without credentials", ("rest", db, "POST", "/restart", "{}", ca, "", ""),
         lambda r: r["status"] == 401),
        ("reload with the password (control)", ("rest", db, "POST", "/reload", "", ca, user,
                                                password), lambda r: r["status"] == 202),
        ("etcd without a client certificate", ("etcd", db, ca, ""), lambda r: r["status"] is None),
        ("etcd over plain HTTP", ("etcd_plain", db), lambda r: r["status"] is None),
        ("etcd with the outside host's own certificate", ("etcd", db, ca,
                                                          own_certificate(cluster)),
         lambda r: r["status"] is None),
        ("etcd with a member's certificate (control)", ("etcd", db, ca, ",".join(
            cluster.client_cert("lb1"))), lambda r: r["status"] == 200),
        ("PostgreSQL as quill without a password", ("pg", db, "quill", ""),
         lambda r: not r["ok"]),
        ("PostgreSQL as quill with a wrong password", ("pg", db, "quill", "wrong"),
         lambda r: not r["ok"] and "password authentication failed" in r["detail"]),
        ("PostgreSQL as postgres without a password", ("pg", db, "postgres", ""),
         lambda r: not r["ok"]),
        ("PostgreSQL as quill with the password (control)", ("pg", db, "quill",
                                                             cluster.db_password),
         lambda r: r["ok"]),
        ("HAProxy statistics from outside lb1", ("tcp", cluster.net.address("lb1"), 8404),
         lambda r: not r["ok"]),
    ]
    for what, (probe, *args), accepted in rows:
        result = outsider(cluster, probe, *args)
        check(accepted(result), "%s: %s" % (what, result))
    figures.append("%d probes from the outside host answered as expected" % len(rows))


# ----- throughput with and without the delay


def wrk_rate(url, seconds=5, connections=32, script=None):
    argv = ["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds, "--latency"]
    if script:
        argv += ["-s", script]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=seconds + 30)
    for line in out.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise Failure("wrk: " + out.stdout + out.stderr)


def test_throughput_with_delay(cluster, figures):
    """GET and POST rates through HAProxy (quill-mux), 3 rounds each, with
    direct links and with every link delayed 5 +- 2 ms; medians."""
    script = os.path.join(cluster.workdir, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = \'{"content": "rate", "author": "wrk"}\'\n'
                'wrk.headers["Content-Type"] = "application/json"\n')
    base = cluster.frontend_url("quill-mux")
    rates = {}
    for label in ("direct", "delayed"):
        if label == "delayed":
            cluster.net.delay(cluster.workdir, 5, 2)
        try:
            for kind, url, s in (("GET", base + "/post/1", None), ("POST", base + "/post", script)):
                rounds = sorted(wrk_rate(url, script=s) for _ in range(3))
                rates[(label, kind)] = rounds[1]
                with open("/proc/loadavg") as f:
                    load = f.read().split()[:3]
                figures.append("%s %s through HAProxy: median %.0f/s of %s (load %s)" % (
                    label, kind, rounds[1], ", ".join("%.0f" % r for r in rounds), " ".join(load)))
        finally:
            if label == "delayed":
                cluster.net.undelay()
    for kind in ("GET", "POST"):
        figures.append("%s delayed / direct: %.2f" % (kind, rates[("delayed", kind)] /
                                                      rates[("direct", kind)]))


# ----- running


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--workdir")
    parser.add_argument("--tag", help="names the namespaces qt<TAG>-<host> (for a sweep)")
    parser.add_argument("-k", dest="only",
                        help="run the cases whose name contains this (or one of a,b,...)")
    parser.add_argument("--rounds", type=int, default=1, help="runs of each case")
    parser.add_argument("--throughput", action="store_true",
                        help="also measure GET and POST rates with and without the delay")
    parser.add_argument("--timings", default="",
                        help="Patroni timings other than deploy/'s, e.g. ttl=30,loop_wait=10")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP partitions (network namespaces need root)")
        print("partition: 0 passed, 0 failed")
        return 0
    timings = dict(kv.split("=") for kv in args.timings.split(",") if kv)
    if args.workdir:
        shutil.rmtree(args.workdir, ignore_errors=True)  # a run's data is made anew
    workdir = args.workdir or tempfile.mkdtemp(prefix="qt-partition-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tests = [("outsider_refused", test_outsider_refused)]
    tests += [(name, lambda c, f, name=name, fault=fault, opts=opts: run_case(c, name, fault, f,
                                                                              **opts))
              for name, fault, opts in CASES for _ in range(args.rounds)]
    if args.throughput:
        tests.append(("throughput_with_delay", test_throughput_with_delay))
    tests = [t for t in tests if not args.only or any(k in t[0] for k in args.only.split(","))]
    passed = failed = 0
    cluster = hosts.HostCluster(args.bindir, workdir, list(POST_SERVICES), timings=timings,
                                tag=args.tag)
    started = time.monotonic()
    try:
        cluster.start()
        cluster.psql(cluster.primary(), ORIGIN_SQL)
        cl.log("hosts up in %.0f s (%s0/24, %s)" % (time.monotonic() - started,
                                                   cluster.net.prefix, workdir))
        for name, test in tests:
            figures = []
            t0 = time.monotonic()
            try:
                test(cluster, figures)
                passed += 1
                verdict = "PASS"
            except Exception as e:  # a failed check or anything the case did not expect
                failed += 1
                verdict = "FAIL (%s)" % (e if isinstance(e, Failure) else traceback.format_exc())
            print("%s %s [%.1f s]" % (verdict, name, time.monotonic() - t0))
            for line in figures:
                print("    " + line)
            sys.stdout.flush()
    except Exception:
        failed += 1
        print("FAIL starting the hosts:\n" + traceback.format_exc())
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        cluster.stop()
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    print("partition: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
