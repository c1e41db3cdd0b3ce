#!/usr/bin/env python3
"""Runs a load command (wrk) and prints where the proxy process spent its CPU meanwhile.

Reads every thread of --pid before and after: user and system time (/proc/.../stat, clock
ticks), time on a core and time waiting for one (/proc/.../schedstat, nanoseconds), voluntary
and involuntary context switches (/proc/.../status). Prints them per request (wrk's count) and
each busy thread's share of one core over the run.
"""
import argparse
import os
import re
import subprocess
import sys
import time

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
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    before = thread_counters(args.pid)
    start = time.monotonic()
    load = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(args.duration / 2)
    split = client_connections_per_poller(args.pid, args.port)
    out, err = load.communicate()
    wrk = subprocess.CompletedProcess(command, load.returncode, out, err)
    elapsed = time.monotonic() - start
    after = thread_counters(args.pid)

    m = re.search(r"(\d+) requests in", wrk.stdout)
    if not m:
        sys.exit(f"no request count in the load's output:\n{wrk.stdout}{wrk.stderr}")
    requests = int(m.group(1))
    errors = re.search(r"Socket errors: .*|Non-2xx.*", wrk.stdout)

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
    busy = sorted((r for r in rows if r[4] > 0.01 * elapsed), key=lambda r: -r[4])
    print(f"         client connections per loop: {' / '.join(map(str, split)) or 'none found'}")
    print(
        "         threads busy: "
        + ", ".join(f"{r[0]} {r[4] / elapsed:.0%} (sys {r[3] / max(r[2] + r[3], 1e-9):.0%})" for r in busy)
    )


if __name__ == "__main__":
    main()
