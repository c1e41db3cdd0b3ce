#!/usr/bin/env python3
"""Checks that packages reach each other only through their ombrix_package DEPS.

Every include of a header of another package must be covered by the including package's
dependencies: DEPS (followed transitively, as CMake propagates them) and PRIVATE_DEPS (not
followed further); test files (*_test.cpp), fuzz targets (*_fuzz.cpp) and test helpers
(*_testing.h, *_testing.cpp) may also use TEST_DEPS. A dependency must not point at a higher tree
(platform < lib < engine < mesh < pkg), and packages must not depend on each other in a cycle.

  scripts/check-layering.py            # prints each violation, exits 1 when there is one
"""
import os
import re
import sys

TREES = ["platform", "lib", "engine", "mesh", "pkg"]
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL = re.compile(r"ombrix_package\s*\((.*?)\)\s*(?:\n|$)", re.S)
KEYWORDS = {"DEPS", "PRIVATE_DEPS", "TEST_DEPS", "PCH", "SOURCES", "PUBLIC_DEFINITIONS", "NAME",
            "NO_WARNINGS", "TEST_GROUP", "ALONE"}


def target_name(rel):
    parts = rel.split("/")
    rest = [p for p in parts[1:] if p != "pkg"]
    return "_".join([parts[0]] + rest).replace("-", "_")


def tree_of_target(name):
    prefix = name.split("_", 1)[0]
    return prefix if prefix in TREES else None


def parse_package(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"#[^\n]*", "", text)
    m = CALL.search(text)
    if not m:
        return None
    deps = {"DEPS": set(), "PRIVATE_DEPS": set(), "TEST_DEPS": set()}
    name = None
    current = None
    for token in m.group(1).split():
        if token in KEYWORDS:
            current = token
            continue
        if current == "NAME":
            name = token
        elif current in deps:
            deps[current].add(token)
    return name, deps


def load_packages():
    packages = {}  # dir (relative) -> {"name", "deps"}
    for tree in TREES:
        base = os.path.join(ROOT, tree)
        if not os.path.isdir(base):
            continue
        for dirpath, _, files in os.walk(base):
            if "CMakeLists.txt" not in files:
                continue
            parsed = parse_package(os.path.join(dirpath, "CMakeLists.txt"))
            if parsed is None:
                continue
            rel = os.path.relpath(dirpath, ROOT)
            name, deps = parsed
            packages[rel] = {"name": name or target_name(rel), "deps": deps}
    return packages


def owning_package(path, dirs):
    d = os.path.dirname(path)
    while d:
        if d in dirs:
            return d
        d = os.path.dirname(d)
    return None


def is_test_file(path):
    base = os.path.basename(path)
    return base.endswith(("_test.cpp", "_fuzz.cpp")) or re.search(r"_testing\.(h|cpp)$", base) is not None


def closure(start, public):
    seen = set()
    stack = list(start)
    while stack:
        t = stack.pop()
        if t in seen:
            continue
        seen.add(t)
        stack.extend(public.get(t, ()))
    return seen


def find_cycle(graph):
    state = {}
    path = []

    def visit(n):
        state[n] = 1
        path.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return path[path.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        path.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def main():
    packages = load_packages()
    by_name = {p["name"]: d for d, p in packages.items()}
    public = {p["name"]: {t for t in p["deps"]["DEPS"] if t in by_name} for p in packages.values()}
    problems = []

    for d, p in sorted(packages.items()):
        own_rank = TREES.index(d.split("/")[0])
        for kind, targets in p["deps"].items():
            for t in sorted(targets):
                tree = tree_of_target(t)
                if tree and TREES.index(tree) > own_rank:
                    problems.append(f"{d}/CMakeLists.txt: {kind} {t}: a {d.split('/')[0]} "
                                    f"package may not depend on the higher tree {tree}")

    graph = {p["name"]: {t for k in ("DEPS", "PRIVATE_DEPS") for t in p["deps"][k] if t in by_name}
             for p in packages.values()}
    cycle = find_cycle(graph)
    if cycle:
        problems.append("package cycle: " + " -> ".join(cycle))

    dirs = set(packages)
    reach = {}
    for d, p in packages.items():
        direct = p["deps"]["DEPS"] | p["deps"]["PRIVATE_DEPS"]
        lib = closure(direct, public) | {p["name"]}
        reach[d] = (lib, lib | closure(p["deps"]["TEST_DEPS"], public))

    for d in sorted(dirs):
        for f in sorted(os.listdir(os.path.join(ROOT, d))):
            if not f.endswith((".h", ".cpp", ".cc")):
                continue
            rel = f"{d}/{f}"
            text = open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace").read()
            lib, test = reach[d]
            allowed = test if is_test_file(rel) else lib
            for inc in INCLUDE.findall(text):
                if inc.split("/")[0] not in TREES:
                    continue
                owner = owning_package(inc, dirs)
                if owner is None or owner == d:
                    continue
                needed = packages[owner]["name"]
                if needed not in allowed:
                    line = text[: text.find(inc)].count("\n") + 1
                    problems.append(f"{rel}:{line}: includes \"{inc}\" of {needed}, which is not "
                                    f"among the DEPS of {packages[d]['name']}")

    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layering: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-layering: {len(packages)} packages, no problem")
    return 0


if __name__ == "__main__":
    sys.exit(main())
