#!/usr/bin/env python3
"""Who used the processors during a measured run, from /proc alone.

  cpu_watch.py snap FILE
      Writes a snapshot: the machine's processor time (/proc/stat) and every
      process's (/proc/PID/stat: user, system, and that of its reaped
      children).
  cpu_watch.py diff BEFORE AFTER --ours PID[,PID...] [--service PID]
                    [--postgres PID] [--client PID] [--requests N]
                    [--threshold CORES]
      Prints shell assignments (NAME=VALUE, one a line) for the window
      between the snapshots:
        window_seconds, machine_cores (busy cores on average), steal_cores,
        ours_cores (the processes under the --ours roots: the benchmark's own
        shell, PostgreSQL's postmaster), other_cores (the rest of the machine),
        busy_others ("name[pid] 1.4 cores, ..." for each other process above
        --threshold cores, and the names of many short-lived processes when
        together they used more),
        service_user_us / service_sys_us (processor time of --service per
        request, in µs) and postgres_user_us / postgres_sys_us (the whole
        PostgreSQL cluster under --postgres, backends that ended included),
        client_user_us / client_sys_us (the children --client reaped in the
        window: the load generator, when the benchmark's shell waited for it
        and nothing else in between).

A process that ended within the window counts in its parent's reaped-child
time once the parent has waited for it: so the benchmark's clients (reaped by
its shell) and PostgreSQL's backends (reaped by the postmaster) count as
ours, and other short-lived processes show up only in other_cores.
"""
import json
import os
import shlex
import sys


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may itself hold spaces.
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 of proc(5): state, ppid, ... utime is field 14.
    return {
        "name": name,
        "ppid": int(fields[1]),
        "utime": int(fields[11]),
        "stime": int(fields[12]),
        "cutime": int(fields[13]),
        "cstime": int(fields[14]),
        "start": int(fields[19]),
    }


def machine_ticks():
    with open("/proc/stat") as f:
        cpu = f.readline().split()[1:]
    user, nice, system, idle, iowait, irq, softirq, steal = (int(x) for x in cpu[:8])
    return {"busy": user + nice + system + irq + softirq, "steal": steal,
            "all": user + nice + system + idle + iowait + irq + softirq + steal}


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def snap(path):
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                procs[entry] = read_stat(entry)
            except (OSError, ValueError):
                pass  # ended while we looked
    with open(path, "w") as f:
        json.dump({"uptime": uptime(), "machine": machine_ticks(), "procs": procs}, f)


def descendants(roots, *snapshots):
    children = {}
    for s in snapshots:
        for pid, p in s["procs"].items():
            children.setdefault(str(p["ppid"]), set()).add(pid)
    seen, todo = set(), [str(r) for r in roots]
    while todo:
        pid = todo.pop()
        if pid not in seen:
            seen.add(pid)
            todo.extend(children.get(pid, ()))
    return seen


def used(before, after, pid, reaped=False):
    """Ticks pid used between the snapshots (its own; reaped: also those of
    children it waited for meanwhile)."""
    a = after["procs"].get(pid)
    if a is None:
        return 0
    b = before["procs"].get(pid)
    if b is not None and b["start"] != a["start"]:
        b = None  # the number was reused by a new process
    keys = ("utime", "stime", "cutime", "cstime") if reaped else ("utime", "stime")
    total = sum(a[k] for k in keys)
    return total - (sum(b[k] for k in keys) if b else 0)


def tree_ticks(before, after, root, split=False):
    """Ticks of root and everything under it, ended processes included."""
    members = descendants([root], before, after)
    user = system = 0
    for pid in members:
        for key, kind in (("utime", "u"), ("stime", "s"), ("cutime", "u"), ("cstime", "s")):
            if key.startswith("c") and pid != str(root):
                continue  # a live child's reaped children are also the root's, once reaped
            a = after["procs"].get(pid)
            if a is None:
                continue
            b = before["procs"].get(pid)
            delta = a[key] - (b[key] if b and b["start"] == a["start"] else 0)
            if kind == "u":
                user += delta
            else:
                system += delta
    return (user, system) if split else user + system


def diff(argv):
    before_path, after_path, rest = argv[0], argv[1], argv[2:]
    opts = {"--ours": "", "--service": "", "--postgres": "", "--client": "", "--requests": "0",
            "--threshold": "1.0"}
    while rest:
        opts[rest[0]] = rest[1]
        rest = rest[2:]
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    hz = os.sysconf("SC_CLK_TCK")
    seconds = max(after["uptime"] - before["uptime"], 1e-6)
    cores = lambda ticks: ticks / hz / seconds
    m = {k: after["machine"][k] - before["machine"][k] for k in after["machine"]}
    ncpu = os.cpu_count() or 1
    # /proc/stat counts every processor's ticks; scale to wall-clock ticks.
    machine_cores = m["busy"] / max(m["all"], 1) * ncpu
    steal_cores = m["steal"] / max(m["all"], 1) * ncpu

    roots = [r for r in opts["--ours"].split(",") if r]
    ours = descendants(roots, before, after)
    ours_ticks = sum(tree_ticks(before, after, r) for r in roots)
    other = {}
    for pid in after["procs"]:
        if pid not in ours:
            t = used(before, after, pid)
            if t > 0:
                other[pid] = t
    seen_other = sum(other.values())
    other_cores = max(machine_cores - cores(ours_ticks), 0.0)
    threshold = float(opts["--threshold"])
    busy, groups = [], {}
    for pid, t in sorted(other.items(), key=lambda kv: -kv[1]):
        name = after["procs"][pid]["name"]
        if cores(t) > threshold:
            busy.append(f"{name}[{pid}] {cores(t):.1f} cores")
        else:
            count, ticks = groups.get(name, (0, 0))
            groups[name] = (count + 1, ticks + t)
    # Many processes of one name that are each below the threshold (a
    # parallel build) load the machine as much as one busy process.
    for name, (count, t) in sorted(groups.items(), key=lambda kv: -kv[1][1]):
        if cores(t) > threshold:
            busy.append(f"{count} x {name} {cores(t):.1f} cores")
    unseen = other_cores - cores(seen_other)
    if unseen > threshold:
        busy.append(f"processes that ended during the run {unseen:.1f} cores")

    out = {
        "window_seconds": f"{seconds:.1f}",
        "machine_cores": f"{machine_cores:.2f}",
        "steal_cores": f"{steal_cores:.2f}",
        "ours_cores": f"{cores(ours_ticks):.2f}",
        "other_cores": f"{other_cores:.2f}",
        "busy_others": "; ".join(busy),
    }
    requests = int(opts["--requests"])
    per = lambda ticks: f"{ticks * 1e6 / hz / requests:.1f}" if requests > 0 else "-"
    if opts["--service"]:
        pid = opts["--service"]
        a, b = after["procs"].get(pid), before["procs"].get(pid)
        if a and b:
            out["service_user_us"] = per(a["utime"] - b["utime"])
            out["service_sys_us"] = per(a["stime"] - b["stime"])
    if opts["--postgres"]:
        user, system = tree_ticks(before, after, opts["--postgres"], split=True)
        out["postgres_user_us"] = per(user)
        out["postgres_sys_us"] = per(system)
    if opts["--client"]:
        a, b = after["procs"].get(opts["--client"]), before["procs"].get(opts["--client"])
        if a and b:
            out["client_user_us"] = per(a["cutime"] - b["cutime"])
            out["client_sys_us"] = per(a["cstime"] - b["cstime"])
    for k, v in out.items():
        print(f"{k}={shlex.quote(v)}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "snap":
        snap(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "diff":
        diff(sys.argv[2:])
    else:
        sys.exit(__doc__)
