#!/usr/bin/env bash
# Builds Ombrix and runs a local cluster on loopback until interrupted: one controller and one
# ingress proxy in temporary state directories, an upstream (nginx) on 127.0.0.1:18081, and the
# sample configuration of examples/ applied with omctl: the static one (its entry point
# 127.0.0.1:8000) and the dynamic one, applied again whenever examples/dynamic.yaml changes.
# Run scripts/install-deps.sh first on a fresh machine.
#
#   OMBRIX_LOCAL_NO_BUILD=1   use the binaries already built
#   OMBRIX_LOCAL_BUILD=dir    the build directory (default build)
#   OMBRIX_LOCAL_PEER=addr    the controller's peer address (default 127.0.0.1:14242)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${OMBRIX_LOCAL_BUILD:-build}")
if [ -z "${OMBRIX_LOCAL_NO_BUILD:-}" ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target ombrix omctl
fi
ombrix=$build/pkg/cmd/ombrix/ombrix
omctl_bin=$build/pkg/cmd/omctl/omctl
peer=${OMBRIX_LOCAL_PEER:-127.0.0.1:14242}
distributed=${peer%:*}:$((${peer##*:} + 1))

work=$(mktemp -d /tmp/ombrix-local.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  # The proxy first, so that it leaves the cluster while its controller still answers.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

omctl() { "$omctl_bin" "$@" --socket="$work/controller/omctl.sock"; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  for ((t = 0; t < limit * 5; t++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}
fail() {
  echo "run-local: $1; the last lines of $2:" >&2
  tail -n 30 "$2" >&2 || true
  exit 1
}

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

mkdir -p -m 0700 "$work/controller" "$work/proxy"
"$ombrix" controller --name=local-controller --statedir="$work/controller" \
  --socket="$work/controller/cluster.sock" --api.socket="$work/controller/omctl.sock" \
  --bind="$peer" --advertise="$peer" --discovery.static.peers="$peer" \
  --jointoken.file.path="$work/tokens" >"$work/controller.log" 2>&1 &
pids+=($!)
wait_for 60 test -f "$work/tokens/proxy" || fail "the controller did not start" "$work/controller.log"
wait_for 30 omctl get nodes || fail "the controller's API does not answer" "$work/controller.log"

"$ombrix" proxy --name=local-proxy --statedir="$work/proxy" --jointoken.file.path="$work/tokens" \
  --discovery.static.peers="$peer" --distributed.listen="$distributed" >"$work/proxy.log" 2>&1 &
pids+=($!)
ingress_ready() { omctl get nodes --roles=ingress | grep -q READY; }
wait_for 60 ingress_ready || fail "the ingress proxy did not join" "$work/proxy.log"

# The controller's provider service runs the cluster's own provider only, so the sample dynamic
# configuration is applied through the control API rather than read by a file provider.
omctl apply static --file=examples/static.yaml
omctl apply dynamic --file=examples/dynamic.yaml
# The proxy takes the new configuration a moment after the controller stored it; until then
# the route answers 404. Say "ready" only once it reaches the upstream.
app_served() { curl -sf -o /dev/null -H 'Host: app.localhost' http://127.0.0.1:8000/; }
wait_for 30 app_served || echo "run-local: the proxy does not serve the sample route yet; see $work/proxy.log" >&2

cat <<HELP

Ombrix cluster on loopback: one controller, one ingress proxy (Ctrl-C stops both). Try:
  curl -H 'Host: app.localhost' http://127.0.0.1:8000/
  curl http://127.0.0.1:8000/app
Edit examples/dynamic.yaml and the change is applied while it runs. Drive the cluster with omctl:
  $omctl_bin get nodes --socket=$work/controller/omctl.sock
  $omctl_bin get dynamic --socket=$work/controller/omctl.sock
  $omctl_bin backup --file=/tmp/ombrix-backup.tar --socket=$work/controller/omctl.sock
Logs: $work/controller.log, $work/proxy.log
HELP

changed=$(stat -c %Y examples/dynamic.yaml)
while kill -0 "${pids[0]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 1
  now=$(stat -c %Y examples/dynamic.yaml 2>/dev/null || echo "$changed")
  if [ "$now" != "$changed" ]; then
    changed=$now
    omctl apply dynamic --file=examples/dynamic.yaml || true
  fi
done
kill -0 "${pids[0]}" 2>/dev/null || fail "the controller stopped" "$work/controller.log"
fail "the ingress proxy stopped" "$work/proxy.log"
