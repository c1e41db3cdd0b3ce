#!/usr/bin/env bash
# Measures what each test file costs compiled alone and writes cmake/test-costs.txt, which the
# test executables' unity batches weigh: configures a build directory with every test file its
# own unit (OMBRIX_TEST_UNITY_COST=0), builds what the test files' compiles need (the test
# precompiled header and the generated sources), then compiles each test file ROUNDS times, in a
# new random order each round (so that a change in the machine's load does not fall on one
# tree's files), JOBS at a time, and writes the median of each file's times into the table. Run
# it on a quiet machine after test files were added or grew much; only the ratios between files
# matter.
#
#   scripts/test-costs.sh [BUILD_DIR [JOBS [ROUNDS]]]     # default build-test-costs, nproc, 1
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-test-costs}
jobs=${2:-$(nproc)}
rounds=${3:-1}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCH=ON \
  -DOMBRIX_TEST_UNITY_COST=0 >/dev/null
# Not through the test objects themselves: the integration tests' wait for the binaries they
# run, which would build everything.
mapfile -t prerequisites < <(ninja -C "$dir" -t targets all |
  sed -n 's/^\(cmake_object_order_depends_target_[a-z_]*_tests\|[^:]*ombrix_test_pch[^:]*\.gch\): .*/\1/p' |
  grep -v integration)
ninja -C "$dir" -j "$jobs" "${prerequisites[@]}" >/dev/null

trap 'rm -f cmake/test-costs.new' EXIT
CCACHE_DISABLE=1 python3 - "$dir" "$jobs" "$rounds" >cmake/test-costs.new <<'EOF'
import concurrent.futures, json, os, random, shlex, statistics, subprocess, sys

build, jobs, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
units = [c for c in json.load(open(os.path.join(build, "compile_commands.json")))
         if c["file"].endswith("_test.cpp")]

# The compile's user + system time, the compiler's own processes included (the driver waits for
# them, so its resource usage holds theirs).
def cost(c):
    child = subprocess.Popen(shlex.split(c["command"]), cwd=c["directory"], stderr=subprocess.PIPE)
    errors = child.stderr.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{c['file']} does not compile alone:\n{errors}")
    return os.path.relpath(c["file"]), usage.ru_utime + usage.ru_stime

times = {}
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for _ in range(rounds):
        random.shuffle(units)
        for src, t in pool.map(cost, units):
            times.setdefault(src, []).append(t)
costs = {src: statistics.median(t) for src, t in times.items()}
print("# What each test file costs compiled alone (CPU-s, user + system; its own unit with the test")
print("# executables' flags and precompiled header), which the unity batches of the test executables")
print("# weigh (OMBRIX_TEST_UNITY_COST in cmake/OmbrixPackage.cmake). Measured again by")
print("# scripts/test-costs.sh; only the ratios between files matter.")
for src in sorted(costs):
    print(f"{costs[src]:.1f} {src}")
EOF
mv cmake/test-costs.new cmake/test-costs.txt
echo "cmake/test-costs.txt: $(grep -vc '^#' cmake/test-costs.txt) test files"
