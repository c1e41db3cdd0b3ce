#!/usr/bin/env bash
# The README's local cluster: scripts/run-local.sh (with the binaries already built) serves the
# sample route through its ingress proxy, and stops its processes and removes its directory
# when it is told to stop.
#
#   run_local_test.sh BUILD_DIR
set -uo pipefail
build=$(realpath "${1:-build}")
cd "$(dirname "$0")/../../.."
log=$(mktemp)
OMBRIX_LOCAL_NO_BUILD=1 OMBRIX_LOCAL_BUILD="$build" bash scripts/run-local.sh >"$log" 2>&1 &
script=$!
verdict=1
for _ in $(seq 1 120); do
  if [ "$(curl -s -m 2 -H 'Host: app.localhost' http://127.0.0.1:8000/)" = "hello from the upstream" ]; then
    verdict=0
    break
  fi
  kill -0 "$script" 2>/dev/null || break
  sleep 1
done
# The script names its directory in the help it prints once the route is served.
work=
for _ in $(seq 1 30); do
  work=$(grep -o '/tmp/ombrix-local\.[A-Za-z0-9]*' "$log" | head -n 1)
  [ -n "$work" ] && break
  kill -0 "$script" 2>/dev/null || break
  sleep 1
done
kill -TERM "$script" 2>/dev/null
for _ in $(seq 1 60); do
  kill -0 "$script" 2>/dev/null || break
  sleep 1
done
if kill -0 "$script" 2>/dev/null; then
  echo "run-local.sh did not stop" >&2
  verdict=1
fi
if [ -n "$work" ] && [ -e "$work" ]; then
  echo "run-local.sh left $work behind" >&2
  verdict=1
fi
if [ "$verdict" != 0 ]; then
  echo "the sample route was not served; run-local.sh said:" >&2
  cat "$log" >&2
fi
rm -f "$log"
exit "$verdict"
