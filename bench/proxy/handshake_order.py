#!/usr/bin/env python3
"""How many new clients' TLS handshakes a proxy's loop served ahead of an established one's request.

Reads an strace of the proxy taken over a burst of new TLS connections, each sending requests
once its handshake is done:

  strace -f -qq -e trace=accept4,epoll_ctl,epoll_wait,sendto,recvfrom,close -e signal=none \\
      -o OUT proxy ...
  h2load --h1 -c 64 -n 64 https://...                    # (the burst)
  handshake_order.py OUT [FROM]                          # FROM: the byte the burst's lines start at

For each accepted connection it finds the poll (epoll_wait) on its loop that first reported it
readable after the server's first flight (the client's Finished and request), then counts the
first flights (sends of more than 1,000 bytes: a full handshake's answer to a ClientHello) that
the same thread sent to other connections until it read that connection's request, and until its
last send to it (the answer). Asio's epoll events carry a pointer, not the descriptor: the
pointers are mapped back by the epoll_ctl calls that registered them. Prints the medians, 90th
percentiles and maxima over the connections.
"""
import re
import sys


def calls(path, start):
    """(thread, call text) for every completed call, the halves of interrupted ones joined."""
    with open(path, errors="replace") as f:
        f.seek(start)
        text = f.read()
    pending = {}
    for line in text.splitlines():
        m = re.match(r"^(\d+)\s+(.*)$", line)
        if not m:
            continue
        tid, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            pending[tid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>\s*(.*)$", rest)
        if resumed:
            if tid not in pending:
                continue
            rest = pending.pop(tid) + resumed.group(1)
        rest = re.sub(r"\)\s+= ", ") = ", rest)
        yield tid, rest


def events(path, start):
    ptr_fd = {}
    for tid, c in calls(path, start):
        if m := re.match(r"accept4\(\d+,\s*.*\) = (\d+)", c):
            yield tid, "accept", int(m.group(1)), 0
        elif m := re.match(r"epoll_ctl\(\d+, EPOLL_CTL_(?:ADD|MOD), (\d+),\s*\{.*u64=(\d+)\}\}\) = 0", c):
            ptr_fd[m.group(2)] = int(m.group(1))
        elif m := re.match(r"epoll_wait\(\d+,\s*\[(.*)\], \d+, -?\d+\) = \d+", c):
            yield tid, "poll", [ptr_fd.get(p) for p in re.findall(r"u64=(\d+)", m.group(1))], 0
        elif m := re.match(r"sendto\((\d+),\s*.*\) = (\d+)", c):
            yield tid, "send", int(m.group(1)), int(m.group(2))
        elif m := re.match(r"recvfrom\((\d+),\s*.*\) = (-?\d+)", c):
            yield tid, "recv", int(m.group(1)), int(m.group(2))
        elif m := re.match(r"close\((\d+)\)", c):
            yield tid, "close", int(m.group(1)), 0


def main():
    path = sys.argv[1]
    start = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    ev = list(events(path, start))
    open_conns, to_read, to_answer = {}, [], []

    def flights(tid, a, b):
        return sum(1 for t, k, _, n in ev[a:b] if t == tid and k == "send" and n > 1000)

    for i, (tid, kind, arg, n) in enumerate(ev):
        if kind == "accept":
            open_conns[arg] = {"sends": 0}
        elif kind == "send" and arg in open_conns:
            c = open_conns[arg]
            c["sends"] += 1
            if c["sends"] == 1:
                c["flight"], c["tid"] = i, tid
            c["last"] = i
        elif kind == "recv" and arg in open_conns and "ready" in open_conns[arg]:
            open_conns[arg].setdefault("read", i)
        elif kind == "poll":
            for fd in arg:
                if fd in open_conns and "flight" in open_conns[fd]:
                    open_conns[fd].setdefault("ready", i)
        elif kind == "close" and arg in open_conns:
            c = open_conns.pop(arg)
            if "ready" in c and "read" in c:
                to_read.append(flights(c["tid"], c["ready"], c["read"]))
                to_answer.append(flights(c["tid"], c["ready"], c["last"]))
    if not to_read:
        sys.exit("no connection followed through its handshake and request")

    def summary(xs):
        xs = sorted(xs)
        return f"median {xs[len(xs) // 2]}, p90 {xs[int(len(xs) * 0.9)]}, max {xs[-1]}, mean {sum(xs) / len(xs):.2f}"

    print(f"connections followed: {len(to_read)}")
    print(f"other connections' first flights between a request's poll and its read: {summary(to_read)}")
    print(f"  ... and its answer: {summary(to_answer)}")


if __name__ == "__main__":
    main()
