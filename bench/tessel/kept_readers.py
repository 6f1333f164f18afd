#!/usr/bin/python3
"""What clients that ask for a kept mosaic and read nothing cost the mosaic
programs: a build beside a baseline, in the same rounds.

  bench/tessel/kept_readers.py --bin build/bin [--baseline /work/base/build/bin]
      [--programs tessel-inject,tessel-mvc] [--readers 300] [--rounds 3]
      [--width 2450 --height 1840 --tile-size 20 --scale 4]

For each round, program and build (the order of the builds alternates from
round to round) a fresh server is started on a free loopback port from a
temporary folder (the program's templates or views and conf from the build's own
tree, the folder above its bin, and generated tiles),
one mosaic is made at the given scale and its download link read once (its
size is printed). The server's resident memory is read at rest, then READERS
connections each send one GET of the link and read nothing (a 4 KiB receive
buffer and 1460-byte segments set before connecting, so the kernel holds little
of each answer); once
the server's memory has stopped growing, it is read again. The figure is the
difference, beside the baseline's, with the median of the rounds and the load
average before and after each round. The servers get HTTP_SEND_TIMEOUT=5m, so
no reader is dropped while they are measured, and TESSEL_MAX_JOB_SECONDS=600,
so the mosaic is not refused as too costly, and TESSEL_MAX_PIXELS=100000000,
so its scaled output may pass 50 megapixels.

Loopback only; every server it starts is stopped by its process id.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request



def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def multipart(fields, picture):
    boundary = "kept-readers-%d" % time.time_ns()
    body = b""
    for name, value in fields.items():
        body += ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (
            boundary, name, value)).encode()
    body += ('--%s\r\nContent-Disposition: form-data; name="image"; filename="p.jpg"\r\n'
             'Content-Type: image/jpeg\r\n\r\n' % boundary).encode() + picture + b"\r\n"
    body += ("--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class Server:
    def __init__(self, bindir, program, tiles, tmp):
        self.program = program
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix=program + "-", dir=tmp)
        # The build's own templates, views and settings: its tree holds build/bin.
        source = os.path.dirname(os.path.dirname(os.path.abspath(bindir)))
        os.symlink(tiles, os.path.join(self.dir, "tiles"))
        env = dict(os.environ, HTTP_SEND_TIMEOUT="5m", TESSEL_MAX_JOB_SECONDS="600",
                   TESSEL_MAX_PIXELS="100000000")
        if program == "tessel-inject":
            shutil.copytree(os.path.join(source, program, "templates"),
                            os.path.join(self.dir, "templates"))
            env.update(VARNEL_ENV="production", HOST="127.0.0.1", PORT=str(self.port))
            self.form = "/mosaic"
        else:
            for entry in ("conf", "views", "static"):
                shutil.copytree(os.path.join(source, program, entry), os.path.join(self.dir, entry))
            conf = os.path.join(self.dir, "conf", "app.conf")
            with open(conf) as f:
                lines = [l for l in f.read().splitlines()
                         if l.split("=")[0].strip().lower() not in ("httpport", "httpaddr")]
            with open(conf, "w") as f:
                f.write("\n".join(["HttpAddr = 127.0.0.1", "HttpPort = %d" % self.port] + lines)
                        + "\n")
            env.update(CAIRN_RUNMODE="prod")
            self.form = "/"
        self.log = open(os.path.join(self.dir, "out.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(bindir, program)], cwd=self.dir, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.url = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at start-up" % program)
            with open(self.log.name, "rb") as f:
                if b"Finished populating tiles db." in f.read():
                    try:
                        urllib.request.urlopen(self.url + "/", timeout=2).read()
                        return
                    except OSError:
                        pass
            time.sleep(0.2)
        raise RuntimeError("%s did not start" % program)

    def make_mosaic(self, picture, fields):
        body, ctype = multipart(fields, picture)
        req = urllib.request.Request(self.url + self.form, data=body,
                                     headers={"Content-Type": ctype})
        page = urllib.request.urlopen(req, timeout=600).read().decode("utf-8", "replace")
        found = re.search(r'id="download" href="(/mosaics/[^"#]+)"', page)
        if not found:
            raise RuntimeError("%s: no download link on the result page" % self.program)
        link = found.group(1)
        size = len(urllib.request.urlopen(self.url + link, timeout=60).read())
        return link, size

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def settled_rss(pid, limit_s=20, step_s=0.5):
    """The resident memory once it has not grown by more than 1 MiB for 2 s."""
    last, still_since = rss_mib(pid), time.monotonic()
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        time.sleep(step_s)
        now = rss_mib(pid)
        if now > last + 1:
            last, still_since = now, time.monotonic()
        elif time.monotonic() - still_since >= 2:
            return now
    return rss_mib(pid)


def hold_readers(port, link, count):
    readers = []
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % link).encode()
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # Small segments too: with loopback's 64 KiB ones the server's send
        # buffer for a reader that takes nothing grows to megabytes.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        readers.append(s)
    return readers


def one_round(bindir, program, tiles, tmp, picture, fields, readers):
    server = Server(bindir, program, tiles, tmp)
    try:
        link, size = server.make_mosaic(picture, fields)
        rest = settled_rss(server.proc.pid)
        held = hold_readers(server.port, link, readers)
        try:
            with_readers = settled_rss(server.proc.pid)
        finally:
            for s in held:
                s.close()
        return {"bytes": size, "rest": rest, "held": with_readers, "added": with_readers - rest}
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--baseline")
    p.add_argument("--programs", default="tessel-inject,tessel-mvc")
    p.add_argument("--readers", type=int, default=300)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--width", type=int, default=2450)
    p.add_argument("--height", type=int, default=1840)
    p.add_argument("--tile-size", type=int, default=20)
    p.add_argument("--scale", type=int, default=4)
    p.add_argument("--tiles", type=int, help="tiles generated (default: one a block)")
    args = p.parse_args()
    builds = [("build", os.path.abspath(args.bin))]
    if args.baseline:
        builds.append(("baseline", os.path.abspath(args.baseline)))
    tmp = tempfile.mkdtemp(prefix="qt-kept-readers-")
    try:
        tiles = os.path.join(tmp, "tiles")
        # Every block gets a tile of its own: black blocks would make a
        # smaller JPEG than a picture of this size has.
        count = args.tiles or -(-args.width // args.tile_size) * -(-args.height // args.tile_size)
        subprocess.run([os.path.join(builds[0][1], "tessel-tiles"), "generate", "--count",
                        str(count), "--size", "100", tiles], check=True,
                       stdout=subprocess.DEVNULL)
        picture_path = os.path.join(tmp, "picture.jpg")
        subprocess.run([os.path.join(builds[0][1], "bench_smooth_picture"), picture_path,
                        str(args.width), str(args.height)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(picture_path, "rb") as f:
            picture = f.read()
        fields = {"tile_size": str(args.tile_size), "scale": str(args.scale)}
        results = {}
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else list(reversed(builds))
            for program in args.programs.split(","):
                for name, bindir in order:
                    before = load()
                    got = one_round(bindir, program, tiles, tmp, picture, fields, args.readers)
                    got["load"] = "%s -> %s" % (before, load())
                    results.setdefault((program, name), []).append(got)
                    print("round %d %-13s %-8s mosaic %.2f MB, rest %.0f MiB, with %d readers "
                          "%.0f MiB: +%.1f MiB (load %s)" % (
                              r + 1, program, name, got["bytes"] / 1e6, got["rest"], args.readers,
                              got["held"], got["added"], got["load"]), flush=True)
        print("\n%d clients reading nothing of one kept mosaic (%dx%d at scale %d): memory added, "
              "median of %d rounds (the rounds)" % (args.readers, args.width, args.height,
                                                    args.scale, args.rounds))
        for program in args.programs.split(","):
            for name, _ in builds:
                rs = results[(program, name)]
                print("  %-13s %-8s +%.1f MiB  (%s)  mosaic %.2f MB" % (
                    program, name, statistics.median(x["added"] for x in rs),
                    ", ".join("%.1f" % x["added"] for x in rs), rs[0]["bytes"] / 1e6))
        print("load average now: %s" % load())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
