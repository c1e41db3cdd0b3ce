#!/usr/bin/env bash
# Proxy benchmark (run by hand, not in CI): Ombrix's engine harness, HAProxy and nginx as
# proxies in front of one nginx upstream on loopback, in one run, each case measured for the
# three proxies in turn and printed with its ratio to HAProxy:
#   HTTP/1.1 keep-alive, TLS-terminated HTTP/1.1 keep-alive, full TLS handshakes (a new
#   connection per request over TLS 1.3, which wrk never resumes), resumed TLS handshakes (the
#   same over a TLS 1.2 listener: wrk keeps each connection's session and offers it again),
#   HTTP/2 over TLS (h2load), TCP passthrough of TLS (small and 1 MiB answers), resident memory
#   per idle keep-alive client connection; then
#   Ombrix alone while two configurations of 10,000 routers are swapped under load.
# Each case runs ROUNDS times (default 3), the proxies' order turned by one each round; a row
# shows the proxy's median requests a second and p99, its errors over all rounds, the median
# of its per-round ratios to HAProxy with their range, and the median of its per-round p99
# ratios with the count of rounds whose p99 was below HAProxy's. This machine's host steals
# time, so one 8 s run a proxy moves by a fifth either way: the medians of interleaved rounds
# are the figure.
#
# The upstream, the proxies and the load generators each run on their own cores (taskset), so
# the proxy's cores are the only variable; every proxy gets the same cores and worker count.
# Each row also shows the one-minute load average when it was measured and the share of the
# proxy cores' time the host took during it (steal, the median over the rounds): on a shared
# machine the figures move with both, the p99 most with the steal.
#
#   scripts/install-deps.sh && cmake --build build --target engine-harness
#   bench/proxy/run.sh [--workers 2] [--duration 8s] [--rounds 3] [--connections 64] [--idle 5000]
#                      [--upstream-cpus 0-1] [--proxy-cpus 2-3] [--load-cpus 4-7] [--harness PATH]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
workers=2
duration=8s
rounds=3
connections=64
idle=5000
harness="$root/build/engine/cmd/harness/engine-harness"
if [[ "$(nproc)" -ge 8 ]]; then
  upstream_cpus=0-1 proxy_cpus=2-3 load_cpus=4-7
else
  upstream_cpus="" proxy_cpus="" load_cpus=""
fi
while [[ $# -gt 0 ]]; do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds: a positive count, not $rounds" >&2; exit 2; }
for tool in nginx haproxy wrk h2load openssl python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x "$harness" ]] || { echo "missing $harness: build the engine-harness target" >&2; exit 1; }
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
[[ -f "$stream_module" ]] || { echo "missing $stream_module: run scripts/install-deps.sh" >&2; exit 1; }
# Thousands of idle connections, each with a client and a proxy end (and a few upstream ones).
ulimit -n "$(ulimit -Hn)"

# Runs a command on the given cores (or anywhere when none are given).
pin() {
  local cpus="$1"; shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
secs=${duration%s}

work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/processes.sh"
load_threads=$(cpu_count "$load_cpus")
(( load_threads > connections )) && load_threads=$connections
# shellcheck source=bench/proxy/configs.sh
source "$here/configs.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

up_http=$(port); up_https=$(port)
declare -A web websecure tls12 passthrough
for p in ombrix haproxy nginx; do
  web[$p]=$(port); websecure[$p]=$(port); tls12[$p]=$(port); passthrough[$p]=$(port)
done

write_case_files "$work"
mkdir -p "$work/peer"
chmod 755 "$work/peer"
write_case_upstream_config "$work" "$workers" "$up_http" "$up_https"
pin "$upstream_cpus" nginx -c "$work/up/nginx.conf" -p "$work/up" &
started $!

# HAProxy as a peer: HTTP mode with upstream connection reuse, TLS termination, TCP mode.
write_haproxy_case_config "$work" "$workers" "$up_http" "$up_https" \
  "${web[haproxy]}" "${websecure[haproxy]}" "${tls12[haproxy]}" "${passthrough[haproxy]}"
pin "$proxy_cpus" haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
started $!
haproxy_pid=$!

# nginx as a peer: proxy_pass with kept-alive upstream connections, TLS termination with
# HTTP/2, the stream module for passthrough; its workers bound to the proxy cores as the other
# two bind their threads. nginx 1.22 offers TLS 1.2 at most unless told
# otherwise; the others offer 1.3.
cat > "$work/peer/nginx.conf" <<NGINX
load_module $stream_module;
worker_processes $workers;
$(nginx_cpu_affinity "$workers")
daemon off;
pid $work/peer/nginx.pid;
error_log $work/peer/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  upstream upstream {
    server 127.0.0.1:$up_http;
    keepalive 200;
  }
  ssl_certificate $work/proxy.crt;
  ssl_certificate_key $work/proxy.key;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server {
    listen 127.0.0.1:${web[nginx]} backlog=4096;
    listen 127.0.0.1:${websecure[nginx]} ssl http2 backlog=4096;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { proxy_pass http://upstream; }
  }
  server {
    listen 127.0.0.1:${tls12[nginx]} ssl backlog=4096;
    ssl_protocols TLSv1.2;
    location / { proxy_pass http://upstream; }
  }
}
stream {
  server {
    listen 127.0.0.1:${passthrough[nginx]} backlog=4096;
    proxy_pass 127.0.0.1:$up_https;
  }
}
NGINX
pin "$proxy_cpus" nginx -c "$work/peer/nginx.conf" -p "$work/peer" &
started $!
nginx_pid=$!

write_case_harness_config "$work" "${web[ombrix]}" "${websecure[ombrix]}" "${tls12[ombrix]}" \
  "${passthrough[ombrix]}" "$up_http" "$up_https"
pin "$proxy_cpus" "$harness" --static "$work/static.yaml" --dynamic "$work/dynamic.yaml" --workers "$workers" \
  2> "$work/harness.log" &
started $!
ombrix_pid=$!

wait_for() {
  for _ in $(seq 1 100); do
    if curl -sfk --max-time 1 "$@" -o /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "not answering: $*" >&2; cat "$work/harness.log" "$work/haproxy.log" >&2; exit 1
}
wait_for "http://127.0.0.1:$up_http/"
for p in ombrix haproxy nginx; do
  wait_for -H 'Host: bench.test' "http://127.0.0.1:${web[$p]}/"
  wait_for -H 'Host: bench.test' "https://127.0.0.1:${websecure[$p]}/"
  wait_for "https://localhost:${tls12[$p]}/"
  wait_for "https://127.0.0.1:${passthrough[$p]}/"
done

loadavg() { cut -d' ' -f1 /proc/loadavg; }
# The share of the proxy cores' time the host took (steal) since a snapshot of steal.py's: a
# run's p99 follows it on this machine far more than it follows the proxy.
steal_snapshot() { python3 "$here/steal.py" "$proxy_cpus"; }
steal_since() { python3 "$here/steal.py" "$proxy_cpus" $1; }

# wrk on the load cores; prints "requests/s p99(ms) errors steal(%)".
bench() {
  local url="$1"; shift
  local out snap
  snap=$(steal_snapshot)
  out="$(pin "$load_cpus" wrk -t"$load_threads" -c"$connections" -d"$duration" --latency "$@" "$url" 2>&1 || true)"
  python3 - "$out" "$(steal_since "$snap")" <<'PY'
import re, sys
out, steal = sys.argv[1], sys.argv[2]
m = re.search(r"Requests/sec:\s+([\d.]+)", out)
if not m:
    print(f"0 nan -1 {steal}"); sys.exit()
rps = float(m.group(1))
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
p99 = ms(*m.groups()) if m else float("nan")
errors = 0
e = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
if e: errors += sum(int(x) for x in e.groups())
n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
if n: errors += int(n.group(1))
print(f"{rps:.0f} {p99:.2f} {errors} {steal}")
PY
}

# h2load over TLS (ALPN h2), 10 streams per connection; prints "requests/s p99(ms) errors
# steal(%)", the p99 from h2load's log of every request (h2load_p99.py).
bench_h2() {
  local url="$1"; shift
  local out p99 snap
  snap=$(steal_snapshot)
  rm -f "$work/h2load.log"  # h2load appends to its log
  out="$(pin "$load_cpus" h2load -c"$connections" -m10 -t"$load_threads" -D"$secs" --log-file="$work/h2load.log" \
         "$@" "$url" 2>&1 || true)"
  p99=$(python3 "$here/h2load_p99.py" "$work/h2load.log" 2>/dev/null || echo nan)
  rm -f "$work/h2load.log"
  python3 - "$out" "$p99" "$(steal_since "$snap")" <<'PY'
import re, sys
out, p99, steal = sys.argv[1], sys.argv[2], sys.argv[3]
m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
r = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
s = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
if not m or not r:
    print(f"0 nan -1 {steal}"); sys.exit()
errors = int(r.group(2)) + int(r.group(3)) + (int(s.group(3)) + int(s.group(4)) if s else 0)
print(f"{float(m.group(1)):.0f} {p99} {errors} {steal}")
PY
}

echo "workers=$workers connections=$connections duration=$duration rounds=$rounds idle=$idle"
echo "cores: upstream ${upstream_cpus:-any}, proxies ${proxy_cpus:-any}, load ${load_cpus:-any} ($load_threads threads)"
# Measured first, on fresh processes: the load cases leave pools behind that would hide what
# an idle connection costs.
echo "resident memory per idle keep-alive client connection ($idle connections, one request each):"
printf '%-8s %12s %12s %14s %10s\n' "proxy" "before KiB" "after KiB" "bytes/conn" "/ HAProxy"
ha_idle=""
for p in haproxy nginx ombrix; do
  pid_var="${p}_pid"
  read -r before after per <<<"$(python3 "$here/idle_rss.py" "${!pid_var}" "${web[$p]}" "$idle")"
  [[ -z "$ha_idle" ]] && ha_idle=$per
  printf '%-8s %12s %12s %14s %10s\n' "$p" "$before" "$after" "$per" \
    "$(python3 -c "print(f'{$per/max($ha_idle,1):.2f}x')")"
  sleep 1
done

echo
printf '%-40s %-8s %12s %9s %7s %-22s %-18s %6s %7s\n' "case" "proxy" "req/s" "p99 ms" "errors" "/ HAProxy" "p99 / HAProxy" \
  "load" "steal%"
row() {
  local name="$1" proxy="$2" result="$3" base="${4:-}"
  read -r rps p99 errors steal <<<"$result"
  local ratio="-"
  if [[ -n "$base" && "$base" != 0 ]]; then ratio=$(python3 -c "print(f'{$rps/$base:.2f}x')"); fi
  printf '%-40s %-8s %12s %9s %7s %-22s %-18s %6s %7s\n' "$name" "$proxy" "$rps" "$p99" "$errors" "$ratio" "-" \
    "$(loadavg)" "${steal:-nan}"
}

# One case for the three proxies, ROUNDS times: the function measures one proxy by name. Each
# round turns the order by one, so that no proxy always runs first or right after another;
# ratios are taken within a round, to figures of the same few seconds.
compare() {
  local name="$1" fn="$2"
  local proxies=(haproxy nginx ombrix) results="$work/case.txt" r i p
  : > "$results"
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < 3; i++)); do
      p=${proxies[$(((r + i) % 3))]}
      echo "$r $p $("$fn" "$p")" >> "$results"
    done
  done
  python3 - "$results" "$name" "$(loadavg)" <<'PY'
import math, statistics, sys
path, name, load = sys.argv[1:]
runs = {}  # proxy -> round -> (rps, p99, errors, steal %)
for line in open(path):
    r, proxy, rps, p99, errors, steal = line.split()
    runs.setdefault(proxy, {})[r] = (float(rps), float(p99), int(errors), float(steal))
base = runs["haproxy"]
def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else float("nan")
for proxy in ("haproxy", "nginx", "ombrix"):
    rounds = runs[proxy]
    rps = median([v[0] for v in rounds.values()])
    p99 = median([v[1] for v in rounds.values()])
    errors = sum(v[2] for v in rounds.values())
    steal = median([v[3] for v in rounds.values()])
    ratios = [v[0] / base[r][0] for r, v in rounds.items() if base[r][0] > 0]
    ratio = "-"
    if ratios:
        ratio = f"{statistics.median(ratios):.2f}x"
        if len(ratios) > 1:
            ratio += f" ({min(ratios):.2f}-{max(ratios):.2f})"
    # The p99 compared round by round as the rate is, with the rounds it was below HAProxy's:
    # a median of each proxy's own p99s can turn on one round the host disturbed.
    tails = [v[1] / base[r][1] for r, v in rounds.items()
             if base[r][1] > 0 and not math.isnan(v[1]) and not math.isnan(base[r][1])]
    tail = "-"
    if tails:
        lower = sum(1 for t in tails if t < 1.0)
        tail = f"{statistics.median(tails):.2f}x ({lower}/{len(tails)} <1)"
    print(f"{name:<40} {proxy:<8} {rps:>12.0f} {p99:>9.2f} {errors:>7} {ratio:<22} {tail:<18} {load:>6} {steal:>7.1f}")
PY
}

host=(-H "Host: bench.test")
http_keepalive() { bench "http://127.0.0.1:${web[$1]}/" "${host[@]}"; }
tls_keepalive() { bench "https://127.0.0.1:${websecure[$1]}/" "${host[@]}"; }
tls_handshakes() { bench "https://127.0.0.1:${websecure[$1]}/" "${host[@]}" -H "Connection: close"; }
# By name: wrk sends the URL's host as the server name, which selects the router's TLS 1.2
# options (without a server name the connection would get the default options, and a request
# for a host with other options is misdirected).
tls_resumed() { bench "https://localhost:${tls12[$1]}/" -H "Connection: close"; }
h2_tls() { bench_h2 "https://127.0.0.1:${websecure[$1]}/" -H ":authority: bench.test"; }
passthrough_small() { bench "https://127.0.0.1:${passthrough[$1]}/"; }
passthrough_big() { bench "https://127.0.0.1:${passthrough[$1]}/big"; }

row "HTTP/1.1 keep-alive" direct "$(bench "http://127.0.0.1:$up_http/")"
compare "HTTP/1.1 keep-alive" http_keepalive
compare "TLS terminated, keep-alive" tls_keepalive
compare "TLS handshakes (Connection: close)" tls_handshakes
compare "TLS 1.2 resumed (Connection: close)" tls_resumed
compare "HTTP/2 over TLS (h2load, 10 streams)" h2_tls
row "TLS keep-alive" direct "$(bench "https://127.0.0.1:$up_https/")"
compare "TCP passthrough (TLS)" passthrough_small
row "TLS keep-alive, 1 MiB" direct "$(bench "https://127.0.0.1:$up_https/big")"
compare "TCP passthrough, 1 MiB" passthrough_big

# Reload: two configurations of 10,000 routers each (every one a host of its own, all on the
# upstream), swapped while wrk runs against a router both of them keep.
write_swap_configs "$work" "$up_http"
swap_to() { cp "$work/reload-$1.yaml" "$work/dynamic.yaml.tmp" && mv "$work/dynamic.yaml.tmp" "$work/dynamic.yaml"; }
# The steady rate is taken with one of the two configurations in place, so that the ratio is
# the swaps' cost alone; steady and swapping runs alternate, ROUNDS of each.
swap_to a
sleep 3
applied_before=$(grep -c "Configuration applied" "$work/harness.log" || true)
echo
printf '%-40s %-8s %12s %9s %7s %-22s %-18s %6s %7s\n' "case" "proxy" "req/s" "p99 ms" "errors" "/ steady" "" "load" \
  "steal%"
ratios=()
for ((r = 0; r < rounds; r++)); do
  steady=$(http_keepalive ombrix)
  ( for i in 1 2 3 4 5 6; do
      sleep 1.5
      swap_to "$([[ $((i % 2)) == 0 ]] && echo a || echo b)"
    done ) &
  swapper=$!
  started "$swapper"
  reload=$(bench "http://127.0.0.1:${web[ombrix]}/" "${host[@]}" -d 12s)
  wait "$swapper"
  swap_to a
  sleep 2
  row "HTTP/1.1 keep-alive, steady" ombrix "$steady"
  row "during 10,000-router swaps" ombrix "$reload" "${steady%% *}"
  ratios+=("$(python3 -c "print(${reload%% *} / max(${steady%% *}, 1))")")
done
python3 - "${ratios[@]}" <<'PY'
import statistics, sys
r = [float(x) for x in sys.argv[1:]]
print(f"during swaps / steady, median of {len(r)} rounds: {statistics.median(r):.2f}x ({min(r):.2f}-{max(r):.2f})")
PY
echo "reload times (ms), each a full configuration of 10,000 routers:"
grep "Configuration applied" "$work/harness.log" | tail -n +"$((applied_before + 1))" |
  sed -E 's/.*applied in ([0-9]+) ms.*/\1/' | paste -sd' ' | sed 's/^/  /'
