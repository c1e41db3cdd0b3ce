#!/usr/bin/env bash
# Where a proxy's CPU time goes under one fixed load (run by hand): Ombrix's engine harness and
# HAProxy, HTTP/1.1 keep-alive in front of one nginx upstream on loopback, each measured in turn
# under the same wrk load. Per request: user and system CPU time of the proxy process,
# voluntary and involuntary context switches; per thread: its share of one core over the run
# (how busy each loop is) and how many client connections each loop's epoll instance watches
# (whether the load splits evenly across them). Callgrind's counts
# (profile.sh) see user space only; this shows the kernel's share and a loop's idle time.
#
# Every process is pinned: the proxies on --proxy-cpus with --workers threads, nginx (one
# worker) and wrk on --load-cpus. When the load cores are the bottleneck the proxies run below
# a full core each, and the per-request figures are what compares them.
#
#   bench/proxy/cpu_split.sh [--workers 2] [--duration 10] [--connections 64] [--runs 2]
#                            [--proxy-cpus 2-3] [--load-cpus 4] [--harness PATH] [--tls] [--close]
#
# --close sends "Connection: close": a connection per request, with --tls a full handshake each.
#
# --tcp measures run.sh's TCP passthrough row instead, on its cores: TLS to the upstream's TLS
# port through a catch-all HostSNI router with passthrough (HAProxy in TCP mode), nginx with
# --upstream-workers workers (default --workers) on --upstream-cpus (default 0-1), wrk on
# --load-cpus (default 4-7). Beside the proxy's figures it prints the upstream's and the load's
# CPU time and sleeps a request, the kernel's TCP segments a request, wrk's latency percentiles
# and how each set of cores spent its time (user, system, softirq, idle, steal, and the share
# of its ksoftirqd threads): which of the three is saturated.
#
#   bench/proxy/cpu_split.sh --tcp [--path /big] [--upstream-workers N] [--upstream-cpus 0-1] ...
#
# --h2 measures run.sh's HTTP/2 row on the same cores and processes as --tcp: h2load over TLS
# (ALPN h2, --connections connections of 10 streams, a thread per load core) to the TLS
# terminating entry point, the harness and HAProxy routing to the upstream's plain port.
#
#   bench/proxy/cpu_split.sh --h2 [--upstream-workers N] [--upstream-cpus 0-1] ...
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
workers=2
duration=10
connections=64
runs=2
proxy_cpus=2-3
load_cpus=""
upstream_cpus=0-1
upstream_workers=""
tls=0
tcp=0
h2=0
path=/
close=()
harness="$root/build/engine/cmd/harness/engine-harness"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --upstream-workers) upstream_workers="$2"; shift 2 ;;
    --tcp) tcp=1; shift ;;
    --h2) h2=1; tcp=1; shift ;;
    --path) path="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    --tls) tls=1; shift ;;
    --close) close=(-H 'Connection: close'); shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in nginx haproxy wrk h2load openssl python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x "$harness" ]] || { echo "missing $harness: build the engine-harness target" >&2; exit 1; }
if [[ -z "$load_cpus" ]]; then
  load_cpus=4
  [[ "$tcp" == 1 ]] && load_cpus=4-7
fi
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/processes.sh"
# One wrk thread per load core.
load_threads=$(cpu_count "$load_cpus")
# shellcheck source=bench/proxy/configs.sh
source "$here/configs.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

# One run: the load against the proxy while its threads' counters are read before and after.
measure() {
  local name="$1" pid="$2" port="$3" url="$4" load
  shift 4
  if [[ "$h2" == 1 ]]; then
    load=(taskset -c "$load_cpus" h2load -c"$connections" -m10 -t"$load_threads" -D"$duration"
          -H ':authority: bench.test' "$url")
  else
    load=(taskset -c "$load_cpus" wrk -t"$load_threads" -c"$connections" -d"${duration}s" --latency
          -H 'Host: bench.test' "${close[@]}" "$url")
  fi
  python3 "$here/cpu_split.py" --name "$name" --pid "$pid" --port "$port" --duration "$duration" "$@" -- "${load[@]}"
}

# Both proxies on their cores, with the configuration files of $work.
start_proxies() {
  taskset -c "$proxy_cpus" "$harness" --static "$work/static.yaml" --dynamic "$work/dynamic.yaml" \
    --workers "$workers" 2> "$work/harness.log" &
  started $!
  ombrix_pid=$!
  taskset -c "$proxy_cpus" haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
  started $!
  haproxy_pid=$!
}

if [[ "$tcp" == 1 ]]; then
  up_http=$(port); up_https=$(port)
  declare -A web websecure tls12 passthrough
  for p in ombrix haproxy; do web[$p]=$(port); websecure[$p]=$(port); tls12[$p]=$(port); passthrough[$p]=$(port); done
  write_case_files "$work"
  write_case_upstream_config "$work" "${upstream_workers:-$workers}" "$up_http" "$up_https"
  taskset -c "$upstream_cpus" nginx -c "$work/up/nginx.conf" -p "$work/up" &
  started $!
  upstream_pid=$!
  write_haproxy_case_config "$work" "$workers" "$up_http" "$up_https" \
    "${web[haproxy]}" "${websecure[haproxy]}" "${tls12[haproxy]}" "${passthrough[haproxy]}"
  write_case_harness_config "$work" "${web[ombrix]}" "${websecure[ombrix]}" "${tls12[ombrix]}" \
    "${passthrough[ombrix]}" "$up_http" "$up_https"
  start_proxies
  # The entry point measured: TLS passthrough, or with --h2 the TLS terminating one.
  declare -A target
  for p in ombrix haproxy; do
    if [[ "$h2" == 1 ]]; then target[$p]=${websecure[$p]}; else target[$p]=${passthrough[$p]}; fi
  done
  what="TLS passthrough of $path"
  [[ "$h2" == 1 ]] && what="HTTP/2 over TLS (h2load, 10 streams a connection)"
  for p in ombrix haproxy; do
    ok=0
    for _ in $(seq 1 100); do
      if curl -sfk --max-time 1 -H 'Host: bench.test' "https://127.0.0.1:${target[$p]}$path" -o /dev/null; then ok=1; break; fi
      sleep 0.1
    done
    [[ "$ok" == 1 ]] || { echo "$p is not answering" >&2; cat "$work/harness.log" "$work/haproxy.log" >&2; exit 1; }
  done
  extra=(--process "upstream=$upstream_pid" --cores "upstream=$upstream_cpus" --cores "proxy=$proxy_cpus"
         --cores "load=$load_cpus")
  echo "cores: upstream $upstream_cpus (nginx, ${upstream_workers:-$workers} workers), proxies $proxy_cpus ($workers workers)," \
    "load $load_cpus ($load_threads threads, $connections connections); $what;" \
    "${duration}s a run; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for p in ombrix haproxy; do
    if [[ "$h2" == 1 ]]; then
      taskset -c "$load_cpus" h2load -c"$connections" -m10 -t"$load_threads" -D2 -H ':authority: bench.test' \
        "https://127.0.0.1:${target[$p]}/" > /dev/null
    else
      taskset -c "$load_cpus" wrk -t"$load_threads" -c"$connections" -d2s "https://127.0.0.1:${target[$p]}$path" > /dev/null
    fi
  done
  for _ in $(seq 1 "$runs"); do
    for p in ombrix haproxy; do
      pid_var="${p}_pid"
      measure "$p" "${!pid_var}" "${target[$p]}" "https://127.0.0.1:${target[$p]}$path" "${extra[@]}"
    done
  done
  exit 0
fi

up=$(port); web_ombrix=$(port); web_haproxy=$(port)

write_upstream_config "$work" "$up" 1
taskset -c "$load_cpus" nginx -c "$work/nginx.conf" -p "$work" &
started $!

scheme=http
haproxy_tls=""
if [[ "$tls" == 1 ]]; then
  scheme=https
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$work/bench.key" -out "$work/bench.crt" 2>/dev/null
  cat "$work/bench.crt" "$work/bench.key" > "$work/bench.pem"
  haproxy_tls="ssl crt $work/bench.pem alpn http/1.1"
fi
write_harness_config "$work" "$web_ombrix" "$up" "$tls"
if [[ "$tls" == 1 ]]; then
  cat >> "$work/dynamic.yaml" <<YAML
tls:
  certificates:
    - certFile: $work/bench.crt
      keyFile: $work/bench.key
YAML
fi
write_haproxy_config "$work/haproxy.cfg" "$workers" "$up" "bind 127.0.0.1:$web_haproxy $haproxy_tls"

start_proxies

wait_for() {
  for _ in $(seq 1 100); do
    if curl -sfk --max-time 1 -H 'Host: bench.test' "$1" -o /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "not answering: $1" >&2; cat "$work/harness.log" "$work/haproxy.log" >&2; exit 1
}
wait_for "$scheme://127.0.0.1:$web_ombrix/"
wait_for "$scheme://127.0.0.1:$web_haproxy/"

echo "cores: proxies $proxy_cpus ($workers workers), nginx (1 worker) and wrk ($load_threads threads, $connections connections) $load_cpus; ${duration}s a run; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# A warm-up for both (pools, upstream connections), then the runs alternate.
taskset -c "$load_cpus" wrk -t"$load_threads" -c"$connections" -d2s -H 'Host: bench.test' "${close[@]}" "$scheme://127.0.0.1:$web_ombrix/" > /dev/null
taskset -c "$load_cpus" wrk -t"$load_threads" -c"$connections" -d2s -H 'Host: bench.test' "${close[@]}" "$scheme://127.0.0.1:$web_haproxy/" > /dev/null
for _ in $(seq 1 "$runs"); do
  measure ombrix "$ombrix_pid" "$web_ombrix" "$scheme://127.0.0.1:$web_ombrix/"
  measure haproxy "$haproxy_pid" "$web_haproxy" "$scheme://127.0.0.1:$web_haproxy/"
done
