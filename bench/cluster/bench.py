#!/usr/bin/python3
"""The figures of bench/cluster/run.sh (see there)."""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import cluster as cl  # noqa: E402

ROWS = 100000


def wrk(url, seconds, connections):
    env = dict(os.environ, ITEM="/post/", ROWS=str(ROWS))
    out = subprocess.run(["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "-s",
                          os.path.join(ROOT, "bench", "quill", "get.lua"), url],
                         capture_output=True, text=True, env=env, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return rate, int(bad.group(1)) if bad else 0, errors.group(1) if errors else ""


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--loops", type=int, default=2, help="QUILL_EVENT_LOOPS per instance")
    parser.add_argument("--haproxy-threads", type=int, default=4)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    workdir = tempfile.mkdtemp(prefix="qt-cluster-bench-")
    os.chmod(workdir, 0o755)
    cluster = cl.Cluster(ROOT, args.bindir, workdir, {"quill-mux": 3},
                         extra_env={"quill-mux": {"QUILL_EVENT_LOOPS": str(args.loops)}},
                         haproxy_threads=args.haproxy_threads)
    try:
        cluster.start()
        cluster.psql(cluster.primary(), "insert into posts (content, author) select 'post ' || g, "
                     "'bench' from generate_series(1, %d) g" % ROWS)
        direct = cluster.instances["quill-mux"][0].url
        proxied = cluster.frontend_url("quill-mux")
        print("quill-mux, %d event loops per instance, HAProxy %d threads; wrk GET of random "
              "rows, %d connections, %d s per run; load average before: %s" % (
                  args.loops, args.haproxy_threads, args.connections, args.seconds, loadavg()))
        others = ["quill-mux/" + i.name for i in cluster.instances["quill-mux"][1:]]

        def only_first(on):
            # HAProxy in front of the first instance alone: the proxy's own
            # cost, apart from spreading the load over three instances.
            for server in others:
                cluster.haproxy.command("set server %s state %s" % (server,
                                                                    "maint" if on else "ready"))
            if not on:
                cluster.wait_backend_up("quill-mux")

        targets = [("direct", direct, None), ("haproxy-1", proxied, True),
                   ("haproxy-3", proxied, False)]
        wrk(direct, 2, args.connections)  # warm-up
        wrk(proxied, 2, args.connections)
        rows = []
        for r in range(args.rounds):
            result = {}
            for name, url, single in (targets if r % 2 == 0 else targets[::-1]):
                if single is not None:
                    only_first(single)
                cpu0, t0 = cluster.haproxy.cpu_seconds(), time.monotonic()
                rate, bad, errors = wrk(url, args.seconds, args.connections)
                cores = (cluster.haproxy.cpu_seconds() - cpu0) / (time.monotonic() - t0)
                result[name] = (rate, bad, errors, cores)
                if single:
                    only_first(False)
            rows.append(result)
            print("round %d: directly %7.0f | HAProxy to 1 %7.0f (%.2f), %.2f cores | HAProxy to "
                  "3 %7.0f (%.2f), %.2f cores | non-2xx %s | load %s" % (
                      r + 1, result["direct"][0], result["haproxy-1"][0],
                      result["haproxy-1"][0] / result["direct"][0], result["haproxy-1"][3],
                      result["haproxy-3"][0], result["haproxy-3"][0] / result["direct"][0],
                      result["haproxy-3"][3], "/".join(str(result[t[0]][1]) for t in targets),
                      loadavg()))
            sys.stdout.flush()
        med = {t[0]: (statistics.median(r[t[0]][0] for r in rows),
                      statistics.median(r[t[0]][3] for r in rows)) for t in targets}
        d = med["direct"][0]
        print("median GET/s: one instance directly %.0f; through HAProxy to it alone %.0f (%.2f), "
              "HAProxy %.2f cores (%.1f us per request); through HAProxy to three %.0f (%.2f), "
              "HAProxy %.2f cores (%.1f us per request)" % (
                  d, med["haproxy-1"][0], med["haproxy-1"][0] / d, med["haproxy-1"][1],
                  med["haproxy-1"][1] / med["haproxy-1"][0] * 1e6, med["haproxy-3"][0],
                  med["haproxy-3"][0] / d, med["haproxy-3"][1],
                  med["haproxy-3"][1] / med["haproxy-3"][0] * 1e6))
    finally:
        cluster.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
