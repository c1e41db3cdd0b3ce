#!/usr/bin/env python3
"""Where a keep-alive request's time goes, from a capture of bench/proxy/stages_capture.c.

Every request carries its own id in its target (stages.sh's wrk script), which both proxies
forward, so each is followed through the four segments of its trip: wrk's request reaching
the proxy (a), the proxy's request to nginx (b), nginx's answer (c, the next segment nginx
sends on that upstream connection) and the proxy's answer (d, the next one the proxy sends on
the client connection); then wrk's next request on the connection (e). The stages:
  proxy in   b - a   the request inside the proxy (read, routed, sent on)
  nginx      c - b   the upstream, its wake-up included
  proxy out  d - c   the answer inside the proxy
  in to out  d - a   the proxy and the upstream together
  wrk        e - d   the load generator's turn (its wake-up, its next request)
The times are when each segment was handed to the loopback device. Prints each stage's
percentiles and what the slowest 1% of `in to out` spent in each. Requests that reached the
proxy in the capture's first 50 ms are left out: the capture's start (its ring's set-up) holds
the answers in flight then for some 20 ms, behind every proxy alike.

  stages.py [--start] CAPTURE PROXY_PORT UPSTREAM_PORT [NAME SUMMARY]

With NAME and SUMMARY, also appends a line "NAME STAGE P99_US" a stage to the file SUMMARY.
With --start (a capture begun before the load, stages.sh --from-start), nothing is left out,
and the stages are also shown over the run's first 100 ms, from 100 to 500 ms and after (from
the first request), and for each connection's first request apart from the rest.
"""
import collections
import struct
import sys


def main():
    from_start = sys.argv[1] == "--start"
    if from_start:
        del sys.argv[1]
    path, proxy, upstream = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    summary = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else None
    p99s = []
    with open(path, "rb") as f:
        records = list(struct.iter_unpack("<QHHHH16s", f.read()))
    if not records:
        print("no segments captured")
        return
    a, b, c, d, e = {}, {}, {}, {}, {}
    client, server = collections.defaultdict(list), collections.defaultdict(list)
    for ns, sport, dport, _, _, rid in records:
        rid = rid.rstrip(b"\0") or None
        if dport == proxy:
            client[sport].append((ns, rid))
            if rid:
                a[rid] = ns
        elif sport == proxy:
            client[dport].append((ns, None))
        elif dport == upstream:
            server[sport].append((ns, rid))
            if rid:
                b[rid] = ns
        elif sport == upstream:
            server[dport].append((ns, None))
    # An answer is the first segment back after a request on the same connection.
    for segments in server.values():
        pending = None
        for ns, rid in segments:
            if rid:
                pending = rid
            elif pending:
                c[pending], pending = ns, None
    for segments in client.values():
        pending = answered = None
        for ns, rid in segments:
            if rid:
                if answered:
                    e[answered] = ns
                pending, answered = rid, None
            elif pending:
                d[pending], answered, pending = ns, pending, None
    settled = min(a.values(), default=0) if from_start else records[0][0] + 50_000_000
    seen = [r for r in a if a[r] >= settled]
    followed = [r for r in seen if r in b and r in c and r in d]
    span = (records[-1][0] - settled) / 1e9
    print(f"{len(seen)} requests seen over {span:.2f} s, {len(followed)} followed through all four segments "
          f"({100 * len(followed) / max(1, len(seen)):.1f}%)")
    if not followed:
        return
    stages = [("proxy in", lambda r: b[r] - a[r]), ("nginx", lambda r: c[r] - b[r]),
              ("proxy out", lambda r: d[r] - c[r]), ("in to out", lambda r: d[r] - a[r])]

    def show(name, values):
        values = sorted(values)
        at = lambda q: values[min(len(values) - 1, int(q * len(values)))] / 1e3
        p99s.append((name.replace(" ", "-"), at(.99)))
        print(f"  {name:10s} p50 {at(.5):7.0f}  p90 {at(.9):7.0f}  p99 {at(.99):7.0f}  p99.9 {at(.999):7.0f}  "
              f"mean {sum(values) / len(values) / 1e3:6.0f} us")

    for name, f in stages:
        show(name, [f(r) for r in followed])
    show("wrk", [e[r] - d[r] for r in followed if r in e])
    slow = sorted(followed, key=lambda r: d[r] - a[r])[int(.99 * len(followed)):]
    print("  the slowest 1% of in to out, mean us: " +
          ", ".join(f"{name} {sum(f(r) for r in slow) / len(slow) / 1e3:.0f}" for name, f in stages))
    if from_start:
        windows(a, b, c, d, e, client, followed, settled, stages)
    if summary:
        with open(summary[1], "a") as f:
            f.writelines(f"{summary[0]} {stage} {p99:.0f}\n" for stage, p99 in p99s)


def windows(a, b, c, d, e, client, followed, origin, stages):
    """The stages' p99 by when in the run a request came, and for each connection's first."""
    def p99(values):
        values = sorted(values)
        return values[min(len(values) - 1, int(.99 * len(values)))] / 1e3 if values else float("nan")
    first = set()
    for segments in client.values():
        ids = [rid for _, rid in segments if rid]
        if ids:
            first.add(ids[0])
    spans = [("0-100 ms", 0, 100), ("100-500 ms", 100, 500), ("after 500 ms", 500, 1e9)]
    groups = [(n, [r for r in followed if lo <= (a[r] - origin) / 1e6 < hi]) for n, lo, hi in spans]
    groups.append(("first of a connection", [r for r in followed if r in first]))
    groups.append(("later, 0-100 ms", [r for r in followed if r not in first and (a[r] - origin) / 1e6 < 100]))
    # wrk's correction for coordinated omission (stats_correct): a latency of n intervals (the
    # mean time between a connection's requests) adds samples at n - 1, n - 2, ... intervals.
    connections = sum(1 for segments in client.values() if any(rid for _, rid in segments))
    span = max(a[r] for r in followed) - origin
    interval = span * connections / len(followed)

    def corrected(group):
        values = []
        for r in group:
            latency = d[r] - a[r]
            values.append(latency)
            m = latency - interval
            while latency >= 2 * interval and m > interval:
                values.append(m)
                m -= interval
        return p99(values)
    print(f"  in to out with wrk's correction (interval {interval / 1e3:.0f} us), p99 us: whole "
          f"{corrected(followed):.0f}, from 100 ms {corrected([r for r in followed if a[r] - origin >= 100e6]):.0f}, "
          f"from 500 ms {corrected([r for r in followed if a[r] - origin >= 500e6]):.0f}")
    for name, group in groups:
        if not group:
            continue
        cells = ", ".join(f"{s} {p99([f(r) for r in group]):.0f}" for s, f in stages)
        last = max(a[r] for r in group) - origin
        if name == "first of a connection":
            ins = sorted((b[r] - a[r]) / 1e3 for r in group)
            print(f"  first requests' proxy in, us: p50 {ins[len(ins) // 2]:.0f}, max {ins[-1]:.0f}; "
                  f"arrived over {(max(a[r] for r in group) - min(a[r] for r in group)) / 1e6:.1f} ms")
        print(f"  {name:22s} {len(group):6d} requests (last at {last / 1e6:.0f} ms), p99 us: {cells}, "
              f"wrk {p99([e[r] - d[r] for r in group if r in e]):.0f}")


if __name__ == "__main__":
    main()
