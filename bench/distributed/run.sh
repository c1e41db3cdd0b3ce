#!/usr/bin/env bash
# The added latency of a distributed rate limit: one controller, one ingress proxy and an nginx
# upstream on loopback; wrk sends requests one at a time through a router with a local rate
# limit and through one with a distributed rate limit (each request asks the controller), both
# with limits far above what is sent, and prints the latency distribution of each.
#
#   bench/distributed/run.sh [build-dir] [seconds] [connections]
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
connections=${3:-1}
ombrix=$(realpath "$build/pkg/cmd/ombrix/ombrix")
omctl=$(realpath "$build/pkg/cmd/omctl/omctl")
for tool in wrk nginx curl; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

dir=$(mktemp -d /tmp/ombrix-bench-distributed-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 1 600); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  exit 1
}

upstream=$(free_port)
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/nginx/error.log;
pid $dir/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  server { listen 127.0.0.1:$upstream; location / { return 200 "ok"; } }
}
EOF
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
pids+=($!)

peer=127.0.0.1:$(free_port)
mkdir -p "$dir/c1"
"$ombrix" controller --name=c1 --statedir="$dir/state" --socket="$dir/c1/cluster.sock" --bind="$peer" \
  --advertise="$peer" --jointoken.file.path="$dir/tokens" --discovery.static.peers="$peer" \
  --api.socket="$dir/c1/omctl.sock" --log.level=error >"$dir/c1.log" 2>&1 &
pids+=($!)
wait_for "[ -e $dir/tokens/proxy ] && [ -S $dir/c1/omctl.sock ]"
"$ombrix" proxy --name=p1 --statedir="$dir/proxystate" --jointoken.file.path="$dir/tokens" \
  --discovery.static.peers="$peer" --distributed.listen=127.0.0.1:"$(free_port)" --log.level=error \
  >"$dir/p1.log" 2>&1 &
pids+=($!)

web=$(free_port)
cat >"$dir/static.yaml" <<EOF
entryPoints:
  web:
    address: "127.0.0.1:$web"
EOF
cat >"$dir/dynamic.yaml" <<EOF
http:
  routers:
    local:
      entryPoints: [web]
      rule: "PathPrefix(\`/local\`)"
      service: app
      middlewares: [local]
    distributed:
      entryPoints: [web]
      rule: "PathPrefix(\`/distributed\`)"
      service: app
      middlewares: [distributed]
  middlewares:
    local:
      rateLimit:
        average: 1000000
        burst: 1000000
    distributed:
      plugin:
        rateLimit:
          average: 1000000
          period: 1s
          burst: 1000000
  services:
    app:
      loadBalancer:
        servers:
          - url: "http://127.0.0.1:$upstream"
EOF
wait_for "'$omctl' apply static --file=$dir/static.yaml --socket=$dir/c1/omctl.sock >/dev/null 2>&1"
"$omctl" apply dynamic --file="$dir/dynamic.yaml" --socket="$dir/c1/omctl.sock" >/dev/null
for path in local distributed; do
  wait_for "[ \"\$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$web/$path)\" = 200 ]"
done
# The controller's stream to the proxy is open once a distributed request no longer times out.
sleep 3

for path in local distributed; do
  echo "== $path rate limit, $connections connection(s), ${seconds}s"
  wrk -t1 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$web/$path" | sed -n '/Latency/,/Requests\/sec/p'
done
if grep -q "Rate limit server request failed" "$dir/p1.log"; then
  echo "warning: some distributed requests were not answered by the controller" >&2
fi
