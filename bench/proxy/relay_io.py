#!/usr/bin/env python3
"""The reads and writes of a proxy's relay, call by call (used by bench/proxy/profile.sh --io).

Reads `strace -f -s 0` output from byte OFFSET on (the warm-up's calls are before it) and
prints, per request and per MiB of answer bodies: the reads and the bytes each moved (asked
for, got; EAGAIN, end of stream), the writes (short ones, EAGAIN), splice calls, and the
epoll_wait calls (wake-ups; those that returned nothing).

  relay_io.py io.out OFFSET REQUESTS BODY_BYTES
"""
import collections
import re
import sys

READS = {"read", "readv", "recvfrom", "recvmsg"}
WRITES = {"write", "writev", "sendto", "sendmsg"}
CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(?:\s+(\w+))?")
UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+)(?:\s+(\w+))?")


def asked(name, args):
    """Bytes the call asked to move, from its printed arguments."""
    if name in ("readv", "writev", "recvmsg", "sendmsg"):
        return sum(int(x) for x in re.findall(r"iov_len=(\d+)", args))
    fields = [f.strip() for f in args.split(",")]
    if name == "splice":
        return int(fields[4]) if len(fields) > 4 and fields[4].isdigit() else 0
    return int(fields[2]) if len(fields) > 2 and fields[2].isdigit() else 0


def calls(path, offset):
    pending = {}
    with open(path, errors="replace") as f:
        f.seek(offset)
        f.readline()  # the line the offset may cut
        for line in f:
            line = line.rstrip("\n")
            m = UNFINISHED.match(line)
            if m:
                pending[(m.group(1), m.group(2))] = m.group(3)
                continue
            m = RESUMED.match(line)
            if m:
                args = pending.pop((m.group(1), m.group(2)), "") + m.group(3)
                yield m.group(2), args, int(m.group(4)), m.group(5)
                continue
            m = CALL.match(line)
            if m:
                yield m.group(2), m.group(3), int(m.group(4)), m.group(5)


def main():
    path, offset, n, body = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    mib = n * body / 1048576
    count = collections.Counter()
    moved = collections.Counter()
    sizes = {"read": collections.Counter(), "write": collections.Counter()}
    wanted = {"read": collections.Counter(), "write": collections.Counter()}
    for name, args, ret, err in calls(path, offset):
        if name == "epoll_wait":
            count["epoll_wait"] += 1
            if ret == 0:
                count["epoll_wait empty"] += 1
            continue
        kind = "read" if name in READS else "write" if name in WRITES else "splice" if name == "splice" else None
        if kind is None:
            continue
        want = asked(name, args)
        count[kind] += 1
        if ret < 0:
            count[f"{kind} {err or 'error'}"] += 1
            continue
        if kind == "read" and ret == 0:
            count["read end"] += 1
        if kind == "write" and ret < want:
            count["write short"] += 1
        moved[kind] += ret
        if kind in sizes:
            wanted[kind][want] += 1
            bucket = 0 if ret == 0 else 1 << (ret - 1).bit_length()
            sizes[kind][bucket] += 1

    print(f"relay calls ({n} requests, {mib:.1f} MiB of bodies): per request / per MiB")
    for key in ("read", "read EAGAIN", "read end", "write", "write short", "write EAGAIN", "splice",
                "splice EAGAIN", "epoll_wait", "epoll_wait empty"):
        if count[key]:
            per_mib = f" / {count[key] / mib:.1f}" if body > 4096 else ""
            print(f"  {key}: {count[key] / n:.2f}{per_mib}")
    for kind in ("read", "write"):
        done = count[kind] - sum(v for k, v in count.items() if k.startswith(kind + " ") and k != f"{kind} end"
                                 and k != f"{kind} short")
        if done <= 0:
            continue
        top = ", ".join(f"{size} x{c}" for size, c in wanted[kind].most_common(3))
        hist = ", ".join(f"<={size}: {c / done:.0%}" for size, c in sorted(sizes[kind].items()))
        print(f"  {kind}s: {moved[kind] / done:,.0f} bytes a call; asked {top}; got {hist}")


if __name__ == "__main__":
    main()
