#!/usr/bin/env python3
"""Heap allocations in a callgrind profile (used by bench/proxy/profile.sh).

Counts the calls into operator new and into the malloc family, the latter only from callers
other than operator new (glibc's operator new calls malloc; jemalloc's does not), so each
allocation counts once with either allocator. Prints the total.

  callgrind_allocs.py callgrind.out.PID...
"""
import re
import sys

NEW = re.compile(r"^operator new|^_Znw|^_Zna")
MALLOC = {"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign",
          "mallocx", "rallocx"}


def count(path):
    names = {}
    total = 0
    fn = cfn = ""

    def name(spec):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?", spec)
        if not m:
            return spec.strip()
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        return names.get(m.group(1), "")

    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("fn="):
                fn = name(line[3:])
            elif line.startswith("cfn="):
                cfn = name(line[4:])
            elif line.startswith("calls="):
                n = int(line[6:].split()[0])
                base = cfn.split("(")[0].split("'")[0]
                if NEW.match(cfn):
                    total += n
                elif base in MALLOC and not NEW.match(fn):
                    total += n
    return total


print(sum(count(p) for p in sys.argv[1:]))
