"""The whole topology on one machine, on loopback addresses: etcd, two
PostgreSQL nodes under Patroni (synchronous replication), HAProxy in front of
several instances of each program, and the HAProxy runtime API to drain and
restore instances. Used by scripts/cluster, the cluster tests and the cluster
benchmark; every process it starts is stopped by its process id.

Settings mirror the files in deploy/ (haproxy/haproxy.cfg, patroni/db*.yml,
etcd/etcd.default), with loopback addresses and free ports instead of the
machines' addresses.
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
DB_USER = "quill"
DB_NAME = "quill"
HOST = "127.0.0.1"

# Each program: its service routes' probe, whether it takes a database, and
# how it is stopped: pellum's shell stops gracefully on SIGINT; the others end
# on SIGTERM, which is why a rolling restart drains them in HAProxy first.
PROGRAMS = {
    "quill-mux": {"db": True, "stop": signal.SIGINT, "probe": "/post/0"},
    "quill-inject": {"db": True, "stop": signal.SIGTERM, "probe": "/post/0"},
    "quill-mvc": {"db": True, "stop": signal.SIGTERM, "probe": "/v1/post/0"},
    "tessel-inject": {"db": False, "stop": signal.SIGTERM, "probe": "/"},
    "tessel-mvc": {"db": False, "stop": signal.SIGTERM, "probe": "/"},
}

# Patroni's default timings; Cluster(timings=...) overrides them.
DEFAULT_TIMINGS = {"ttl": 30, "loop_wait": 10, "retry_timeout": 10}


def log(msg):
    print("==> " + msg, file=sys.stderr, flush=True)


_ports_given = set()


def free_port(host=HOST):
    """A TCP port nothing listens on now, never the same one twice in a run."""
    while True:
        with socket.socket() as s:
            s.bind((host, 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def http_get(url, timeout=2.0):
    """(status, body) of a GET, or (None, error text) when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except (OSError, ValueError) as e:
        return None, str(e)


def wait_until(what, predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    raise TimeoutError("timed out after %.0f s waiting for %s" % (timeout, what))


def running_as_root():
    return os.geteuid() == 0


class Process:
    """One child process in a session of its own, its output in a log file."""

    def __init__(self, name, argv, log_path, cwd=None, env=None, as_db_owner=False):
        self.name, self.argv, self.log_path = name, argv, log_path
        self.cwd, self.env, self.as_db_owner = cwd, env, as_db_owner
        self.proc = None

    def start(self):
        out = open(self.log_path, "ab")
        kwargs = {}
        if self.as_db_owner and running_as_root():
            # PostgreSQL refuses to run as root: Patroni and its servers run
            # as the unprivileged account Debian's server package creates.
            kwargs = {"user": "postgres", "group": "postgres", "extra_groups": []}
        # By default in the directory of its log, which its account can enter:
        # Patroni (as postgres) fails to start PostgreSQL from a directory it
        # cannot enter, such as a checkout in /root.
        cwd = self.cwd or os.path.dirname(os.path.abspath(self.log_path))
        try:
            self.proc = subprocess.Popen(self.argv, cwd=cwd, env=self.env, stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True, **kwargs)
        finally:
            out.close()
        return self

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, grace=10.0):
        """Asks the process to stop, then kills it after the grace period."""
        if self.proc is None:
            return
        if self.alive():
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.wait()

    def tail(self, lines=20):
        try:
            with open(self.log_path, "rb") as f:
                return b"".join(f.readlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""


def chown_to_db_owner(path):
    if running_as_root():
        shutil.chown(path, "postgres", "postgres")


class Etcd:
    def __init__(self, workdir):
        self.client_port, self.peer_port = free_port(), free_port()
        self.dir = os.path.join(workdir, "etcd")
        os.makedirs(self.dir, exist_ok=True)
        peer = "http://%s:%d" % (HOST, self.peer_port)
        self.url = "http://%s:%d" % (HOST, self.client_port)
        self.process = Process("etcd", [
            "etcd", "--name", "etcd1", "--data-dir", os.path.join(self.dir, "data"),
            "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
            "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
            "--initial-cluster", "etcd1=" + peer, "--initial-cluster-state", "new",
            "--initial-cluster-token", "quill-tessel"], os.path.join(self.dir, "etcd.log"))

    def start(self):
        self.process.start()
        wait_until("etcd", lambda: http_get(self.url + "/health")[0] == 200, 30)


class PatroniNode:
    """One PostgreSQL server under Patroni; the YAML follows deploy/patroni-*.yml."""

    def __init__(self, workdir, name, etcd, timings):
        self.name = name
        self.pg_port, self.rest_port = free_port(), free_port()
        self.dir = os.path.join(workdir, name)
        self.data_dir = os.path.join(self.dir, "data")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        chown_to_db_owner(self.dir)
        self.rest_url = "http://%s:%d" % (HOST, self.rest_port)
        self.config = os.path.join(self.dir, "patroni.yml")
        with open(self.config, "w") as f:
            f.write(self.yaml(etcd, timings))
        chown_to_db_owner(self.config)
        self.process = Process(name, ["patroni", self.config], os.path.join(self.dir, "patroni.log"),
                               as_db_owner=True)

    def yaml(self, etcd, t):
        return f"""scope: quill
namespace: /quill-tessel/
name: {self.name}
log:
  level: WARNING
restapi:
  listen: {HOST}:{self.rest_port}
  connect_address: {HOST}:{self.rest_port}
etcd3:
  hosts: {HOST}:{etcd.client_port}
bootstrap:
  dcs:
    ttl: {t['ttl']}
    loop_wait: {t['loop_wait']}
    retry_timeout: {t['retry_timeout']}
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 300
        shared_buffers: 128MB
        wal_level: replica
        hot_standby: 'on'
        wal_log_hints: 'on'
        max_wal_senders: 10
        max_replication_slots: 10
  initdb:
  - encoding: UTF8
  - locale: C.UTF-8
  pg_hba:
  - local all all trust
  - host all all 127.0.0.1/32 trust
  - host replication replicator 127.0.0.1/32 trust
postgresql:
  listen: {HOST}:{self.pg_port}
  connect_address: {HOST}:{self.pg_port}
  data_dir: {self.data_dir}
  bin_dir: {PG_BIN}
  basebackup:
  - checkpoint: fast
  pgpass: {self.dir}/pgpass
  authentication:
    superuser:
      username: {DB_USER}
      password: quill
    replication:
      username: replicator
      password: replicator
  parameters:
    unix_socket_directories: '{self.dir}'
tags:
  nofailover: false
  noloadbalance: false
  clonefrom: false
  nosync: false
"""

    def start(self):
        self.process.start()

    def patroni_state(self):
        status, body = http_get(self.rest_url + "/patroni", timeout=1.0)
        if status is None:
            return {}
        try:
            return json.loads(body)
        except ValueError:
            return {}

    def postmaster_pid(self):
        try:
            with open(os.path.join(self.data_dir, "postmaster.pid")) as f:
                pid = int(f.readline())
        except (OSError, ValueError):
            return None
        try:
            os.kill(pid, 0)
        except OSError:
            return None
        return pid

    def stop(self, grace=30.0):
        # Patroni stops its PostgreSQL on SIGTERM; a server left behind by a
        # killed Patroni is stopped at once by pg_ctl (by its pid file).
        self.process.stop(signal.SIGTERM, grace)
        if self.postmaster_pid() is not None:
            argv = [os.path.join(PG_BIN, "pg_ctl"), "-D", self.data_dir, "-m", "immediate",
                    "-w", "stop"]
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           **db_owner_kwargs())


def db_owner_kwargs():
    if running_as_root():
        return {"user": "postgres", "group": "postgres", "extra_groups": []}
    return {}


class Instance:
    """One running copy of a program, on its own port and admin port."""

    def __init__(self, cluster, program, index):
        self.program, self.index = program, index
        self.admin = None  # whether it serves ADMIN_BIND; known once it started
        self.name = "%s-%d" % (program, index)
        self.port, self.admin_port = free_port(), free_port()
        self.dir = os.path.join(cluster.workdir, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.cwd = cluster.layout_workdir(program, self.dir, self.port)
        env = dict(os.environ)
        env.update({"ADMIN_BIND": "%s:%d" % (HOST, self.admin_port), "HOST": HOST,
                    "PORT": str(self.port), "VARNEL_ENV": "production",
                    "CAIRN_RUNMODE": "dev", "QUILL_EVENT_LOOPS": "2", "QUILL_DB_POOL_SIZE": "16"})
        if PROGRAMS[program]["db"]:
            env["QUILL_DSN"] = cluster.dsn
        else:
            env["TESSEL_LINK_KEY"] = cluster.link_key
        env.update(cluster.extra_env.get(program, {}))
        argv = [os.path.join(cluster.bindir, program)]
        if program == "quill-mux":
            argv += ["-bind", "%s:%d" % (HOST, self.port)]
        self.process = Process(self.name, argv, os.path.join(self.dir, "out.log"), cwd=self.cwd,
                               env=env)
        self.url = "http://%s:%d" % (HOST, self.port)
        self.admin_url = "http://%s:%d" % (HOST, self.admin_port)

    def start(self):
        self.process.start()
        self.started_at = time.monotonic()
        return self

    def serves(self):
        status = http_get(self.url + PROGRAMS[self.program]["probe"], timeout=1.0)[0]
        return status is not None and status < 500

    def ready(self):
        if self.admin is False:
            return self.serves()
        return http_get(self.admin_url + "/readyz", timeout=1.0)[0] == 200

    def wait_ready(self, timeout=60):
        """Waits for /readyz to answer 200. A program built without the admin
        listener (nothing on its admin port while its routes answer for 3 s)
        is ready when its routes answer."""
        def check():
            if not self.process.alive():
                raise RuntimeError("%s ended at start-up:\n%s" % (self.name, self.process.tail()))
            status = http_get(self.admin_url + "/readyz", timeout=1.0)[0]
            if status is not None:
                self.admin = True
                return status == 200
            if self.admin is None and self.serves() and time.monotonic() - self.started_at > 3:
                self.admin = False
            return self.admin is False and self.serves()

        wait_until(self.name + " /readyz", check, timeout)

    def stop_gracefully(self, grace=15.0):
        self.process.stop(PROGRAMS[self.program]["stop"], grace)


class Haproxy:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "haproxy")
        os.makedirs(self.dir, exist_ok=True)
        self.config = os.path.join(self.dir, "haproxy.cfg")
        self.socket = os.path.join(self.dir, "admin.sock")
        self.stats_port = free_port()
        self.process = None

    def write_config(self, config_text):
        with open(self.config, "w") as f:
            f.write(config_text)
        check = subprocess.run(["haproxy", "-c", "-f", self.config], capture_output=True,
                               text=True)
        if check.returncode != 0:
            raise RuntimeError("haproxy.cfg: " + check.stdout + check.stderr)

    def reload(self, config_text):
        """A new worker with the new configuration; the old one finishes
        the requests it holds."""
        self.write_config(config_text)
        before = self.command("show info")
        self.process.send_signal(signal.SIGUSR2)
        wait_until("haproxy to reload", lambda: self.worker_pid_changed(before), 15, 0.1)

    def worker_pid_changed(self, before):
        try:
            return pid_line(self.command("show info")) != pid_line(before)
        except OSError:
            return False

    def start(self, config_text):
        self.write_config(config_text)
        # -W: master-worker, so the process we hold is the one to stop.
        self.process = Process("haproxy", ["haproxy", "-W", "-db", "-f", self.config],
                               os.path.join(self.dir, "haproxy.log")).start()
        def started():
            if not self.process.alive():
                raise RuntimeError("haproxy ended at start-up:\n" + self.process.tail())
            return os.path.exists(self.socket)

        wait_until("haproxy's runtime socket", started, 15)

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket)
            s.sendall(line.encode() + b"\n")
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        return b"".join(chunks).decode()

    def log_size(self):
        """Where HAProxy's log ends now: log_since() of it gives what follows."""
        try:
            return os.path.getsize(os.path.join(self.dir, "haproxy.log"))
        except OSError:
            return 0

    def log_since(self, offset, frontend=None):
        """HAProxy's log lines written after `offset` (one frontend's, if given)."""
        with open(os.path.join(self.dir, "haproxy.log"), "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
        return [line for line in lines if frontend is None or " %s " % frontend in line]

    def server_stats(self, backend):
        """{server: row} of 'show stat' for one backend."""
        lines = self.command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            fields = dict(zip(header, line.split(",")))
            if fields.get("pxname") == backend and fields.get("svname") not in ("FRONTEND",
                                                                                 "BACKEND"):
                rows[fields["svname"]] = fields
        return rows

    def cpu_seconds(self):
        """User and system CPU of HAProxy's processes (master and worker)."""
        total = 0.0
        tick = os.sysconf("SC_CLK_TCK")
        pids = [self.process.pid] + children_of(self.process.pid)
        for pid in pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / tick
            except OSError:
                pass
        return total

    def stop(self):
        if self.process:
            self.process.stop(signal.SIGUSR1, 10)  # soft stop: finishes the requests it holds


def pid_line(info):
    return [line for line in info.splitlines() if line.startswith("Pid:")]


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class Cluster:
    """The topology. counts: instances per program; db: 'multihost' (libpq's
    list of hosts with target_session_attrs=read-write) or 'haproxy' (HAProxy's
    Patroni-aware listener in front of the primary)."""

    def __init__(self, root, bindir, workdir, counts, timings=None, db="multihost",
                 tile_count=200, extra_env=None, haproxy_threads=4):
        self.root, self.workdir = root, os.path.abspath(workdir)
        self.bindir = os.path.abspath(bindir)
        self.counts = counts
        self.timings = dict(DEFAULT_TIMINGS, **(timings or {}))
        self.db_mode = db
        self.tile_count = tile_count
        self.extra_env = extra_env or {}
        self.haproxy_threads = haproxy_threads
        self.etcd = None
        self.nodes = []
        self.instances = {}
        self.haproxy = None
        self.frontend_ports = {}
        self.pg_proxy_port = free_port()
        self.dsn = ""
        # The secret the mosaic instances share to sign their download links.
        self.link_key = secrets.token_hex(32)
        os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)

    # ----- start and stop

    def start(self):
        try:
            self.start_database()
            self.make_tiles()
            needs_db = any(PROGRAMS[p]["db"] for p in self.counts)
            self.dsn = self.dsn_for(self.db_mode) if needs_db else ""
            for program, count in self.counts.items():
                self.instances[program] = [Instance(self, program, i + 1) for i in range(count)]
            # HAProxy first (the services may reach the database through it),
            # checking /readyz; reloaded with plain route checks for programs
            # that turn out to have no admin listener.
            self.haproxy = Haproxy(self.workdir)
            for program in self.counts:
                self.frontend_ports[program] = free_port()
            self.haproxy.start(self.haproxy_config())
            for inst in self.all_instances():
                inst.start()
            for inst in self.all_instances():
                inst.wait_ready()
            if any(inst.admin is False for inst in self.all_instances()):
                self.haproxy.reload(self.haproxy_config())
            for program in self.counts:
                self.wait_backend_up(program)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.haproxy:
            self.haproxy.stop()
        for inst in self.all_instances():
            inst.stop_gracefully(grace=5)
        for node in self.nodes:
            node.stop()
        if self.etcd:
            self.etcd.process.stop(signal.SIGTERM, 10)

    def has_admin(self, program):
        """Whether every instance serves the admin listener (assumed until
        they have started)."""
        group = self.instances.get(program, [])
        return bool(group) and all(inst.admin is not False for inst in group)

    def all_instances(self):
        return [i for group in self.instances.values() for i in group]

    # ----- the database

    def start_database(self):
        self.etcd = Etcd(self.workdir)
        self.etcd.start()
        self.nodes = [PatroniNode(self.workdir, "pg%d" % (i + 1), self.etcd, self.timings)
                      for i in range(2)]
        # The first node bootstraps the cluster; the second then clones it.
        self.nodes[0].start()
        wait_until("the first PostgreSQL node to lead",
                   lambda: self.nodes[0].patroni_state().get("role") in ("master", "primary"), 90,
                   0.3)
        self.create_database(self.nodes[0])
        self.nodes[1].start()
        self.wait_replicated(120)

    def wait_replicated(self, timeout):
        """Waits for a leader and a synchronous standby that streams from it."""
        wait_until("a synchronous standby", self.has_sync_standby, timeout, 0.3)

    def has_sync_standby(self):
        members = self.members()
        roles = {m.get("role") for m in members if m.get("state") in ("running", "streaming")}
        return "leader" in roles and "sync_standby" in roles

    def members(self):
        for node in self.nodes:
            status, body = http_get(node.rest_url + "/cluster", timeout=1.0)
            if status == 200:
                try:
                    return json.loads(body).get("members", [])
                except ValueError:
                    pass
        return []

    def primary(self):
        for node in self.nodes:
            if node.patroni_state().get("role") in ("master", "primary"):
                return node
        return None

    def psql(self, node, sql, dbname=DB_NAME):
        argv = [os.path.join(PG_BIN, "psql"), "-h", HOST, "-p", str(node.pg_port), "-U", DB_USER,
                "-d", dbname, "-qAtX", "-v", "ON_ERROR_STOP=1", "-c", sql]
        out = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ,
                                                                             PGCONNECT_TIMEOUT="3"))
        if out.returncode != 0:
            raise RuntimeError("psql: " + out.stderr.strip())
        return out.stdout

    def create_database(self, node):
        wait_until("PostgreSQL to accept connections", lambda: self.try_psql(node), 60, 0.3)
        if self.psql(node, "select 1 from pg_database where datname = '%s'" % DB_NAME,
                     "postgres").strip() != "1":
            self.psql(node, "create database " + DB_NAME, "postgres")
        with open(os.path.join(self.root, "scripts", "schema.sql")) as f:
            self.psql(node, f.read())

    def try_psql(self, node):
        try:
            self.psql(node, "select 1", "postgres")
            return True
        except RuntimeError:
            return False

    def dsn_for(self, mode):
        common = "user=%s dbname=%s sslmode=disable connect_timeout=2" % (DB_USER, DB_NAME)
        if mode == "haproxy":
            return "host=%s port=%d %s" % (HOST, self.pg_proxy_port, common)
        hosts = ",".join(HOST for _ in self.nodes)
        ports = ",".join(str(n.pg_port) for n in self.nodes)
        return "host=%s port=%s %s target_session_attrs=read-write" % (hosts, ports, common)

    # ----- the programs' files

    def make_tiles(self):
        self.tiles = os.path.join(self.workdir, "tiles")
        if any(not PROGRAMS[p]["db"] for p in self.counts) and not os.path.isdir(self.tiles):
            os.makedirs(self.tiles + ".tmp", exist_ok=True)
            subprocess.run([os.path.join(self.bindir, "tessel-tiles"), "generate", "--count",
                            str(self.tile_count), "--size", "50", self.tiles + ".tmp"],
                           check=True, stdout=subprocess.DEVNULL)
            os.rename(self.tiles + ".tmp", self.tiles)

    def layout_workdir(self, program, instance_dir, port):
        """A working directory laid out as the program expects: its data
        folders linked from the source tree, the tiles shared, and for the MVC
        programs a conf/app.conf that names the instance's address."""
        source = os.path.join(self.root, program)
        for entry in ("templates", "public", "views", "static", "swagger"):
            target = os.path.join(source, entry)
            link = os.path.join(instance_dir, entry)
            if os.path.isdir(target) and not os.path.lexists(link):
                os.symlink(target, link)
        if not PROGRAMS[program]["db"] and not os.path.lexists(os.path.join(instance_dir, "tiles")):
            os.symlink(self.tiles, os.path.join(instance_dir, "tiles"))
        conf = os.path.join(source, "conf", "app.conf")
        if os.path.isfile(conf):
            os.makedirs(os.path.join(instance_dir, "conf"), exist_ok=True)
            with open(conf) as f:
                lines = f.read().splitlines()
            top, rest = split_sections(lines)
            top = [l for l in top if l.split("=")[0].strip().lower() not in ("httpaddr", "httpport")]
            top += ["HttpAddr = " + HOST, "HttpPort = %d" % port]
            with open(os.path.join(instance_dir, "conf", "app.conf"), "w") as f:
                f.write("\n".join(top + rest) + "\n")
        return instance_dir

    # ----- HAProxy

    def haproxy_config(self):
        parts = [HAPROXY_HEAD.format(socket=self.haproxy.socket, stats_port=self.haproxy.stats_port,
                                     threads=self.haproxy_threads)]
        for program, group in self.instances.items():
            mosaic = not PROGRAMS[program]["db"]
            parts.append(HAPROXY_SERVICE.format(
                name=program, port=self.frontend_ports[program],
                balance="leastconn" if mosaic else "roundrobin",
                timeout="300s" if mosaic else "15s",
                check=HAPROXY_READYZ if self.has_admin(program) else
                HAPROXY_PROBE.format(uri=PROGRAMS[program]["probe"])))
            if mosaic:
                parts.append(HAPROXY_KEPT_MOSAICS)
            for inst in group:
                check = " port %d" % inst.admin_port if self.has_admin(program) else ""
                parts.append("  server %s %s:%d check%s\n" % (inst.name, HOST, inst.port, check))
        if self.nodes:
            parts.append(HAPROXY_POSTGRES.format(port=self.pg_proxy_port))
            for node in self.nodes:
                parts.append("  server %s %s:%d check port %d\n" % (node.name, HOST, node.pg_port,
                                                                   node.rest_port))
        return "".join(parts)

    def frontend_url(self, program):
        return "http://%s:%d" % (HOST, self.frontend_ports[program])

    def backend_states(self, program):
        return {name: row["status"] for name, row in self.haproxy.server_stats(program).items()}

    def wait_backend_up(self, program, names=None, timeout=30):
        names = names or [i.name for i in self.instances[program]]
        wait_until("HAProxy to see %s up" % program,
                   lambda: all(self.backend_states(program).get(n) == "UP" for n in names),
                   timeout, 0.2)

    def rolling_restart(self, program, on_step=None):
        """Restarts each instance of a program in turn without failing a
        request: HAProxy drains it (no new requests; those it holds finish),
        it stops gracefully, starts again, and rejoins once /readyz answers."""
        for inst in self.instances[program]:
            server = "%s/%s" % (program, inst.name)
            self.haproxy.command("set server %s state drain" % server)
            wait_until("%s to drain" % inst.name,
                       lambda: self.haproxy.server_stats(program)[inst.name]["scur"] == "0", 30,
                       0.05)
            self.haproxy.command("set server %s state maint" % server)
            inst.stop_gracefully()
            inst.start().wait_ready()
            self.haproxy.command("set server %s state ready" % server)
            self.wait_backend_up(program, [inst.name])
            if on_step:
                on_step(inst)


def split_sections(lines):
    """The top-level lines of an app.conf and the rest (its [sections])."""
    for i, line in enumerate(lines):
        if line.strip().startswith("["):
            return lines[:i], lines[i:]
    return lines, []


HAPROXY_HEAD = """global
  maxconn 4000
  nbthread {threads}
  stats socket {socket} mode 600 level admin
  hard-stop-after 30s
  # One line per request on HAProxy's output (haproxy/haproxy.log), with the
  # termination flags that tell who ended a failed one.
  log stdout format raw local0

defaults
  mode http
  log global
  option httplog
  option dontlognull
  option http-keep-alive
  timeout connect 2s
  timeout client 60s
  timeout http-request 10s
  timeout http-keep-alive 30s
  timeout queue 10s
  timeout check 2s
  # A request that found no answer is tried again, on another instance
  # (redispatch on every retry): connection failures for every method, and
  # for GET and HEAD (each backend says so) also a connection closed without
  # an answer, a timeout or a 503. Other methods are never sent twice.
  retries 3
  option redispatch 1
  retry-on conn-failure empty-response junk-response response-timeout 503
  # Server connections belong to the client connection that opened them. With
  # this retry-on list HAProxy would count every request as one it may try
  # again, and send even a client's first one over another client's idle
  # server connection; a POST, never tried again, would then be answered 502
  # whenever the instance had just closed that connection (killed, restarted,
  # its keep-alive time over). Each client connection opens its own instead.
  http-reuse never

listen stats
  bind 127.0.0.1:{stats_port}
  stats enable
  stats uri /
  stats refresh 5s
"""

HAPROXY_SERVICE = """
frontend {name}
  bind 127.0.0.1:{port}
  default_backend {name}

backend {name}
  balance {balance}
  http-request disable-l7-retry if !METH_GET !{{ method HEAD }}
  timeout server {timeout}
  # A GET or HEAD without an answer within 3 s is tried on another instance.
  http-request set-timeout server 3s if METH_GET
{check}  default-server inter 1s fastinter 250ms downinter 250ms rise 2 fall 2
"""

# The mosaic programs keep each finished mosaic in the memory of the instance
# that made it (deploy/haproxy/haproxy.cfg says the same).
HAPROXY_KEPT_MOSAICS = """  # Each instance learns its server name from this header and names it in
  # its download links (/mosaics/<server>/<token>.jpg); a link goes back to
  # that server while it is up, else to any other, which answers 410.
  http-send-name-header X-Tessel-Instance
  use-server %[path,field(3,/)] if { path_reg ^/mosaics/[^/]+/[^/]+$ }
"""

HAPROXY_READYZ = """  # Readiness on each instance's admin listener: an instance whose database
  # does not answer, whose tiles are still loading or that is stopping leaves
  # the rotation until it answers 200 again.
  option httpchk
  http-check send meth GET uri /readyz ver HTTP/1.1 hdr Host localhost
  http-check expect status 200
"""

# Programs built without the admin listener: any answer below 500 on a route.
HAPROXY_PROBE = """  option httpchk
  http-check send meth GET uri {uri} ver HTTP/1.1 hdr Host localhost
  http-check expect rstatus ^[234]
"""

HAPROXY_POSTGRES = """
listen postgres
  # The current primary, as Patroni's REST API says (200 on /primary only
  # there); clients are cut when it changes so they reconnect to the new one.
  mode tcp
  bind 127.0.0.1:{port}
  timeout client 30m
  timeout server 30m
  option httpchk
  http-check send meth GET uri /primary
  http-check expect status 200
  default-server inter 1s fastinter 250ms rise 2 fall 2 on-marked-down shutdown-sessions
"""


def serve(argv):
    """scripts/cluster: starts the topology, prints the URLs, runs until Ctrl-C."""
    import argparse
    parser = argparse.ArgumentParser(prog="scripts/cluster")
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--db", choices=["multihost", "haproxy"], default="multihost")
    parser.add_argument("--tiles", type=int, default=2000)
    args = parser.parse_args(argv)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    shutil.rmtree(args.workdir, ignore_errors=True)
    counts = {"quill-mux": 3, "quill-inject": 3, "quill-mvc": 3, "tessel-inject": 2,
              "tessel-mvc": 2}
    cluster = Cluster(root, args.bindir, args.workdir, counts, db=args.db, tile_count=args.tiles)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log("starting etcd, two PostgreSQL nodes under Patroni, %d program instances and HAProxy in %s"
        % (sum(counts.values()), args.workdir))
    try:
        cluster.start()
        print_urls(cluster)
        log("running; press Ctrl-C to stop")
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        log("stopping")
        cluster.stop()
    return 0


def print_urls(cluster):
    paths = {"quill-mux": "/post/1", "quill-inject": "/post/1", "quill-mvc": "/v1/post/1",
             "tessel-inject": "/", "tessel-mvc": "/"}
    print("Through HAProxy:")
    for program in cluster.counts:
        print("  %-14s %s%s" % (program, cluster.frontend_url(program), paths[program]))
    print("  %-14s http://%s:%d/" % ("statistics", HOST, cluster.haproxy.stats_port))
    print("  %-14s host=%s port=%d (Patroni's primary)" % ("PostgreSQL", HOST,
                                                           cluster.pg_proxy_port))
    print("Instances (service URL, admin URL with /healthz /readyz /metrics):")
    for inst in cluster.all_instances():
        print("  %-16s %s  %s" % (inst.name, inst.url, inst.admin_url))
    print("Database:")
    for node in cluster.nodes:
        print("  %-16s host=%s port=%d, Patroni %s/patroni" % (node.name, HOST, node.pg_port,
                                                            node.rest_url))
    print("  %-16s %s" % ("etcd", cluster.etcd.url))
    print("  %-16s %s" % ("QUILL_DSN", cluster.dsn))
    print("  %-16s %s" % ("runtime API", cluster.haproxy.socket))
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1:]))
