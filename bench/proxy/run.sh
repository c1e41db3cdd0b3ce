#!/usr/bin/env bash
# Proxy benchmark (run by hand, not in CI): nginx serves a small static body on loopback as the
# upstream; wrk measures, at the same worker count, the upstream directly (the limit) and
# Ombrix's engine harness in front of it: HTTP/1.1 keep-alive, TLS-terminated HTTP/1.1 and TCP
# passthrough. Then the reload benchmark swaps two configurations of 10,000 routers while wrk
# runs and prints the reload times and the failed requests.
#
# nginx is used only as the upstream: no other proxy is configured or run here, so the figures
# are Ombrix relative to the direct-upstream limit.
#
#   scripts/install-deps.sh && cmake --build build --target engine-harness
#   bench/proxy/run.sh [--workers N] [--duration 10s] [--connections 64] [--harness PATH]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
workers="$(nproc)"
duration=10s
connections=64
harness="$root/build/engine/cmd/harness/engine-harness"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --harness) harness="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in nginx wrk openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x "$harness" ]] || { echo "missing $harness: build the engine-harness target" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
up_http=$(port); up_https=$(port); web=$(port); websecure=$(port); passthrough=$(port)

# Upstream: a 13-byte body over HTTP and the same over TLS (for passthrough), plus 1 MiB for the
# passthrough throughput.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test,DNS:pass.test -keyout "$work/bench.key" -out "$work/bench.crt" 2>/dev/null
mkdir -p "$work/www"
# nginx's workers run as an unprivileged user when started as root.
chmod 755 "$work" "$work/www"
printf 'hello, world\n' > "$work/www/index.html"
head -c 1048576 /dev/zero > "$work/www/big"
chmod 644 "$work/www/index.html" "$work/www/big"
cat > "$work/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$up_http;
    listen 127.0.0.1:$up_https ssl;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

cat > "$work/static.yaml" <<YAML
entryPoints:
  web:
    address: "127.0.0.1:$web"
  websecure:
    address: "127.0.0.1:$websecure"
  passthrough:
    address: "127.0.0.1:$passthrough"
# Without this section the service manager falls back on the HTTP client's default transport,
# which keeps only 2 idle upstream connections per host and loop.
serversTransport:
  maxIdleConnsPerHost: 200
YAML
cat > "$work/dynamic.yaml" <<YAML
http:
  routers:
    bench:
      entryPoints: [web]
      rule: "Host(\`bench.test\`)"
      service: upstream
    benchtls:
      entryPoints: [websecure]
      rule: "Host(\`bench.test\`)"
      service: upstream
      tls: {}
  services:
    upstream:
      loadBalancer:
        servers:
          - url: "http://127.0.0.1:$up_http"
tcp:
  routers:
    pass:
      entryPoints: [passthrough]
      rule: "HostSNI(\`*\`)"
      service: upstreamtls
      tls:
        passthrough: true
  services:
    upstreamtls:
      loadBalancer:
        servers:
          - address: "127.0.0.1:$up_https"
tls:
  certificates:
    - certFile: $work/bench.crt
      keyFile: $work/bench.key
YAML
"$harness" --static "$work/static.yaml" --dynamic "$work/dynamic.yaml" --workers "$workers" 2> "$work/harness.log" &
pids+=($!)

wait_for() {
  for _ in $(seq 1 100); do
    if curl -sfk --max-time 1 "$@" -o /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "not answering: $*" >&2; cat "$work/harness.log" >&2; exit 1
}
wait_for "http://127.0.0.1:$up_http/"
wait_for -H 'Host: bench.test' "http://127.0.0.1:$web/"

# wrk with one thread per worker; prints "requests/s p99(ms) transfer/s errors".
bench() {
  local url="$1"; shift
  local out
  out="$(wrk -t"$workers" -c"$connections" -d"$duration" --latency "$@" "$url")"
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
p99 = ms(*m.groups()) if m else float("nan")
t = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
errors = 0
e = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
if e: errors += sum(int(x) for x in e.groups())
n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
if n: errors += int(n.group(1))
print(f"{rps:.0f} {p99:.2f} {t.group(1)}{t.group(2)} {errors}")
PY
}

resolve=(-H "Host: bench.test")
echo "workers=$workers connections=$connections duration=$duration"
printf '%-34s %12s %10s %12s %8s %9s\n' "case" "req/s" "p99 ms" "transfer/s" "errors" "vs limit"
row() {
  local name="$1" result="$2" limit="${3:-}"
  read -r rps p99 transfer errors <<<"$result"
  local ratio="-"
  if [[ -n "$limit" ]]; then ratio=$(python3 -c "print(f'{$rps/$limit:.2f}x')"); fi
  printf '%-34s %12s %10s %12s %8s %9s\n' "$name" "$rps" "$p99" "$transfer" "$errors" "$ratio"
}

direct=$(bench "http://127.0.0.1:$up_http/")
row "upstream direct, HTTP/1.1" "$direct"
limit_http=${direct%% *}
row "ombrix, HTTP/1.1 keep-alive" "$(bench "http://127.0.0.1:$web/" "${resolve[@]}")" "$limit_http"

# wrk takes the server name from the URL and the names here resolve nowhere, so the TLS cases
# connect by address: the terminated case routes by the Host header, and passthrough uses an
# entry point of its own whose TCP router takes every server name (HostSNI(`*`)).
direct_tls=$(bench "https://127.0.0.1:$up_https/")
row "upstream direct, TLS" "$direct_tls"
limit_tls=${direct_tls%% *}
row "ombrix, TLS terminated" "$(bench "https://127.0.0.1:$websecure/" "${resolve[@]}")" "$limit_tls"
row "ombrix, TCP passthrough" "$(bench "https://127.0.0.1:$passthrough/")" "$limit_tls"
direct_big=$(bench "https://127.0.0.1:$up_https/big")
row "upstream direct, 1 MiB over TLS" "$direct_big"
row "ombrix, TCP passthrough, 1 MiB" "$(bench "https://127.0.0.1:$passthrough/big")" "${direct_big%% *}"

# Reload: two configurations of 10,000 routers each (every one a host of its own, all on the
# upstream), swapped while wrk runs against a router both of them keep.
gen() {
  python3 - "$1" "$up_http" > "$work/reload-$1.yaml" <<'PY'
import sys
variant, port = sys.argv[1], sys.argv[2]
print("http:\n  routers:")
print("    bench:\n      entryPoints: [web]\n      rule: \"Host(`bench.test`)\"\n      service: upstream")
for i in range(10000):
    print(f"    r{variant}{i}:\n      entryPoints: [web]\n      rule: \"Host(`h{variant}{i}.test`) && PathPrefix(`/p{i}`)\"\n      service: upstream")
print(f"  services:\n    upstream:\n      loadBalancer:\n        servers:\n          - url: \"http://127.0.0.1:{port}\"")
PY
}
gen a; gen b
cp "$work/reload-a.yaml" "$work/dynamic.yaml.tmp" && mv "$work/dynamic.yaml.tmp" "$work/dynamic.yaml"
sleep 3
applied_before=$(grep -c "Configuration applied" "$work/harness.log" || true)
( for i in 1 2 3 4 5 6; do
    sleep 1.5
    v=$([[ $((i % 2)) == 0 ]] && echo a || echo b)
    cp "$work/reload-$v.yaml" "$work/dynamic.yaml.tmp" && mv "$work/dynamic.yaml.tmp" "$work/dynamic.yaml"
  done ) &
swapper=$!
reload=$(bench "http://127.0.0.1:$web/" "${resolve[@]}" -d 12s)
wait "$swapper"
sleep 2
echo
row "ombrix during 10,000-router swaps" "$reload" "$limit_http"
echo "reload times (ms), each a full configuration of 10,000 routers:"
grep "Configuration applied" "$work/harness.log" | tail -n +"$((applied_before + 1))" | sed -E 's/.*applied in ([0-9]+) ms.*/  \1/'
