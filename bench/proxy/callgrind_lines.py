#!/usr/bin/env python3
"""The code a request touches, from a callgrind dump taken with --dump-instr=yes (profile.sh
--cache-sim takes one): the 64-byte lines of code executed at least every other request, the
bytes of those instructions, and their share of the lines (density), in all and per function.

The simulated instruction-cache misses move by some 50 a request with the layout alone (a
change elsewhere shifts the code); the lines touched follow what runs, so they tell whether a
change shortened the path.

    callgrind_lines.py DUMP REQUESTS [--object NAME] [--binary PATH] [--top N]

--binary (the profiled executable) adds the instructions' bytes (from objdump) and the density.
"""
import argparse
import collections
import re
import subprocess


def read_dump(path, object_part):
    """Executions and first-level instruction misses per instruction address of the objects
    whose name contains `object_part`, and each address's function."""
    names = {"ob": {}, "fn": {}}
    obj = fn = None
    last = 0
    skip = False  # the cost line after "calls=" is the call's inclusive cost
    runs, misses, func = collections.Counter(), collections.Counter(), {}
    events = []
    for line in open(path):
        line = line.rstrip("\n")
        if not line:
            continue
        if line.startswith("events:"):
            events = line.split()[1:]
            continue
        if line[0].isdigit() or line[0] in "+-*":
            parts = line.split()
            p = parts[0]
            if p.startswith("0x"):
                addr = int(p, 16)
            elif p[0] == "+":
                addr = last + int(p[1:])
            elif p[0] == "-":
                addr = last - int(p[1:])
            elif p == "*":
                addr = last
            else:
                addr = int(p)
            last = addr
            if skip:
                skip = False
                continue
            if obj is not None and object_part in obj:
                costs = dict(zip(events, (int(x) for x in parts[2:])))
                runs[addr] += costs.get("Ir", 0)
                misses[addr] += costs.get("I1mr", 0)
                func[addr] = fn
            continue
        key, _, value = line.partition("=")
        if key in ("ob", "cob", "fn", "cfn"):
            table = names["ob" if key in ("ob", "cob") else "fn"]
            m = re.match(r"\((\d+)\)(?: (.*))?", value)
            name = value
            if m:
                if m.group(2) is not None:
                    table[m.group(1)] = m.group(2)
                name = table.get(m.group(1), value)
            if key == "ob":
                obj = name
            elif key == "fn":
                fn = name
        elif key == "calls":
            skip = True
    return runs, misses, func


def instruction_sizes(binary):
    sizes = {}
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", binary], capture_output=True, text=True).stdout
    addrs = sorted(int(m.group(1), 16) for m in re.finditer(r"^\s+([0-9a-f]+):\t", out, re.M))
    for a, b in zip(addrs, addrs[1:]):
        sizes[a] = b - a
    return sizes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dump")
    ap.add_argument("requests", type=int)
    ap.add_argument("--object", default="", help="only objects whose path contains this")
    ap.add_argument("--binary", help="the profiled executable, for the bytes and the density")
    ap.add_argument("--top", type=int, default=0, help="list the N functions with the most lines")
    args = ap.parse_args()
    runs, misses, func = read_dump(args.dump, args.object)
    sizes = instruction_sizes(args.binary) if args.binary else {}
    hot = [a for a, n in runs.items() if n >= args.requests / 2]
    lines = {a >> 6 for a in hot}
    per = collections.defaultdict(lambda: [set(), 0, 0])  # lines, bytes, misses
    for a in hot:
        e = per[func[a]]
        e[0].add(a >> 6)
        e[1] += min(sizes.get(a, 0), 15)
    for a, m in misses.items():
        per[func[a]][2] += m
    n = args.requests
    text = f"code touched per request: {len(lines)} lines of 64 bytes, {len(hot)} instructions"
    if sizes:
        hot_bytes = sum(e[1] for e in per.values())
        text += f", {hot_bytes} bytes (density {hot_bytes / (64 * len(lines)):.2f})"
    print(text)
    rows = sorted(per.items(), key=lambda kv: -len(kv[1][0]))
    for name, (ls, b, m) in rows[: args.top]:
        dens = f" density {b / (64 * len(ls)):.2f}" if sizes and ls else ""
        print(f"  {len(ls):4d} lines {m / n:7.1f} misses{dens}  {name[:140]}")


if __name__ == "__main__":
    main()
