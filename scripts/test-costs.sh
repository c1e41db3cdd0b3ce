#!/usr/bin/env bash
# Measures what each test file costs compiled alone and writes cmake/test-costs.txt, which the
# test executables' unity batches weigh: configures a build directory with every test file its
# own unit (OMBRIX_TEST_UNITY_COST=0) and scripts/step-times.sh as the launcher, compiles only
# the test files' objects (and the precompiled header and generated sources they need), and
# turns the step times into the table. Run it on a quiet machine after test files were added or
# grew much; only the ratios between files matter.
#
#   scripts/test-costs.sh [BUILD_DIR [JOBS]]     # default build-test-costs, nproc
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-test-costs}
jobs=${2:-$(nproc)}
log="$root/$dir/test-costs.log"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCH=ON \
  -DOMBRIX_TEST_UNITY_COST=0 -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/step-times.sh" \
  -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/step-times.sh" >/dev/null
rm -f "$log"
mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*_test\.cpp\.o\): .*/\1/p')
# The objects already built would not be timed again.
ninja -C "$dir" -t clean "${objects[@]}" >/dev/null
CCACHE_DISABLE=1 OMBRIX_STEP_LOG="$log" ninja -C "$dir" -j "$jobs" "${objects[@]}"

python3 - "$root" "$dir" "$log" >cmake/test-costs.txt <<'EOF'
import json, os, shlex, sys

root, build, log = sys.argv[1:]
build = os.path.abspath(build)
sources = {}
for c in json.load(open(os.path.join(build, "compile_commands.json"))):
    args = shlex.split(c["command"])
    out = os.path.normpath(os.path.join(c["directory"], args[args.index("-o") + 1]))
    if c["file"].endswith("_test.cpp"):
        sources[out] = os.path.relpath(c["file"], root)
costs = {}
for line in open(log):
    user, system, _, out = line.split(maxsplit=3)
    out = os.path.normpath(os.path.join(build, out.strip()))
    if out in sources:
        costs[sources[out]] = float(user) + float(system)
print("# What each test file costs compiled alone (CPU-s, user + system; its own unit with the test")
print("# executables' flags and precompiled header), which the unity batches of the test executables")
print("# weigh (OMBRIX_TEST_UNITY_COST in cmake/OmbrixPackage.cmake). Measured again by")
print("# scripts/test-costs.sh; only the ratios between files matter.")
for src in sorted(costs):
    print(f"{costs[src]:.1f} {src}")
EOF
echo "cmake/test-costs.txt: $(grep -vc '^#' cmake/test-costs.txt) test files"
