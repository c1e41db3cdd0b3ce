#!/usr/bin/env bash
# Builds everything and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Relative paths in ccache's hash, so clones in other folders share its cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The benchmarks are built too (not run) so that they keep compiling.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
cd build && ctest -j"$jobs" --output-on-failure --timeout 600
