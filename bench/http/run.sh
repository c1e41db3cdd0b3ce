#!/usr/bin/env bash
# Compares the platform HTTP server with nginx on this machine: the same body, the same
# number of workers, loopback only. HTTP/1.1 keep-alive with wrk, HTTP/2 (cleartext, prior
# knowledge) with h2load. Prints requests per second and the Ombrix/nginx ratios.
#
#   bench/http/run.sh [build-dir] [threads] [seconds]
set -euo pipefail

BUILD=${1:-build-bench}
THREADS=${2:-2}
SECONDS_PER_RUN=${3:-10}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

for tool in wrk h2load nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done

if [ ! -x "$BUILD/bench/http/http_bench_server" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCH=ON -DOMBRIX_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j3 --target http_bench_server
fi

OMBRIX_PORT=18080
OMBRIX_H2_PORT=18081
NGINX_PORT=18090
NGINX_H2_PORT=18091

cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
user root;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 180s;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
  server {
    listen 127.0.0.1:$NGINX_H2_PORT http2 reuseport;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
}
CONF

nginx -c "$WORK/nginx.conf" -p "$WORK" &
"$BUILD/bench/http/http_bench_server" --port $OMBRIX_PORT --threads "$THREADS" 2>/dev/null &
"$BUILD/bench/http/http_bench_server" --port $OMBRIX_H2_PORT --threads "$THREADS" --h2c 2>/dev/null &
sleep 1

wrk_rps() {
  wrk -t "$THREADS" -c 100 -d "${SECONDS_PER_RUN}s" --latency "$1" | tee "$WORK/wrk.out" >&2
  awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out"
}
h2load_rps() {
  h2load -t "$THREADS" -c 64 -m 16 -D "$SECONDS_PER_RUN" "$1" | tee "$WORK/h2load.out" >&2
  awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {print $(i-1); exit}}' "$WORK/h2load.out"
}

echo "== HTTP/1.1 keep-alive (wrk, $THREADS workers)" >&2
O1=$(wrk_rps "http://127.0.0.1:$OMBRIX_PORT/")
N1=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/")
echo "== HTTP/2 cleartext (h2load, $THREADS workers)" >&2
O2=$(h2load_rps "http://127.0.0.1:$OMBRIX_H2_PORT/")
N2=$(h2load_rps "http://127.0.0.1:$NGINX_H2_PORT/")

awk -v o="$O1" -v n="$N1" 'BEGIN {printf "HTTP/1.1 ombrix %s req/s, nginx %s req/s, ratio %.2f\n", o, n, o / n}'
awk -v o="$O2" -v n="$N2" 'BEGIN {printf "HTTP/2   ombrix %s req/s, nginx %s req/s, ratio %.2f\n", o, n, o / n}'
