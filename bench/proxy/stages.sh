#!/usr/bin/env bash
# Where HTTP/1.1 keep-alive requests spend their time, before, inside and behind each proxy (run
# by hand, as root): the engine harnesses and HAProxy on the proxy cores in front of the nginx
# upstream, as in ab.sh, measured in turn round after round while stages_capture records every
# segment on loopback; stages.py follows each request through the proxy by an id in its target
# and prints the stages' percentiles (proxy in, nginx, proxy out, wrk's turn). At the end, each
# stage's median p99 over the rounds, per proxy.
#
#   bench/proxy/stages.sh --harness base=PATH [--harness new=PATH] [--rounds 4] [--duration 4]
#                         [--capture 2] [--upstream-cpus 0-1] [--proxy-cpus 2-3]
#                         [--load-cpus 4-6] [--capture-cpu 7] [--from-start]
#
# wrk runs a thread per load core with 64 connections; its script gives each request the target
# "/?<thread><count>", which both proxies forward as it is (nginx serves the page for it). The
# capture runs for --capture seconds from 1 s into each run, on a core of its own; it costs the
# kernel a copy of each segment's headers on every send, alike for every proxy. With
# --from-start the capture begins half a second before wrk instead (its ring set up by then)
# and the stages are also shown by when in the run a request came (stages.py --start).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
rounds=4 duration=4 capture=2
upstream_cpus=0-1 proxy_cpus=2-3 load_cpus=4-6 capture_cpu=7 from_start=""
names=()
declare -A binary
while [[ $# -gt 0 ]]; do
  case "$1" in
    --harness) names+=("${2%%=*}"); binary[${2%%=*}]="${2#*=}"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --capture) capture="$2"; shift 2 ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    --capture-cpu) capture_cpu="$2"; shift 2 ;;
    --from-start) from_start=--start; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ ${#names[@]} -gt 0 ]] || { echo "give at least one --harness NAME=PATH" >&2; exit 2; }
for tool in nginx haproxy wrk openssl python3 curl taskset cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/processes.sh"
load_threads=$(cpu_count "$load_cpus")
load_connections=64
# shellcheck source=bench/proxy/configs.sh
source "$here/configs.sh"
# shellcheck source=bench/proxy/case_proxies.sh
source "$here/case_proxies.sh"
trap 'stop_started; rm -rf "$work"' EXIT

cc -O2 -o "$work/capture" "$here/stages_capture.c"
cat > "$work/ids.lua" <<'LUA'
local count = 0
function setup(thread)
  threads = (threads or 0) + 1
  thread:set("id", threads)
end
function request()
  count = count + 1
  return wrk.format(nil, string.format("/?%d%012d", id, count))
end
LUA

start_case_proxies "$work" 2 2 http

# Voluntary context switches (sleeps) of all the threads of the given processes.
sleeps() {
  local sum=0 p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*/status; do sum=$((sum + $(awk '/^voluntary_ctxt_switches/{print $2}' "$t" 2>/dev/null || echo 0))); done
  done
  echo "$sum"
}
# The local ports of a process's connections to the upstream.
upstream_ports() {
  ss -Htnp state established "( dport = :$up_http )" | awk -v p="pid=$1," 'index($0, p) {print $3}' | paste -sd' '
}
# shellcheck disable=SC2207
nginx_workers=($(ps -o pid= --ppid "$upstream_pid"))
echo "cores: upstream $upstream_cpus, proxies $proxy_cpus, wrk $load_cpus ($load_threads threads), capture $capture_cpu; ${duration}s a run, ${capture}s captured"
results="$work/results"
for r in $(seq 1 "$rounds"); do
  for p in "${proxies[@]}"; do
    read -r stolen whole <<<"$(python3 "$here/steal.py" "$proxy_cpus")"
    pooled0=$(upstream_ports "${pid[$p]}")
    if [[ -n "$from_start" ]]; then
      taskset -c "$capture_cpu" "$work/capture" "$capture" "$work/capture.bin" 2> /dev/null &
      capturing=$!
      sleep 0.5
    fi
    taskset -c "$load_cpus" wrk -t"$load_threads" -c"$load_connections" -d"${duration}s" --latency -s "$work/ids.lua" \
      -H 'Host: bench.test' "http://127.0.0.1:${web[$p]}/" > "$work/wrk.out" 2>&1 &
    load=$!
    proxy0=$(sleeps "${pid[$p]}") nginx0=$(sleeps "${nginx_workers[@]}") start=$(date +%s.%N)
    if [[ -n "$from_start" ]]; then
      wait "$capturing"
    else
      sleep 1
      taskset -c "$capture_cpu" "$work/capture" "$capture" "$work/capture.bin" 2> /dev/null
    fi
    # wrk's own while it still runs (its process is gone after), over the time so far.
    wrk_sleeps=$(sleeps "$load") wrk_time=$(python3 -c "import sys, time; print(time.time() - float(sys.argv[1]))" "$start")
    wait "$load" || true
    proxy1=$(sleeps "${pid[$p]}") nginx1=$(sleeps "${nginx_workers[@]}")
    pooled1=$(upstream_ports "${pid[$p]}")
    steal=$(python3 "$here/steal.py" "$proxy_cpus" "$stolen" "$whole")
    rate=$(awk '/Requests\/sec/{print $2}' "$work/wrk.out")
    per_request=$(python3 - "${rate:-1}" "$duration" "$((proxy1 - proxy0))" "$((nginx1 - nginx0))" "$wrk_sleeps" "$wrk_time" <<'PY'
import sys
rate, duration, proxy, nginx, wrk, wrk_time = map(float, sys.argv[1:])
requests = rate * duration
line = f"proxy {proxy / requests:.4f}, nginx {nginx / requests:.3f}, wrk "
print(line + (f"{wrk / (rate * wrk_time):.3f}" if wrk else "n/a (it ended first)"))
PY
)
    echo "$p, round $r: $rate requests/s, wrk's p99 $(awk '/ 99%/{print $2}' "$work/wrk.out"), steal $steal%; sleeps a request: $per_request; upstream connections $(wc -w <<<"$pooled0") before, $(comm -13 <(tr ' ' '\n' <<<"$pooled0" | sort) <(tr ' ' '\n' <<<"$pooled1" | sort) | grep -c . || true) new after the run"
    python3 "$here/stages.py" $from_start "$work/capture.bin" "${web[$p]}" "$up_http" "$p" "$results"
  done
done
echo
echo "median p99 of each stage over the rounds, us:"
python3 - "$results" <<'PY'
import collections, statistics, sys
by = collections.defaultdict(list)
for line in open(sys.argv[1]):
    p, stage, value = line.split()
    by[(p, stage)].append(float(value))
for p in dict.fromkeys(k[0] for k in by):
    print(f"  {p:10s} " + "  ".join(f"{s} {statistics.median(v):.0f}" for (q, s), v in by.items() if q == p))
PY
