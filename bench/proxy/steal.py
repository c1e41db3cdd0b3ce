#!/usr/bin/env python3
"""Prints the time the host took from the given cores (/proc/stat's steal) and their whole time,
in clock ticks: "steal total". With two such snapshots, prints the steal's percentage between them.

  steal.py 2-3            -> "1234 567890"
  steal.py 2-3 1234 567890 -> "4.1"   (percent of the cores' time stolen since that snapshot)
"""
import sys


def cpus(spec):
    if not spec:
        return None
    out = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def snapshot(wanted):
    steal = total = 0
    for line in open("/proc/stat"):
        name, *fields = line.split()
        if wanted is None:
            if name != "cpu":
                continue
        elif not (name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in wanted):
            continue
        ticks = [int(f) for f in fields[:8]]  # user nice system idle iowait irq softirq steal
        steal += ticks[7]
        total += sum(ticks)
    return steal, total


def main():
    spec = sys.argv[1] if len(sys.argv) > 1 else ""
    steal, total = snapshot(cpus(spec))
    if len(sys.argv) > 3:
        before_steal, before_total = int(sys.argv[2]), int(sys.argv[3])
        spent = total - before_total
        print(f"{100.0 * (steal - before_steal) / spent:.1f}" if spent > 0 else "nan")
    else:
        print(steal, total)


main()
