#!/usr/bin/env bash
# Builds the release binaries with profile-guided and link-time optimisation (GCC): an
# instrumented build of the executables, a training load through the instrumented engine
# harness (the cases of bench/proxy/run.sh, shorter: HTTP/1.1, TLS keep-alive, full and resumed
# TLS handshakes, HTTP/2 and TCP passthrough, against an nginx upstream on loopback), then the
# optimised build from the profile it wrote, linked with OMBRIX_LTO (--no-lto: without). The
# profile is made afresh on every run and never kept in the tree; the executables share the
# engine's objects, so ombrix gets the harness's profile for the request path (its cluster
# code, which the training does not run, is optimised as in the plain build).
#
#   scripts/build-release.sh [--out build-release] [--targets "engine-harness ombrix"]
#                            [--duration 3s] [--jobs N] [--no-lto]
#                            [--upstream-cpus 0-1] [--proxy-cpus 2-3] [--load-cpus 4-7]
#   build-release/engine/cmd/harness/engine-harness, build-release/pkg/cmd/ombrix/ombrix
#
# The instrumented build is kept beside the output (OUT-profile-generate), so that a second run
# compiles only what changed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-release"
targets="engine-harness ombrix"
duration=3s
jobs=$(nproc)
lto=ON
if [[ "$(nproc)" -ge 8 ]]; then
  upstream_cpus=0-1 proxy_cpus=2-3 load_cpus=4-7
else
  upstream_cpus="" proxy_cpus="" load_cpus=""
fi
while [[ $# -gt 0 ]]; do
  case "$1" in
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --targets) targets="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-lto) lto=OFF; shift ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in nginx wrk h2load openssl python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
gen="$out-profile-generate"
profile="$gen/pgo-profile"
# shellcheck disable=SC2206
target_list=($targets)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTS=OFF "${@:2}" >/dev/null
}

echo "instrumented build in $gen"
configure "$gen" -DOMBRIX_PGO=generate -DOMBRIX_PGO_DIR="$profile"
cmake --build "$gen" -j"$jobs" --target "${target_list[@]}"

# Training: one instrumented harness in front of the upstream, the cases in turn.
echo "training load, $duration a case"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$root/bench/proxy/processes.sh"
# shellcheck source=bench/proxy/configs.sh
source "$root/bench/proxy/configs.sh"
trap 'stop_started; rm -rf "$work"' EXIT
pin() {
  local cpus="$1"; shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
up_http=$(port); up_https=$(port); web=$(port); websecure=$(port); tls12=$(port); passthrough=$(port)
write_case_files "$work"
write_case_upstream_config "$work" 2 "$up_http" "$up_https"
write_case_harness_config "$work" "$web" "$websecure" "$tls12" "$passthrough" "$up_http" "$up_https"
pin "$upstream_cpus" nginx -c "$work/up/nginx.conf" -p "$work/up" &
started $!
# A profile of older sources would not fit the objects.
rm -rf "$profile"
# Started as a plain command (not through pin's subshell), so that $! is the harness itself.
${proxy_cpus:+taskset -c "$proxy_cpus"} "$gen/engine/cmd/harness/engine-harness" --static "$work/static.yaml" \
  --dynamic "$work/dynamic.yaml" --workers 2 2> "$work/harness.log" &
harness=$!
started "$harness"
wait_for() {
  for _ in $(seq 1 100); do
    if curl -sfk --max-time 1 "$@" -o /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "not answering: $*" >&2; cat "$work/harness.log" >&2; exit 1
}
wait_for "http://127.0.0.1:$up_http/"
wait_for -H 'Host: bench.test' "http://127.0.0.1:$web/"
wait_for -H 'Host: bench.test' "https://127.0.0.1:$websecure/"
wait_for "https://localhost:$tls12/"
wait_for "https://127.0.0.1:$passthrough/"
load() { pin "$load_cpus" "$@" > "$work/load.out" 2>&1 || { cat "$work/load.out" >&2; exit 1; }; }
host=(-H "Host: bench.test")
load wrk -t4 -c64 -d"$duration" "${host[@]}" "http://127.0.0.1:$web/"
load wrk -t4 -c64 -d"$duration" "${host[@]}" "https://127.0.0.1:$websecure/"
load wrk -t4 -c64 -d"$duration" "${host[@]}" -H "Connection: close" "https://127.0.0.1:$websecure/"
load wrk -t4 -c64 -d"$duration" -H "Connection: close" "https://localhost:$tls12/"
load h2load -c64 -m10 -t4 -D"${duration%s}" -H ":authority: bench.test" "https://127.0.0.1:$websecure/"
load wrk -t4 -c64 -d"$duration" "https://127.0.0.1:$passthrough/"
load wrk -t4 -c64 -d"$duration" "https://127.0.0.1:$passthrough/big"
# The profile is written when the harness returns from main.
kill -TERM "$harness"
wait "$harness" || { rc=$?; echo "the instrumented harness failed ($rc):" >&2; tail "$work/harness.log" >&2; exit 1; }
[[ -n "$(find "$profile" -name '*.gcda' -print -quit 2>/dev/null)" ]] \
  || { echo "no profile written to $profile" >&2; exit 1; }
echo "profile: $(find "$profile" -name '*.gcda' | wc -l) units"

echo "optimised build in $out"
# The profile is taken per unit before the link, so the instrumented build needs no LTO.
configure "$out" -DOMBRIX_PGO=use -DOMBRIX_PGO_DIR="$profile" -DOMBRIX_LTO="$lto"
# Every object again: the build cannot tell which of them a new profile changes.
cmake --build "$out" -j"$jobs" --clean-first --target "${target_list[@]}"
