"""The deploy/ topology on separate network hosts on this machine: each host a
network namespace with its own address on one bridge, so that links between
hosts can be cut (nftables, one way or both) and delayed (VDE's hub and
wirefilter; this kernel has no netem). Used by scripts/cluster --hosts and
the partition tests.

  lb1   HAProxy, etcd member     app1..app3  the programs
  db1   Patroni + PostgreSQL,    db2         the same
        etcd member              out         a host outside the cluster

The bridge sits in a namespace of its own; a veth pair joins it to the
machine's own namespace (address .1), from where the URLs are reachable.
Configuration comes from deploy/ (etcd/etcd.default, patroni/db*.yml,
haproxy/haproxy.cfg, env/*.env) with only addresses, directories and the
test-sized shared_buffers changed; certificates and passwords are made at
each start by deploy/secrets/make-secrets.sh. Every process is started by
this module and stopped by its id; the namespaces (and with them the bridge,
the rules and the taps) are removed at stop.
"""

import base64
import http.client
import json
import os
import random
import shutil
import signal
import ssl
import subprocess
import sys
import time

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster as cl  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(ROOT, "deploy")
DEPLOY_PREFIX = "10.0.0."  # the addresses deploy/'s files name
# Last octet of each host, as in deploy/README.md.
HOSTS = {"lb1": 10, "app1": 21, "app2": 22, "app3": 23, "db1": 31, "db2": 32, "out": 40}
DB_HOSTS = ("db1", "db2")
ETCD_HOSTS = ("db1", "db2", "lb1")
APP_HOSTS = ("app1", "app2", "app3")
POST_PORTS = {"quill-mux": (8000, 9180), "quill-inject": (3000, 9181),
              "quill-mvc": (8080, 9182), "tessel-inject": (3001, 9183), "tessel-mvc": (8081, 9184)}
MOSAIC_HOSTS = ("app1", "app2")
TLS_OFFSET = 10000  # HAProxy's HTTPS port of a program: its usual port plus this
OUTSIDER = "out"
PG_PORT, REST_PORT, ETCD_CLIENT_PORT = 5432, 8008, 2379


def run(argv, check=True, **kwargs):
    out = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if check and out.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), (out.stderr or out.stdout).strip()))
    return out


def free_subnet():
    """A 10.213.N.0/24 that no route of this machine's namespace covers."""
    used = run(["ip", "-4", "route", "show", "table", "all"]).stdout
    candidates = list(range(16, 250))
    random.shuffle(candidates)
    for n in candidates:
        prefix = "10.213.%d." % n
        if prefix not in used:
            return prefix
    raise RuntimeError("no free 10.213.N.0/24")


class Network:
    """Namespaces qt<tag>-<host> on a bridge in qt<tag>-net."""

    def __init__(self, tag, prefix):
        self.tag, self.prefix = tag, prefix
        self.bridge_ns = "qt%s-net" % tag
        self.root_link = "qt%s" % tag
        self.hosts = {}  # host -> address
        self.delayed = []
        self.vde_dir = None

    def ns(self, host):
        return "qt%s-%s" % (self.tag, host)

    def address(self, host):
        return self.hosts[host]

    def create(self, hosts):
        run(["ip", "netns", "add", self.bridge_ns])
        self.nexec(self.bridge_ns, "ip", "link", "set", "lo", "up")
        self.nexec(self.bridge_ns, "ip", "link", "add", "br0", "type", "bridge")
        self.nexec(self.bridge_ns, "ip", "link", "set", "br0", "up")
        run(["ip", "link", "add", self.root_link, "type", "veth", "peer", "name", "root",
             "netns", self.bridge_ns])
        run(["ip", "addr", "add", self.prefix + "1/24", "dev", self.root_link])
        run(["ip", "link", "set", self.root_link, "up"])
        self.nexec(self.bridge_ns, "ip", "link", "set", "root", "master", "br0", "up")
        for host, octet in hosts.items():
            self.add_host(host, self.prefix + str(octet))

    def add_host(self, host, address):
        ns = self.ns(host)
        run(["ip", "netns", "add", ns])
        self.hosts[host] = address
        self.nexec(ns, "ip", "link", "set", "lo", "up")
        run(["ip", "-n", self.bridge_ns, "link", "add", "h-" + host, "type", "veth", "peer",
             "name", "eth0", "netns", ns])
        self.nexec(self.bridge_ns, "ip", "link", "set", "h-" + host, "master", "br0", "up")
        self.nexec(ns, "ip", "addr", "add", address + "/24", "dev", "eth0")
        self.nexec(ns, "ip", "link", "set", "eth0", "up")

    @staticmethod
    def nexec(ns, *argv, check=True):
        return run(["ip", "netns", "exec", ns] + list(argv), check=check)

    def prefix_argv(self, host, as_postgres=False):
        argv = ["ip", "netns", "exec", self.ns(host)]
        if as_postgres and cl.running_as_root():
            argv += ["setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups"]
        return argv

    # ----- faults

    def cut(self, host, peers, inbound=True, outbound=True):
        """Drops, on host, packets from (inbound) and to (outbound) the peers'
        addresses. Replaces any cut already on host."""
        addrs = "{ %s }" % ", ".join(self.address(p) for p in peers)
        rules = {"input": ["ip saddr %s drop" % addrs] if inbound else [],
                 "output": ["ip daddr %s drop" % addrs] if outbound else []}
        self.apply_rules(host, rules)

    def cut_etcd_member(self, host, peers):
        """Cuts the etcd member on host from the peers (clients and the
        other members) while the host's other traffic, its Patroni's calls to
        the other members included, goes on."""
        addrs = "{ %s }" % ", ".join(self.address(p) for p in peers)
        self.apply_rules(host, {
            "input": ["ip saddr %s tcp dport { 2379, 2380 } drop" % addrs,
                      "ip saddr %s tcp sport 2380 drop" % addrs],
            "output": ["ip daddr %s tcp sport { 2379, 2380 } drop" % addrs,
                       "ip daddr %s tcp dport 2380 drop" % addrs]})

    def apply_rules(self, host, rules):
        """One nftables table of drop rules per host, replaced as a whole."""
        lines = ["table inet qtcut {"]
        for hook, chain in rules.items():
            lines += ["  chain %s {" % hook,
                      "    type filter hook %s priority 0; policy accept;" % hook]
            lines += ["    " + rule for rule in chain]
            lines.append("  }")
        lines.append("}")
        self.heal(host)
        run(["ip", "netns", "exec", self.ns(host), "nft", "-f", "-"], input="\n".join(lines) + "\n")

    def heal(self, host=None):
        for h in [host] if host else list(self.hosts):
            self.nexec(self.ns(h), "nft", "delete", "table", "inet", "qtcut", check=False)

    def delay(self, workdir, millis, jitter):
        """Delays every host's link, both ways, by millis +- jitter: the
        host's veth end moves to a bridge of its own with tap A, which a VDE
        hub serves; wirefilter passes frames between that hub and tap B on
        the network's bridge."""
        self.vde_dir = os.path.join(workdir, "vde")
        os.makedirs(self.vde_dir, exist_ok=True)
        for i, host in enumerate(self.hosts):
            a, b, br, sock = "ta%d" % i, "tb%d" % i, "bd%d" % i, os.path.join(self.vde_dir,
                                                                               host)
            n = self.bridge_ns
            self.nexec(n, "ip", "link", "add", br, "type", "bridge")
            self.nexec(n, "ip", "link", "set", br, "up")
            for tap, master in ((a, br), (b, "br0")):
                self.nexec(n, "ip", "tuntap", "add", "mode", "tap", "name", tap)
                self.nexec(n, "ip", "link", "set", tap, "master", master, "up")
            self.nexec(n, "ip", "link", "set", "h-" + host, "master", br)
            logf = os.path.join(self.vde_dir, host + ".log")
            subprocess.run("ip netns exec %s vde_switch --daemon --hub --tap %s --sock %s "
                           "</dev/null >>%s 2>&1" % (n, a, sock, logf), shell=True, check=True)
            cl.wait_until("vde_switch's socket", lambda: os.path.exists(
                os.path.join(sock, "ctl")), 10, 0.05)
            subprocess.run("ip netns exec %s setsid -f sh -c 'sleep infinity | wirefilter -v "
                           "%s:tap://%s -d %d+%d' </dev/null >>%s 2>&1" % (
                               n, sock, b, millis, jitter, logf), shell=True, check=True)
            self.delayed.append((host, a, b, br))

    def undelay(self):
        """Back to direct links: the hubs and wirefilters (the only processes
        in the bridge's namespace) stopped, the taps and bridges removed."""
        for host, a, b, br in self.delayed:
            self.nexec(self.bridge_ns, "ip", "link", "set", "h-" + host, "master", "br0",
                       check=False)
        kill_namespace_processes(self.bridge_ns)
        for host, a, b, br in self.delayed:
            for link in (a, b, br):
                self.nexec(self.bridge_ns, "ip", "link", "del", link, check=False)
        self.delayed = []

    def round_trip_ms(self, src, dst, port, count=20):
        """The median time a TCP connection from one host to a port on
        another takes to open: one round trip."""
        code = ("import socket, statistics, time\n"
                "times = []\n"
                "for _ in range(%d):\n"
                "    t = time.perf_counter()\n"
                "    socket.create_connection((%r, %d), timeout=5).close()\n"
                "    times.append(time.perf_counter() - t)\n"
                "print(statistics.median(times) * 1000)\n" % (count, self.address(dst), port))
        out = self.nexec(self.ns(src), sys.executable, "-c", code, check=False).stdout
        try:
            return float(out)
        except ValueError:
            return float("nan")

    def destroy(self):
        namespaces = [self.ns(h) for h in self.hosts] + [self.bridge_ns]
        for ns in namespaces:
            kill_namespace_processes(ns)
        for ns in namespaces:
            run(["ip", "netns", "del", ns], check=False)
        run(["ip", "link", "del", self.root_link], check=False)


def kill_namespace_processes(ns):
    """Kills what runs in one of the namespaces this module made (only its
    own processes live there), and waits for them to go."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(int(pid), sig)
            except (OSError, ValueError):
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and run(["ip", "netns", "pids", ns],
                                                  check=False).stdout.split():
            time.sleep(0.1)


def sweep(tag):
    """Removes the namespaces qt<tag>-* and the link qt<tag> that a run with
    this tag made and could not remove (it was killed), and their processes."""
    names = [line.split()[0] for line in run(["ip", "netns", "list"]).stdout.splitlines()
             if line.strip()]
    mine = [n for n in names if n.startswith("qt%s-" % tag)]
    for ns in mine:
        kill_namespace_processes(ns)
    for ns in mine:
        run(["ip", "netns", "del", ns], check=False)
    run(["ip", "link", "del", "qt" + tag], check=False)
    return mine


# ----- TLS and secrets


def tls_context(ca_file, cert=None):
    ctx = ssl.create_default_context(cafile=ca_file)
    ctx.check_hostname = False
    if cert:
        ctx.load_cert_chain(*cert)
    return ctx


def https_request(host, port, method, path, ctx, headers=None, body=None, timeout=2.0):
    """(status, body) of an HTTPS request, or (None, error) with no answer."""
    try:
        conn = http.client.HTTPSConnection(host, port, timeout=timeout, context=ctx)
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read().decode("utf-8", "replace")
        conn.close()
        return resp.status, data
    except (OSError, http.client.HTTPException) as e:
        return None, "%s: %s" % (type(e).__name__, e)


def read_env_file(path):
    """KEY=VALUE lines of a systemd environment file or /etc/default file."""
    with open(path) as f:
        return read_env_file_text(f.read())


# ----- the topology


class DbNode:
    """Patroni and its PostgreSQL on a db host, from deploy/patroni/<host>.yml."""

    def __init__(self, cluster, host):
        self.cluster, self.name, self.host = cluster, host, host
        self.address = cluster.net.address(host)
        self.pg_port, self.rest_port = PG_PORT, REST_PORT
        self.dir = os.path.join(cluster.workdir, host)
        self.data_dir = os.path.join(self.dir, "data")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        cl.chown_to_db_owner(self.dir)
        self.config = os.path.join(self.dir, "patroni.yml")
        with open(self.config, "w") as f:
            yaml.safe_dump(self.settings(), f, sort_keys=False)
        cl.chown_to_db_owner(self.config)
        env = dict(os.environ, **cluster.patroni_env)
        self.process = cl.Process(host, cluster.net.prefix_argv(host, as_postgres=True) + [
            "patroni", self.config], os.path.join(self.dir, "patroni.log"), env=env)

    def settings(self):
        c = self.cluster
        with open(os.path.join(DEPLOY, "patroni", self.host + ".yml")) as f:
            s = yaml.safe_load(c.readdress(f.read()))
        tls = c.tls_dir
        for section, keys in (("restapi", ("certfile", "keyfile", "cafile")),
                              ("ctl", ("cacert", "certfile", "keyfile")),
                              ("etcd", ("cacert", "cert", "key"))):
            for key in keys:
                s[section][key] = s[section][key].replace("/etc/quill-tessel/tls", tls)
        dcs = s["bootstrap"]["dcs"]
        dcs.update({k: int(v) for k, v in c.timings.items()})
        # A test-sized buffer pool: two nodes share this machine with others.
        dcs["postgresql"]["parameters"]["shared_buffers"] = "128MB"
        pg = s["postgresql"]
        pg["data_dir"] = self.data_dir
        pg["pgpass"] = os.path.join(self.dir, "pgpass")
        pg["parameters"]["unix_socket_directories"] = self.dir
        return s

    def start(self):
        self.process.start()
        return self

    def patroni_state(self):
        status, body = https_request(self.address, REST_PORT, "GET", "/patroni",
                                     self.cluster.ca_context, timeout=1.0)
        try:
            return json.loads(body) if status == 200 else {}
        except ValueError:
            return {}

    def postmaster_pid(self):
        try:
            with open(os.path.join(self.data_dir, "postmaster.pid")) as f:
                pid = int(f.readline())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            return None

    def kill(self):
        """The machine lost: Patroni and PostgreSQL killed together."""
        pid = self.postmaster_pid()
        self.process.send_signal(signal.SIGKILL)
        if pid:
            os.kill(pid, signal.SIGKILL)
        self.process.stop(signal.SIGKILL)

    def stop(self, grace=20.0):
        self.process.stop(signal.SIGTERM, grace)
        if self.postmaster_pid() is not None:
            subprocess.run(self.cluster.net.prefix_argv(self.host, as_postgres=True) + [
                os.path.join(cl.PG_BIN, "pg_ctl"), "-D", self.data_dir, "-m", "immediate", "-w",
                "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class AppInstance:
    """One program on an app host, on the ports deploy/ gives it."""

    def __init__(self, cluster, program, host):
        self.cluster, self.program, self.host = cluster, program, host
        self.name = "%s-%s" % (program, host)
        self.address = cluster.net.address(host)
        self.port, self.admin_port = POST_PORTS[program]
        self.dir = os.path.join(cluster.workdir, self.name)
        os.makedirs(self.dir, exist_ok=True)
        cl.Cluster.layout_workdir(cluster, program, self.dir, self.port)
        conf = os.path.join(self.dir, "conf", "app.conf")
        if os.path.isfile(conf):
            with open(conf) as f:
                text = f.read().replace("HttpAddr = " + cl.HOST, "HttpAddr = " + self.address)
            with open(conf, "w") as f:
                f.write(text)
        env = dict(os.environ)
        env.update(read_env_file(os.path.join(DEPLOY, "env", program + ".env")))
        env.update({"ADMIN_BIND": "%s:%d" % (self.address, self.admin_port), "HOST": self.address,
                    "QUILL_EVENT_LOOPS": "2", "QUILL_DB_POOL_SIZE": "16"})
        if cl.PROGRAMS[program]["db"]:
            env["QUILL_DSN"] = cluster.dsn
        else:
            env.update(read_env_file(os.path.join(cluster.tls_dir, "tessel-links.env")))
        argv = [os.path.join(cluster.bindir, program)]
        if program == "quill-mux":
            argv += ["-bind", "%s:%d" % (self.address, self.port)]
        self.process = cl.Process(self.name, cluster.net.prefix_argv(host) + argv,
                                  os.path.join(self.dir, "out.log"), cwd=self.dir, env=env)
        self.url = "http://%s:%d" % (self.address, self.port)
        self.admin_url = "http://%s:%d" % (self.address, self.admin_port)

    def start(self):
        self.process.start()
        return self

    def wait_ready(self, timeout=60):
        def ready():
            if not self.process.alive():
                raise RuntimeError("%s ended at start-up:\n%s" % (self.name, self.process.tail()))
            return cl.http_get(self.admin_url + "/readyz", timeout=1.0)[0] == 200
        cl.wait_until(self.name + " /readyz", ready, timeout, 0.2)


class HostCluster:
    """The topology on its hosts. programs: which programs run on the app
    hosts (the mosaic ones on app1 and app2 only, as deploy/ has it)."""

    def __init__(self, bindir, workdir, programs, timings=None, tag=None, tile_count=200):
        self.root, self.bindir = ROOT, os.path.abspath(bindir)
        self.workdir = os.path.abspath(workdir)
        self.programs = programs
        self.timings = timings or {}
        self.tile_count = tile_count
        self.tag = tag or "%04x" % random.randrange(0x10000)
        self.net = Network(self.tag, free_subnet())
        self.etcd = []
        self.nodes = []
        self.instances = {}
        self.haproxy = None
        self.counts = {p: 1 for p in programs}  # what Cluster.make_tiles asks
        self.tiles = os.path.join(self.workdir, "tiles")
        self.dsn = ""
        os.makedirs(self.workdir, exist_ok=True)
        os.chmod(self.workdir, 0o755)
        self.tls_dir = os.path.join(self.workdir, "tls")

    def readdress(self, text):
        return text.replace(DEPLOY_PREFIX, self.net.prefix)

    # ----- start and stop

    def start(self):
        try:
            self.net.create(HOSTS)
            self.make_secrets()
            self.start_etcd()
            self.start_database()
            self.start_haproxy()
            self.start_programs()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.haproxy:
            self.haproxy.stop()
        for inst in self.all_instances():
            inst.process.stop(signal.SIGKILL, 5)
        for node in self.nodes:
            node.stop()
        for p in self.etcd:
            p.stop(signal.SIGTERM, 10)
        self.net.destroy()

    def make_secrets(self):
        # The host outside the cluster gets no certificate of its authority.
        pairs = ["%s=%s" % (h, a) for h, a in self.net.hosts.items() if h != OUTSIDER]
        run([os.path.join(DEPLOY, "secrets", "make-secrets.sh"), self.tls_dir] + pairs)
        # The database hosts' keys are read by Patroni, which runs as postgres.
        if cl.running_as_root():
            os.chmod(self.tls_dir, 0o755)
            for host in DB_HOSTS:
                shutil.chown(os.path.join(self.tls_dir, host + ".key"), "postgres", "postgres")
        secrets = read_env_file(os.path.join(self.tls_dir, "secrets.env"))
        self.patroni_env = {k: v for k, v in secrets.items() if k.startswith("PATRONI_")}
        self.db_password = secrets["QUILL_DB_PASSWORD"]
        self.rest_auth = (secrets["PATRONI_RESTAPI_USERNAME"], secrets["PATRONI_RESTAPI_PASSWORD"])
        self.ca_file = os.path.join(self.tls_dir, "ca.crt")
        self.ca_context = tls_context(self.ca_file)

    def client_cert(self, host):
        return tuple(os.path.join(self.tls_dir, host + ext) for ext in (".crt", ".key"))

    def start_etcd(self):
        with open(os.path.join(DEPLOY, "etcd", "etcd.default")) as f:
            base = read_env_file_text(self.readdress(f.read()))
        db1 = self.net.address("db1")
        for host in ETCD_HOSTS:
            env = {}
            for key, value in base.items():
                if key.endswith("_URLS") and key != "ETCD_INITIAL_CLUSTER":
                    value = value.replace(db1, self.net.address(host))
                value = value.replace("/etc/quill-tessel/tls/db1.", "/etc/quill-tessel/tls/%s." %
                                      host)
                env[key] = value.replace("/etc/quill-tessel/tls", self.tls_dir)
            env["ETCD_NAME"] = host
            env["ETCD_DATA_DIR"] = os.path.join(self.workdir, "etcd-" + host)
            log_path = os.path.join(self.workdir, "etcd-%s.log" % host)
            self.etcd.append(cl.Process("etcd-" + host, self.net.prefix_argv(host) + ["etcd"],
                                        log_path, env=dict(os.environ, **env)).start())
        cl.wait_until("etcd's three members to be healthy", self.etcd_healthy, 60, 0.3)

    def etcd_healthy(self):
        ctx = tls_context(self.ca_file, self.client_cert("lb1"))
        return all(https_request(self.net.address(h), ETCD_CLIENT_PORT, "GET", "/health", ctx)[0]
                   == 200 for h in ETCD_HOSTS)

    def start_database(self):
        self.nodes = [DbNode(self, h) for h in DB_HOSTS]
        self.nodes[0].start()
        cl.wait_until("db1 to lead", lambda: self.nodes[0].patroni_state().get("role") in (
            "master", "primary"), 120, 0.3)
        self.create_database(self.nodes[0])
        self.nodes[1].start()
        self.wait_replicated(120)
        common = "user=%s dbname=%s password=%s connect_timeout=2" % (
            cl.DB_USER, cl.DB_NAME, self.db_password)
        self.dsn = "host=%s port=%d,%d %s target_session_attrs=read-write" % (
            ",".join(n.address for n in self.nodes), PG_PORT, PG_PORT, common)

    def create_database(self, node):
        """The application's login with its generated password, its
        database and table, made through the primary's local socket as
        PostgreSQL's superuser (peer authentication, as deploy/README.md's
        createuser and createdb steps)."""
        sql = ("create role %s login password '%s';\ncreate database %s owner %s;\n" % (
            cl.DB_USER, self.db_password, cl.DB_NAME, cl.DB_USER))
        argv = self.net.prefix_argv(node.host, as_postgres=True) + [
            os.path.join(cl.PG_BIN, "psql"), "-h", node.dir, "-p", str(PG_PORT), "-U", "postgres",
            "-d", "postgres", "-qAtX", "-v", "ON_ERROR_STOP=1", "-f", "-"]
        cl.wait_until("PostgreSQL on db1", lambda: subprocess.run(
            argv, input="select 1", capture_output=True, text=True).returncode == 0, 60, 0.3)
        run(argv, input=sql)
        with open(os.path.join(ROOT, "scripts", "schema.sql")) as f:
            self.psql(node, f.read())

    def wait_replicated(self, timeout):
        cl.wait_until("a synchronous standby", self.has_sync_standby, timeout, 0.3)

    def leader_name(self):
        """The holder of Patroni's leader key, by a linearizable read from a
        member of etcd's majority (a host cut off from it may still believe
        it leads), or None."""
        ctx = tls_context(self.ca_file, self.client_cert("lb1"))
        for host in ETCD_HOSTS:
            status, body = https_request(self.net.address(host), ETCD_CLIENT_PORT, "GET",
                                         "/v2/keys/quill-tessel/quill/leader?quorum=true", ctx)
            if status == 404:
                return None
            if status == 200:
                try:
                    return json.loads(body)["node"]["value"]
                except (ValueError, KeyError):
                    continue
        return None

    def members(self):
        """The cluster as the leader's Patroni sees it."""
        leader = self.leader_name()
        for node in self.nodes:
            if node.name != leader:
                continue
            status, body = https_request(node.address, REST_PORT, "GET", "/cluster",
                                         self.ca_context, timeout=1.0)
            if status == 200:
                try:
                    return json.loads(body).get("members", [])
                except ValueError:
                    pass
        return []

    def has_sync_standby(self):
        roles = {m.get("role") for m in self.members() if m.get("state") in ("running",
                                                                               "streaming")}
        return "leader" in roles and "sync_standby" in roles

    def primary(self):
        """The node that holds the leader key and runs as the primary."""
        leader = self.leader_name()
        for node in self.nodes:
            if node.name == leader and node.patroni_state().get("role") in ("master", "primary"):
                return node
        return None

    def node(self, host):
        return next(n for n in self.nodes if n.host == host)

    def make_primary(self, host, timeout=90):
        """A switchover to host's node through Patroni's REST API, unless it
        is the primary already; returns once it leads with a synchronous
        standby."""
        self.wait_replicated(timeout)
        current = self.primary()
        if current is not None and current.host == host:
            return
        auth = base64.b64encode(("%s:%s" % self.rest_auth).encode()).decode()
        body = json.dumps({"leader": current.name if current else "", "candidate": host})
        status, text = https_request(self.node(host).address, REST_PORT, "POST", "/switchover",
                                     self.ca_context, headers={
                                         "Authorization": "Basic " + auth,
                                         "Content-Type": "application/json"}, body=body,
                                     timeout=30.0)
        if status != 200:
            raise RuntimeError("switchover to %s: %s %s" % (host, status, text))
        cl.wait_until("%s to lead" % host, lambda: getattr(self.primary(), "host", None) == host,
                      timeout, 0.3)
        self.wait_replicated(timeout)

    def psql(self, node, sql, dbname=cl.DB_NAME):
        argv = [os.path.join(cl.PG_BIN, "psql"), "-h", node.address, "-p", str(PG_PORT), "-U",
                cl.DB_USER, "-d", dbname, "-qAtX", "-v", "ON_ERROR_STOP=1", "-f", "-"]
        out = subprocess.run(argv, input=sql, capture_output=True, text=True, env=dict(
            os.environ, PGCONNECT_TIMEOUT="3", PGPASSWORD=self.db_password))
        if out.returncode != 0:
            raise RuntimeError("psql: " + out.stderr.strip())
        return out.stdout

    # ----- HAProxy and the programs

    def start_haproxy(self):
        self.haproxy = cl.Haproxy(self.workdir)
        text = self.readdress(open(os.path.join(DEPLOY, "haproxy", "haproxy.cfg")).read())
        keep = []
        for line in text.splitlines():
            word = line.strip().split(" ")[0]
            # No chroot, account change, daemon or syslog for a process of the test.
            if word in ("chroot", "user", "group", "daemon") or line.strip().startswith(
                    "log /dev/log"):
                continue
            line = line.replace("/run/haproxy/admin.sock", self.haproxy.socket)
            # Within the descriptors a process here may have.
            line = line.replace("maxconn 20000", "maxconn 4000")
            line = line.replace("/etc/quill-tessel/tls", self.tls_dir)
            keep.append(line)
        self.haproxy.write_config("\n".join(keep) + "\n")
        self.haproxy.process = cl.Process("haproxy", self.net.prefix_argv("lb1") + [
            "haproxy", "-W", "-db", "-f", self.haproxy.config], os.path.join(
                self.haproxy.dir, "haproxy.log")).start()
        cl.wait_until("haproxy's runtime socket", lambda: os.path.exists(self.haproxy.socket), 15)

    def start_programs(self):
        if any(not cl.PROGRAMS[p]["db"] for p in self.programs):
            cl.Cluster.make_tiles(self)
        for program in self.programs:
            hosts = APP_HOSTS if cl.PROGRAMS[program]["db"] else MOSAIC_HOSTS
            self.instances[program] = [AppInstance(self, program, h) for h in hosts]
        for inst in self.all_instances():
            inst.start()
        for inst in self.all_instances():
            inst.wait_ready()
        for program in self.programs:
            self.wait_backend_up(program)

    def all_instances(self):
        return [i for group in self.instances.values() for i in group]

    def frontend_url(self, program):
        """HAProxy's HTTPS edge for a program (deploy/haproxy/haproxy.cfg):
        its usual port plus 10000, certificate from the cluster's authority."""
        return "https://%s:%d" % (self.net.address("lb1"), POST_PORTS[program][0] + TLS_OFFSET)

    def plain_url(self, program):
        """Plain HTTP on the program's usual port, which redirects to HTTPS."""
        return "http://%s:%d" % (self.net.address("lb1"), POST_PORTS[program][0])

    def backend_states(self, program):
        return {name: row["status"] for name, row in self.haproxy.server_stats(program).items()}

    def wait_backend_up(self, program, timeout=30):
        names = [h for h in (APP_HOSTS if cl.PROGRAMS[program]["db"] else MOSAIC_HOSTS)]
        names = ["app%s" % h[-1] for h in names]
        cl.wait_until("HAProxy to see %s up" % program, lambda: all(
            self.backend_states(program).get(n) == "UP" for n in names), timeout, 0.2)


def read_env_file_text(text):
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, value = line.split("=", 1)
            env[key] = value
    return env


def serve(argv):
    """scripts/cluster --hosts: starts the topology on its hosts, prints the
    URLs, runs until Ctrl-C, then removes everything."""
    import argparse
    parser = argparse.ArgumentParser(prog="scripts/cluster --hosts")
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--tiles", type=int, default=2000)
    args = parser.parse_args(argv)
    shutil.rmtree(args.workdir, ignore_errors=True)
    cluster = HostCluster(args.bindir, args.workdir, list(cl.PROGRAMS), tile_count=args.tiles)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    cl.log("starting the topology on network hosts %s0/24 in %s" % (cluster.net.prefix,
                                                                   args.workdir))
    try:
        cluster.start()
        print_urls(cluster)
        cl.log("running; press Ctrl-C to stop and remove the hosts")
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        # A second Ctrl-C must not cut the removal short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        cl.log("stopping")
        cluster.stop()
    return 0


def print_urls(cluster):
    paths = {"quill-mux": "/post/1", "quill-inject": "/post/1", "quill-mvc": "/v1/post/1",
             "tessel-inject": "/", "tessel-mvc": "/"}
    print("Through HAProxy (host lb1; HTTPS with HTTP/2, CA %s; plain HTTP on the usual "
          "port redirects there):" % cluster.ca_file)
    for program in cluster.programs:
        print("  %-14s %s%s" % (program, cluster.frontend_url(program), paths[program]))
    print("Hosts (network namespaces; ip netns exec NAME ...):")
    for host, address in cluster.net.hosts.items():
        print("  %-6s %-15s %s" % (host, address, cluster.net.ns(host)))
    print("Instances (service URL, admin URL with /healthz /readyz /metrics):")
    for inst in cluster.all_instances():
        print("  %-20s %s  %s" % (inst.name, inst.url, inst.admin_url))
    print("Database: Patroni https://<db host>:8008/patroni (CA %s)" % cluster.ca_file)
    print("  %-10s %s" % ("QUILL_DSN", cluster.dsn.replace(cluster.db_password, "...")))
    print("  secrets and certificates in %s (made for this run)" % cluster.tls_dir)
    print("  HAProxy's runtime API %s; its statistics on 127.0.0.1:8404 inside lb1" %
          cluster.haproxy.socket)
    sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--sweep"]:
        print(" ".join(sweep(sys.argv[2])))
        sys.exit(0)
    sys.exit(serve(sys.argv[1:]))
