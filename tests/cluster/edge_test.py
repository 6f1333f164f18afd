#!/usr/bin/python3
"""HTTPS and HTTP/2 at the edge of the topology on separate network hosts
(scripts/lib/hosts.py, what scripts/cluster --hosts runs, with deploy/'s own
haproxy.cfg): HAProxy on lb1 ends TLS for every program, clients get HTTP/2 or
HTTP/1.1 by ALPN, the instances behind speak HTTP/1.1. Every request is sent
with curl from the host outside the cluster (`out`), checked against the
cluster's authority. Needs root (network namespaces).

  tests/cluster/edge_test.py --bindir build/bin [--tag TAG] [--throughput [--seconds N]]

--throughput measures GET rates of quill-mux through HAProxy: plain HTTP/1.1
(a frontend without TLS added for the measurement), HTTP/1.1 over TLS (wrk)
and HTTP/2 over TLS (h2load, Debian's nghttp2-client), three rounds
alternating the order, the load average with each. Prints "edge: N passed,
N failed".
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "lib"))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import cluster as cl  # noqa: E402
import hosts  # noqa: E402
from cluster_test import Failure, check  # noqa: E402

BENCH_PLAIN_PORT = 28000  # the measurement's frontend without TLS (quill-mux)


def curl(cluster, *args, timeout=60):
    """curl run on the outside host: (exit status, standard output)."""
    argv = cluster.net.prefix_argv("out") + ["curl", "-sS", "--max-time", "30"] + list(args)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return out.returncode, out.stdout + out.stderr


def over_tls(cluster, url, *args):
    """A request over TLS with the cluster's authority: (HTTP version as
    curl names it, status, lower-cased head, body)."""
    head = os.path.join(cluster.workdir, "edge-head")
    body = os.path.join(cluster.workdir, "edge-body")
    rc, out = curl(cluster, "--cacert", cluster.ca_file, "-D", head, "-o", body, "-w",
                   "%{http_version} %{http_code}", *args, url)
    check(rc == 0, "curl %s: %s" % (url, out))
    version, status = out.split()[-2:]
    with open(head) as f:
        head_text = f.read().lower()
    with open(body, encoding="utf-8", errors="replace") as f:
        return version, int(status), head_text, f.read()


def stored(cluster, content):
    """How many rows hold this content, read on the primary."""
    node = cluster.primary()
    check(node is not None, "a primary")
    return int(cluster.psql(node, "select count(*) from posts where content = '%s'" %
                            content).strip())


POST_FORMS = {  # where a post is created, the JSON it is sent as, where it is read back
    "quill-mux": ("/post", '{"content": "%s", "author": "edge"}', "/post/%s"),
    "quill-inject": ("/post", '{"content": "%s", "author": "edge"}', "/post/%s"),
    "quill-mvc": ("/v1/post", '{"Content": "%s", "Author": "edge"}', "/v1/post/%s"),
}
MOSAIC_FORMS = {"tessel-inject": "/mosaic", "tessel-mvc": "/"}


def test_every_program_over_http2(cluster, figures):
    """curl --http2 over TLS gets HTTP/2 and the right answers from each
    program, with Strict-Transport-Security: a POST over HTTP/2 stores its
    post once and the post reads back through each post service; each mosaic
    program serves its form and makes a mosaic of an upload sent over HTTP/2."""
    tag = "edge-%d" % time.time_ns()
    for program, (collection, form, _) in POST_FORMS.items():
        content = "%s-%s" % (tag, program)
        version, status, head, body = over_tls(
            cluster, cluster.frontend_url(program) + collection, "--http2", "-H",
            "Content-Type: application/json", "--data-binary", form % content)
        check(version == "2" and status == 200, "%s POST over HTTP/2: HTTP/%s %d %s" % (
            program, version, status, body[:200]))
        check("strict-transport-security: max-age=" in head, "%s: no HSTS in %s" % (program, head))
        check(stored(cluster, content) == 1, "%s: the post over HTTP/2 stored once" % program)
    node = cluster.primary()
    first = cluster.psql(node, "select id from posts where content = '%s-quill-mux'" % tag).strip()
    for program, (_, _, item) in POST_FORMS.items():
        version, status, _, body = over_tls(cluster, cluster.frontend_url(program) + item % first,
                                            "--http2")
        check(version == "2" and status == 200 and "%s-quill-mux" % tag in body,
              "%s GET over HTTP/2: HTTP/%s %d %s" % (program, version, status, body[:200]))
    picture = os.path.join(cluster.tiles, sorted(os.listdir(cluster.tiles))[0])
    for program, target in MOSAIC_FORMS.items():
        url = cluster.frontend_url(program)
        version, status, head, body = over_tls(cluster, url + "/", "--http2")
        check(version == "2" and status == 200 and "<form" in body, "%s form over HTTP/2: "
              "HTTP/%s %d" % (program, version, status))
        check("strict-transport-security: max-age=" in head, "%s: no HSTS" % program)
        version, status, _, body = over_tls(cluster, url + target, "--http2", "-F",
                                            "tile_size=10", "-F", "image=@%s" % picture)
        check(version == "2" and status == 200 and "<img" in body, "%s upload over HTTP/2: "
              "HTTP/%s %d %s" % (program, version, status, body[:200]))
    figures.append("5 programs over HTTP/2 through HAProxy: 3 posts stored once and read back "
                   "through each post service, 2 mosaics made")


def test_plain_http_is_redirected(cluster, figures):
    """Plain HTTP on a program's usual port answers 308 to the same path and
    query on its HTTPS port, with no Strict-Transport-Security; a POST that
    follows it keeps its method and body and is stored."""
    for program in cluster.programs:
        plain, secure = cluster.plain_url(program), cluster.frontend_url(program)
        rc, out = curl(cluster, "-o", "/dev/null", "-D", "-", "-w",
                       "%{http_code} %{redirect_url}", plain + "/some/path?q=1")
        check(rc == 0 and out.split()[-2:] == ["308", secure + "/some/path?q=1"],
              "%s plain HTTP: %s" % (program, out))
        check("strict-transport-security" not in out.lower(), "%s: HSTS over plain HTTP" % program)
    content = "edge-redirected-%d" % time.time_ns()
    rc, out = curl(cluster, "-L", "--cacert", cluster.ca_file, "-o", "/dev/null", "-w",
                   "%{http_code} %{num_redirects}", "-H", "Content-Type: application/json",
                   "--data-binary", POST_FORMS["quill-mux"][1] % content,
                   cluster.plain_url("quill-mux") + "/post")
    check(rc == 0 and out.split()[-2:] == ["200", "1"], "a POST followed over 308: %s" % out)
    check(stored(cluster, content) == 1, "the redirected POST stored once")
    figures.append("%d programs redirect plain HTTP with 308; a redirected POST stored once" %
                   len(cluster.programs))


def test_tls_versions_and_alpn(cluster, figures):
    """TLS 1.2 and 1.3 are taken, 1.1 refused; a client without HTTP/2 gets
    HTTP/1.1 by ALPN; a certificate the authority did not sign is refused
    by a checking client."""
    url = cluster.frontend_url("quill-mux") + "/post/0"
    rows = [
        ("TLS 1.1 refused", ["--tlsv1.1", "--tls-max", "1.1"], None),
        ("TLS 1.2 taken", ["--tlsv1.2", "--tls-max", "1.2"], "2"),
        ("TLS 1.3 taken", ["--tlsv1.3"], "2"),
        ("HTTP/1.1 by ALPN", ["--http1.1"], "1.1"),
    ]
    for what, args, version in rows:
        rc, out = curl(cluster, "--cacert", cluster.ca_file, "-o", "/dev/null", "-w",
                       "%{http_version} %{http_code}", "--http2", *args, url)
        if version is None:
            check(rc != 0, "%s: %s" % (what, out))
        else:
            check(rc == 0 and out.split()[-2:] == [version, "404"], "%s: %s" % (what, out))
    rc, out = curl(cluster, "-o", "/dev/null", url)  # the system's authorities only
    check(rc == 60, "a client that does not know the authority refuses the certificate: %s" % out)
    figures.append("%d TLS and ALPN probes answered as expected" % (len(rows) + 1))


# ----- rates over plain HTTP/1.1, HTTP/1.1 over TLS and HTTP/2


def add_plain_frontend(cluster):
    """HAProxy reloaded with a frontend for quill-mux without TLS or
    redirect, the measurement's baseline."""
    with open(cluster.haproxy.config) as f:
        text = f.read()
    text += "\nfrontend quill-mux-plain-baseline\n  bind :%d\n  default_backend quill-mux\n" % (
        BENCH_PLAIN_PORT)
    cluster.haproxy.reload(text)
    url = "http://%s:%d/post/0" % (cluster.net.address("lb1"), BENCH_PLAIN_PORT)
    cl.wait_until("the baseline frontend", lambda: curl(cluster, "-o", "/dev/null", url)[0] == 0,
                  15)


def rate(cluster, kind, url, seconds, connections):
    out_ns = cluster.net.prefix_argv("out")
    if kind == "h2":
        argv = ["h2load", "-D", str(seconds), "-c", str(connections), "-t", "2", "-m", "1", url]
        pattern = r"finished in [0-9.]+s, ([0-9.]+) req/s"
    else:
        argv = ["wrk", "-t", "2", "-c", str(connections), "-d", "%ds" % seconds, url]
        pattern = r"Requests/sec:\s+([0-9.]+)"
    out = subprocess.run(out_ns + argv, capture_output=True, text=True, timeout=seconds + 60)
    found = re.search(pattern, out.stdout)
    if not found or (kind == "h2" and "0 failed, 0 errored" not in out.stdout):
        raise Failure("%s: %s %s" % (argv[0], out.stdout[-1500:], out.stderr[-500:]))
    return float(found.group(1))


def test_throughput(cluster, figures, seconds=10, connections=32):
    """GET /post/<id> of quill-mux through HAProxy from the outside host:
    plain HTTP/1.1, HTTP/1.1 over TLS, HTTP/2 over TLS; three rounds, the
    order turned each round; medians and the ratio to plain."""
    add_plain_frontend(cluster)
    node = cluster.primary()
    post = cluster.psql(node, "insert into posts (content, author) values ('rate', 'edge') "
                        "returning id").split()[0]
    lb1 = cluster.net.address("lb1")
    kinds = [("plain HTTP/1.1", "wrk", "http://%s:%d/post/%s" % (lb1, BENCH_PLAIN_PORT, post)),
             ("HTTP/1.1 over TLS", "wrk", cluster.frontend_url("quill-mux") + "/post/" + post),
             ("HTTP/2 over TLS", "h2", cluster.frontend_url("quill-mux") + "/post/" + post)]
    rates = {name: [] for name, _, _ in kinds}
    for round_ in range(3):
        order = kinds if round_ % 2 == 0 else list(reversed(kinds))
        for name, kind, url in order:
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            r = rate(cluster, kind, url, seconds, connections)
            rates[name].append(r)
            figures.append("round %d %-18s %8.0f GET/s (load %s)" % (round_ + 1, name, r, load))
    plain = sorted(rates["plain HTTP/1.1"])[1]
    for name, _, _ in kinds:
        median = sorted(rates[name])[1]
        figures.append("median %-18s %8.0f GET/s, %.2f of plain (%d connections, %d s, quill-mux "
                       "on app1-app3, HTTP/2 one stream a connection)" % (
                           name, median, median / plain, connections, seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--workdir")
    parser.add_argument("--tag", help="names the namespaces qt<TAG>-<host> (for a sweep)")
    parser.add_argument("-k", dest="only", help="run the tests whose name contains this")
    parser.add_argument("--throughput", action="store_true",
                        help="also measure GET rates over plain HTTP/1.1, TLS and HTTP/2")
    parser.add_argument("--seconds", type=int, default=10, help="each measurement's length")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP edge (network namespaces need root)")
        print("edge: 0 passed, 0 failed")
        return 0
    workdir = args.workdir or tempfile.mkdtemp(prefix="qt-edge-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tests = [("every_program_over_http2", test_every_program_over_http2),
             ("plain_http_is_redirected", test_plain_http_is_redirected),
             ("tls_versions_and_alpn", test_tls_versions_and_alpn)]
    if args.throughput:
        tests.append(("throughput", lambda c, f: test_throughput(c, f, args.seconds)))
    tests = [t for t in tests if not args.only or args.only in t[0]]
    passed = failed = 0
    cluster = hosts.HostCluster(args.bindir, workdir, list(cl.PROGRAMS), tag=args.tag)
    try:
        cluster.start()
        for name, test in tests:
            figures = []
            t0 = time.monotonic()
            try:
                test(cluster, figures)
                passed += 1
                verdict = "PASS"
            except Exception as e:  # a failed check or anything the test did not expect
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
    print("edge: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
