#!/usr/bin/python3
"""The Debian package: built with CPack, installed with apt-get, each program
started the way its systemd unit says (account, working directory,
environment files, quill-mux's socket handed over as systemd does), checked
over HTTP, then the package purged. Needs root.

  tests/cluster/package_test.py --build-dir build --dsn 'host=127.0.0.1 port=P user=quill dbname=quill'

The programs listen on free loopback ports: the test writes them into the
installed settings, as an administrator would. Prints "package: N passed,
N failed".
"""

import argparse
import glob
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import cluster as cl  # noqa: E402

UNIT_DIR = "/lib/systemd/system"
ETC = "/etc/quill-tessel"
PROGRAMS = ["quill-mux", "quill-inject", "quill-mvc", "tessel-inject", "tessel-mvc"]


def run(argv, **kw):
    out = subprocess.run(argv, capture_output=True, text=True, **kw)
    if out.returncode != 0:
        raise RuntimeError("%s: %s%s" % (" ".join(argv), out.stdout[-2000:], out.stderr[-2000:]))
    return out.stdout


def read_unit(path):
    """The [Service] settings of a unit: {key: [values]}."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def read_env_files(names):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    for name in names:
        path = name.lstrip("-")
        if not os.path.exists(path):
            if not name.startswith("-"):
                raise RuntimeError("missing environment file " + path)
            continue
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#") and "=" in line:
                    key, value = line.split("=", 1)
                    env[key] = value
    return env


def set_env_line(path, key, value):
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if not l.startswith(key + "=")]
    lines.append("%s=%s" % (key, value))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def set_app_conf_port(path, port):
    with open(path) as f:
        text = f.read()
    text = re.sub(r"(?im)^httpport\s*=.*$", "HttpPort = %d" % port, text)
    text = re.sub(r"(?im)^httpaddr\s*=.*$", "HttpAddr = 127.0.0.1", text)
    with open(path, "w") as f:
        f.write(text)


class Started:
    def __init__(self, program, proc, port, admin_port, argv=None, cwd=None, env=None,
                 listener=None):
        self.program, self.proc, self.port, self.admin_port = program, proc, port, admin_port
        self.argv, self.cwd, self.env, self.listener = argv, cwd, env, listener
        self.url = "http://127.0.0.1:%d" % port
        self.admin_url = "http://127.0.0.1:%d" % admin_port
        self.started_at = time.monotonic()


def start_as_unit(program, dsn, logdir):
    """Starts a program from its installed unit, on free ports."""
    unit = read_unit(os.path.join(UNIT_DIR, program + ".service"))
    port, admin_port = cl.free_port(), cl.free_port()
    set_env_line(os.path.join(ETC, program + ".env"), "ADMIN_BIND", "127.0.0.1:%d" % admin_port)
    if program in ("quill-inject", "tessel-inject"):
        set_env_line(os.path.join(ETC, program + ".env"), "PORT", str(port))
        set_env_line(os.path.join(ETC, program + ".env"), "HOST", "127.0.0.1")
    if program.endswith("-mvc"):
        set_app_conf_port(os.path.join(ETC, program, "app.conf"), port)
    if program.startswith("quill-"):
        set_env_line(os.path.join(ETC, "quill.env"), "QUILL_DSN", dsn)
    env = read_env_files(unit.get("EnvironmentFile", []))
    user = unit["User"][0]
    argv = ["setpriv", "--reuid", user, "--regid", unit["Group"][0], "--init-groups"]
    argv += unit["ExecStart"][0].split()
    listener = None
    if program == "quill-mux":
        # As quill-mux.socket: the socket listens before the program starts
        # and is handed over as descriptor 3 with LISTEN_PID and LISTEN_FDS.
        listener = socket.socket()
        listener.bind(("127.0.0.1", port))
        listener.listen(128)
        fd = listener.fileno()
        move = "" if fd == 3 else "exec 3<&%d %d<&-; " % (fd, fd)
        argv = ["sh", "-c", move + 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', "sh"] + argv
    cwd = unit["WorkingDirectory"][0]
    proc = launch(argv, cwd, env, listener, os.path.join(logdir, program + ".log"))
    # quill-mux's socket stays open here, as systemd keeps it across restarts.
    return Started(program, proc, port, admin_port, argv, cwd, env, listener)


def launch(argv, cwd, env, listener, log_path):
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(argv, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True,
                                pass_fds=[listener.fileno()] if listener else [])
    finally:
        log.close()


def restart_in_place(mux, results, logdir):
    """quill-mux stopped (SIGINT) and started again on the socket that stays
    open, under load on new connections and on kept-alive ones: no request
    is lost and no connection reset. Connections queued on the socket while
    no process accepts are served by the next one; a request on its way on a
    kept connection is answered by the old one, with its close."""
    failures, answered = [], []
    stop = threading.Event()
    lock = threading.Lock()

    def record(status, body):
        with lock:
            (answered if status == 404 else failures).append((status, body[:80]))

    def fresh_client():
        while not stop.is_set():
            record(*cl.http_get(mux.url + "/post/0", timeout=10))

    def kept_client():
        conn = None
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", mux.port, timeout=10)
                conn.request("GET", "/post/0")
                resp = conn.getresponse()
                body = resp.read().decode("utf-8", "replace")
                record(resp.status, body)
                if resp.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                record(None, "kept-alive: %s: %s" % (type(e).__name__, e))
                conn = None

    threads = [threading.Thread(target=fn, daemon=True)
               for fn in [fresh_client] * 4 + [kept_client] * 4]
    for t in threads:
        t.start()
    time.sleep(0.5)
    for _ in range(3):
        before = len(answered)
        mux.proc.send_signal(signal.SIGINT)
        mux.proc.wait(20)
        mux.proc = launch(mux.argv, mux.cwd, mux.env, mux.listener,
                          os.path.join(logdir, "quill-mux.log"))
        cl.wait_until("quill-mux to answer again", lambda: len(answered) > before + 200, 30,
                      0.05)
    stop.set()
    for t in threads:
        t.join(15)
    resets = [f for f in failures if "reset" in str(f[1]).lower()]
    expect(results, "quill-mux restarted 3 times on its kept socket under new and kept-alive "
           "connections loses no request, resets none",
           not failures and len(answered) > 600,
           "%d answered, %d failed (%d resets), e.g. %s" % (
               len(answered), len(failures), len(resets), failures[:3]))
    print("    in-place restarts: %d answered, %d failed, %d resets" % (
        len(answered), len(failures), len(resets)))


def expect(results, name, condition, detail=""):
    results.append((name, bool(condition), detail))


def check_programs(started, results):
    by = {s.program: s for s in started}
    for s in started:
        def up():
            if s.proc.poll() is not None:
                raise RuntimeError("%s ended" % s.program)
            status = cl.http_get(s.admin_url + "/readyz")[0]
            if status is not None:
                return status == 200
            # Built without the admin listener: ready when it answers.
            return time.monotonic() - s.started_at > 3 and cl.http_get(s.url + "/")[0] is not None

        try:
            cl.wait_until(s.program + " to be ready", up, 60, 0.2)
            expect(results, s.program + " starts as its unit says", True)
        except (RuntimeError, TimeoutError) as e:
            expect(results, s.program + " starts as its unit says", False, str(e))
    mux = by["quill-mux"]
    client_status = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d",
         '{"content":"from the package","author":"deb"}', mux.url + "/post"],
        capture_output=True, text=True).stdout
    expect(results, "quill-mux on its handed-over socket stores a post", client_status == "200",
           client_status)
    status, body = cl.http_get(by["quill-inject"].url + "/post/0")
    expect(results, "quill-inject answers from its database", status == 404, "%s %s" % (status, body))
    status, body = cl.http_get(by["quill-mvc"].url + "/docs")
    expect(results, "quill-mvc reads conf/app.conf from /etc (docs on)", status == 200, str(status))
    status, body = cl.http_get(by["quill-mvc"].url + "/swagger/")
    expect(results, "quill-mvc serves the installed Swagger UI", status == 200 and
           "swagger" in body.lower(), str(status))
    for program in ("tessel-inject", "tessel-mvc"):
        status, body = cl.http_get(by[program].url + "/")
        expect(results, program + " renders its installed upload page", status == 200 and
               "<form" in body.lower(), str(status))
    status, body = cl.http_get(by["tessel-mvc"].url + "/static/robots.txt")
    expect(results, "tessel-mvc serves its installed static files", status == 200, str(status))


SECRET_ENV_FILES = ("tessel-links.env",)


def check_prefix_install(build, results):
    """cmake --install into a prefix: every path a unit names is there."""
    prefix = tempfile.mkdtemp(prefix="qt-install-")
    try:
        run(["cmake", "--install", build, "--prefix", prefix])
        missing = []
        for program in PROGRAMS:
            unit = read_unit(os.path.join(prefix, "lib/systemd/system", program + ".service"))
            paths = [unit["ExecStart"][0].split()[0], unit["WorkingDirectory"][0]]
            # Secrets (deploy/secrets/make-secrets.sh) are the operator's to copy,
            # not the package's.
            paths += [e.lstrip("-") for e in unit.get("EnvironmentFile", [])
                      if os.path.basename(e) not in SECRET_ENV_FILES]
            if program.endswith("-mvc"):
                paths.append(os.path.join(unit["WorkingDirectory"][0], "conf", "app.conf"))
            if program.startswith("tessel-"):
                paths.append(os.path.join(unit["WorkingDirectory"][0], "tiles"))
            missing += [p for p in paths if not p.startswith(prefix) or not os.path.exists(p)]
        expect(results, "cmake --install --prefix: the units name the prefix's files", not missing,
               "missing or outside the prefix: %s" % missing)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--dsn", required=True)
    parser.add_argument("--restart-in-place", action="store_true",
                        help="also restart quill-mux on its kept socket under load: no "
                        "connection may be refused or lost")
    args = parser.parse_args()
    results = []
    if os.geteuid() != 0:
        print("SKIP package test: needs root")
        print("package: 0 passed, 0 failed")
        return 0
    build = os.path.abspath(args.build_dir)
    logdir = os.path.join(build, "package-test")
    os.makedirs(logdir, exist_ok=True)
    started = []
    installed = False
    try:
        for old in glob.glob(os.path.join(build, "quill-tessel_*.deb")):
            os.remove(old)
        check_prefix_install(build, results)
        run(["cpack", "-G", "DEB"], cwd=build)
        deb = glob.glob(os.path.join(build, "quill-tessel_*.deb"))[0]
        run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", deb],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        installed = True
        expect(results, "the package installs", True)
        expect(results, "the package made tiles", len(os.listdir("/var/lib/quill-tessel/tiles")) > 0)
        verify = subprocess.run(["systemd-analyze", "verify"] +
                                [os.path.join(UNIT_DIR, p + ".service") for p in PROGRAMS] +
                                [os.path.join(UNIT_DIR, "quill-mux.socket")],
                                capture_output=True, text=True,
                                env=dict(os.environ, SYSTEMD_LOG_LEVEL="err"))
        expect(results, "systemd-analyze verify accepts the units", verify.returncode == 0 and
               not verify.stderr.strip(), verify.stderr.strip())
        started = [start_as_unit(p, args.dsn, logdir) for p in PROGRAMS]
        check_programs(started, results)
        if args.restart_in_place:
            restart_in_place(started[0], results, logdir)
    except Exception as e:  # the step that failed is the result
        expect(results, "installing and starting the package", False, str(e))
    finally:
        for s in started:
            if s.proc.poll() is None:
                os.killpg(s.proc.pid, signal.SIGKILL)
            s.proc.wait()
            if s.listener:
                s.listener.close()
        if installed:
            try:
                run(["dpkg", "--purge", "quill-tessel"])
                expect(results, "the package purges cleanly", not os.path.exists("/usr/bin/quill-mux")
                       and not os.path.exists(ETC))
            except RuntimeError as e:
                expect(results, "the package purges cleanly", False, str(e))
    passed = sum(1 for r in results if r[1])
    for name, ok, detail in results:
        print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok
                           else ""))
    if passed != len(results):
        print("logs: " + logdir)
    print("package: %d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
