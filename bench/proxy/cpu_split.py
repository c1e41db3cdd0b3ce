#!/usr/bin/env python3
"""Runs a load command (wrk or h2load) and prints where the proxy process spent its CPU meanwhile.

Reads every thread of --pid before and after: user and system time (/proc/.../stat, clock
ticks), time on a core and time waiting for one (/proc/.../schedstat, nanoseconds), voluntary
and involuntary context switches (/proc/.../status). Prints them per request (wrk's count) and
each busy thread's share of one core over the run. With --process, the same sums for other
processes (and their children: nginx's workers, wrk's threads) beside the proxy's; with --cores,
how the given cores' time went (/proc/stat: user, system, softirq, idle, steal), so that a
saturated upstream or load generator shows.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import time

from idle_rss import tree  # the process and its descendants

TICK = os.sysconf("SC_CLK_TCK")


def thread_counters(pid):
    """{tid: (name, utime s, stime s, on-core s, runqueue wait s, voluntary, involuntary)}"""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/stat") as f:
                stat = f.read()
            with open(f"{base}/{tid}/schedstat") as f:
                oncpu, wait, _ = f.read().split()
            with open(f"{base}/{tid}/status") as f:
                status = f.read()
        except FileNotFoundError:
            continue  # a thread that ended between the listing and the read
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        utime, stime = int(fields[11]) / TICK, int(fields[12]) / TICK
        vol = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        invol = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        out[tid] = (name, utime, stime, int(oncpu) / 1e9, int(wait) / 1e9, vol, invol)
    return out


def tree_counters(pid):
    """{(pid, tid): counters} of every thread of the process and its descendants."""
    out = {}
    for p in tree(pid):
        try:
            out.update({(p, tid): c for tid, c in thread_counters(p).items()})
        except FileNotFoundError:
            continue
    return out


def core_ticks(spec):
    """user, system, softirq, idle (with iowait), steal, irq and nice summed over the cores."""
    wanted = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        wanted.update(range(int(lo), int(hi or lo) + 1))
    total = [0] * 7
    for line in open("/proc/stat"):
        name, *fields = line.split()
        if not (name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in wanted):
            continue
        user, nice, system, idle, iowait, irq, softirq, steal = (int(f) for f in fields[:8])
        for i, v in enumerate((user, system, softirq, idle + iowait, steal, irq, nice)):
            total[i] += v
    return total, len(wanted)


def softirq_threads(spec):
    """The pids of the ksoftirqd threads of the given cores: a core's softirq work that its
    interrupted task could not finish runs there, as a task competing for the core."""
    wanted = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        wanted.update(range(int(lo), int(hi or lo) + 1))
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm.startswith("ksoftirqd/") and int(comm.split("/")[1]) in wanted:
            out.append(int(entry))
    return out


def tcp_counters():
    """The kernel's TCP counters (/proc/net/snmp's Tcp, /proc/net/netstat's TcpExt) by name."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = open(path).read().splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            prefix, *keys = names.split()
            if prefix in ("Tcp:", "TcpExt:"):
                out.update({prefix[:-1] + k: int(v) for k, v in zip(keys, values.split()[1:])})
    return out


def client_connections_per_poller(pid, port):
    """How many of the proxy's client connections (local port `port`) each epoll instance of the
    process watches: one instance per event loop, so this is the connections' split."""
    inodes = {}
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(path).read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":  # ESTABLISHED
                inodes[fields[9]] = True
    split = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:[eventpoll]":
                continue
            targets = [line.split()[1] for line in open(f"/proc/{pid}/fdinfo/{fd}") if line.startswith("tfd:")]
        except OSError:
            continue
        clients = 0
        for tfd in targets:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{tfd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                clients += 1
        if clients:
            split.append(clients)
    return sorted(split, reverse=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--pid", required=True, type=int)
    parser.add_argument("--port", required=True, type=int, help="the proxy's listening port")
    parser.add_argument("--duration", required=True, type=float, help="the load's, in seconds")
    parser.add_argument("--process", action="append", default=[], metavar="NAME=PID",
                        help="another process (with its children) whose CPU time to show per request")
    parser.add_argument("--cores", action="append", default=[], metavar="NAME=CPUS",
                        help="cores whose time to show split by kind")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    others = [(name, int(pid)) for name, _, pid in (p.partition("=") for p in args.process)]
    core_sets = [(name, spec) for name, _, spec in (c.partition("=") for c in args.cores)]
    before = thread_counters(args.pid)
    others_before = [tree_counters(pid) for _, pid in others]
    cores_before = [core_ticks(spec)[0] for _, spec in core_sets]
    softirqd = [softirq_threads(spec) for _, spec in core_sets]
    softirqd_before = [[thread_counters(p) for p in pids] for pids in softirqd]
    tcp_before = tcp_counters()
    load_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    load = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(args.duration / 2)
    split = client_connections_per_poller(args.pid, args.port)
    out, err = load.communicate()
    wrk = subprocess.CompletedProcess(command, load.returncode, out, err)
    elapsed = time.monotonic() - start
    after = thread_counters(args.pid)
    load_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    tcp_after = tcp_counters()
    others_after = [tree_counters(pid) for _, pid in others]
    cores_after = [core_ticks(spec) for _, spec in core_sets]
    softirqd_after = [[thread_counters(p) for p in pids] for pids in softirqd]

    # wrk's count, or h2load's of the requests that succeeded.
    m = re.search(r"(\d+) requests in", wrk.stdout) or re.search(
        r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", wrk.stdout)
    if not m:
        sys.exit(f"no request count in the load's output:\n{wrk.stdout}{wrk.stderr}")
    requests = int(m.group(1))
    errors = re.search(r"Socket errors: .*|Non-2xx.*|\d+ failed, \d+ errored, \d+ timeout", wrk.stdout)
    if errors and errors.group(0).startswith("0 failed, 0 errored, 0 timeout"):
        errors = None

    rows = []
    for tid, a in after.items():
        b = before.get(tid, (a[0], 0, 0, 0, 0, 0, 0))
        rows.append((a[0], tid, *(x - y for x, y in zip(a[1:], b[1:]))))
    total = [sum(r[i] for r in rows) for i in range(2, 8)]
    user, system, oncpu, wait, vol, invol = total
    us = 1e6 / requests
    print(
        f"{args.name:8} {requests / elapsed:9,.0f} req/s  per request: user {user * us:5.2f} us"
        f"  system {system * us:5.2f} us  on core {oncpu * us:5.2f} us  (system {system / max(user + system, 1e-9):.0%})"
        f"  waiting for a core {wait * us:4.2f} us  switches {vol / requests:.3f} voluntary"
        f" {invol / requests:.3f} involuntary{'  ' + errors.group(0) if errors else ''}"
    )
    percentiles = re.findall(r"^\s+(\d+%)\s+([\d.]+\w+)$", wrk.stdout, re.M)
    if percentiles:
        print("         latency: " + "  ".join(f"{p} {v}" for p, v in percentiles))
    busy = sorted((r for r in rows if r[4] > 0.01 * elapsed), key=lambda r: -r[4])
    print(f"         client connections per loop: {' / '.join(map(str, split)) or 'none found'}")
    print(
        "         threads busy: "
        + ", ".join(f"{r[0]} {r[4] / elapsed:.0%} (sys {r[3] / max(r[2] + r[3], 1e-9):.0%})" for r in busy)
    )
    for (name, _), b, a in zip(others, others_before, others_after):
        user = sum(c[1] - b[k][1] if k in b else c[1] for k, c in a.items())
        system = sum(c[2] - b[k][2] if k in b else c[2] for k, c in a.items())
        oncpu = sum(c[3] - b[k][3] if k in b else c[3] for k, c in a.items())
        vol = sum(c[5] - b[k][5] if k in b else c[5] for k, c in a.items())
        print(
            f"         {name}: per request user {user * us:5.2f} us  system {system * us:5.2f} us"
            f"  on core {oncpu * us:5.2f} us, {oncpu / elapsed:.2f} cores;"
            f" switches {vol / requests:.3f} voluntary"
        )
    if others or core_sets:
        load_user = load_after.ru_utime - load_before.ru_utime
        load_system = load_after.ru_stime - load_before.ru_stime
        print(
            f"         load: per request user {load_user * us:5.2f} us  system {load_system * us:5.2f} us,"
            f" {(load_user + load_system) / elapsed:.2f} cores;"
            f" switches {(load_after.ru_nvcsw - load_before.ru_nvcsw) / requests:.3f} voluntary"
        )
    if others or core_sets:
        # ActiveOpens: connections opened, the load's own (a few dozen over the run) and the
        # proxy's to the upstream beyond its first ones (those its pool closed and opened again).
        wanted = ("TcpActiveOpens", "TcpOutSegs", "TcpExtDelayedACKs", "TcpExtTCPPureAcks", "TcpExtTCPHPAcks",
                  "TcpExtTCPAutoCorking", "TcpExtTCPBacklogCoalesce", "TcpExtTCPRcvCoalesce")
        print(
            "         TCP a request: "
            + "  ".join(f"{k.removeprefix('Tcp').removeprefix('Ext')} {(tcp_after.get(k, 0) - tcp_before.get(k, 0)) / requests:.3f}"
                        for k in wanted)
        )
    for (name, _), b, (a, count), kb, ka in zip(core_sets, cores_before, cores_after, softirqd_before, softirqd_after):
        d = [x - y for x, y in zip(a, b)]
        whole = max(sum(d), 1)
        kinds = ("user", "system", "softirq", "idle", "steal", "irq", "nice")
        # One thread each: (name, utime, stime, on-core, wait, voluntary, involuntary).
        ksoft = [next(iter(x.values())) for x in ka], [next(iter(x.values())) for x in kb]
        ksoft_oncpu = sum(x[3] - y[3] for x, y in zip(*ksoft))
        ksoft_runs = sum(x[5] + x[6] - y[5] - y[6] for x, y in zip(*ksoft))
        print(
            f"         cores {name} ({count}): "
            + "  ".join(f"{k} {v / whole:.0%}" for k, v in zip(kinds, d) if k in kinds[:5] or v)
            + f"; ksoftirqd {ksoft_oncpu / elapsed / count:.1%} of them, {ksoft_runs / requests:.4f} runs a request"
        )


if __name__ == "__main__":
    main()
