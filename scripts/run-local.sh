#!/usr/bin/env bash
# Builds Ombrix and runs its engine on loopback with the sample configuration of examples/: an
# upstream (nginx) on 127.0.0.1:18081 and the engine's entry point on 127.0.0.1:8000, until
# interrupted. Run scripts/install-deps.sh first on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target engine-harness

work=$(mktemp -d)
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cat >"$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log off;
  server {
    listen 127.0.0.1:18081;
    location / { default_type text/plain; return 200 "hello from the upstream\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

cat <<HELP
Ombrix engine on http://127.0.0.1:8000 (Ctrl-C stops it). Try:
  curl -H 'Host: app.localhost' http://127.0.0.1:8000/
  curl http://127.0.0.1:8000/app
Edit examples/dynamic.yaml to change the routing while it runs.
HELP
build/engine/cmd/harness/engine-harness --static examples/static.yaml --dynamic examples/dynamic.yaml
