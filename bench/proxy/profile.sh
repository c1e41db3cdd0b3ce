#!/usr/bin/env bash
# Counts that the machine's load does not change, per proxied request (run by hand): the
# engine harness in front of an nginx upstream on loopback, driven by h2load --h1 over
# keep-alive connections with a fixed number of requests.
#   - instructions and heap allocations per request: valgrind --tool=callgrind, counting only
#     the measured requests (instrumentation is switched on after a warm-up);
#   - system calls per request: strace -c -f over the same number of requests;
#   - resident memory per idle keep-alive client connection (over TLS with --tls): IDLE
#     connections (default 5000) served once each and left open, the harness's RSS before and
#     after.
# With --close every request comes on a connection of its own (one request per h2load client),
# so that a connection's whole cost (accept, routing, TLS handshake, close) is counted.
# With --h2 the clients speak HTTP/2 over TLS (ALPN h2, 10 streams per connection) instead.
# With --resumed every request comes on a connection of its own over TLS 1.2 that resumes one
# session (resumed_client.py: "Connection: close", close_notify, as wrk does), so that what a
# connection costs besides the handshake's cryptography is counted; the client checks with
# OpenSSL's SSL_session_reused that every counted connection resumed, and says how many did.
# With --tcp the harness forwards the connections through a TCP router (HostSNI(`*`), TCP
# passthrough) to the same upstream instead of its HTTP router; with --proxy haproxy, HAProxy in
# TCP mode (as bench/proxy/run.sh's passthrough frontend).
# With --dial nginx ends every upstream connection after its answer (keepalive_timeout 0), so
# that every request waits on a new upstream connection: against the same run without it, what a
# dial costs the proxy (the upstream connection's close included). --requests 400 is plenty.
# With --path /big the requests fetch nginx's 1 MiB file instead of the 13-byte page, and the
# counts are also given per MiB forwarded (fewer requests do: --requests 500 is plenty).
# With --io the relay's reads and writes are traced too (strace of the socket calls): bytes a
# call, short writes, EAGAIN rounds and epoll wake-ups, per request and per MiB.
# With --frames (with --h2) h2load runs once more with bench/proxy/h2_frames.c preloaded and the
# proxy under strace: the HTTP/2 frames each side sent, by type, the TLS records the proxy sent
# after the handshakes, and the proxy's writes to the clients, per request.
# With --cache-sim callgrind also simulates the caches and branch prediction (slower) and prints
# first-level and last-level cache misses and mispredicted branches per request: user time that
# the instruction count does not explain (this machine offers no hardware counters), and the
# 64-byte lines of the proxy's own code that a request runs (callgrind_lines.py).
# With --browser-fields the requests carry a browser's User-Agent, Accept and Cookie (values
# longer than a header value keeps in place), as the proxy's usual clients send them.
# With --proxy haproxy the same counts are taken of HAProxy (same threads, same upstream, same
# load; its configuration is the one bench/proxy/run.sh compares against), so that the target
# is a number too.
#
#   bench/proxy/profile.sh [--requests 20000 (0: only the idle memory)] [--idle 5000] [--tls | --h2 | --tcp | --resumed] [--close] [--dial] [--workers 2]
#                          [--path / | /big] [--io] [--frames] [--harness PATH] [--proxy ombrix|haproxy] [--cache-sim] [--browser-fields]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
requests=20000
idle=5000
workers=2
tls=0
h2=0
close=0
resumed=0
tcp=0
dial=0
proxy=ombrix
cachesim=()
fields=()
path=/
io=0
frames=0
harness="$root/build/engine/cmd/harness/engine-harness"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --requests) requests="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --tls) tls=1; shift ;;
    --h2) tls=1 h2=1; shift ;;
    --close) close=1; shift ;;
    --resumed) tls=1 close=1 resumed=1; shift ;;
    --tcp) tcp=1; shift ;;
    --dial) dial=1; shift ;;
    --path) path="$2"; shift 2 ;;
    --io) io=1; shift ;;
    --frames) frames=1; shift ;;
    --harness) harness="$2"; shift 2 ;;
    --proxy) proxy="$2"; shift 2 ;;
    --cache-sim) cachesim=(--cache-sim=yes --branch-sim=yes --dump-instr=yes); shift ;;
    --browser-fields)
      fields=(-H 'user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36'
              -H 'accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8'
              -H 'cookie: session=6f1c2a9e4b7d4e0f8a3c5b2d1e9f7a6c; theme=dark; lang=en-GB; consent=1')
      shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$proxy" == ombrix || "$proxy" == haproxy ]] || { echo "--proxy: ombrix or haproxy" >&2; exit 2; }
[[ "$tcp" == 1 && "$tls" == 1 ]] && { echo "--tcp: over cleartext only" >&2; exit 2; }
[[ "$path" == / || "$path" == /big ]] || { echo "--path: / or /big" >&2; exit 2; }
[[ "$frames" == 1 && "$h2" != 1 ]] && { echo "--frames: with --h2 only" >&2; exit 2; }
for tool in nginx h2load valgrind callgrind_control strace openssl python3 curl cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/processes.sh"
# shellcheck source=bench/proxy/configs.sh
source "$here/configs.sh"
cleanup() {
  stop_started
  [[ -n "${KEEP_WORK:-}" ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
up=$(port); web=$(port)

write_upstream_config "$work" "$up" 2
[[ "$dial" == 1 ]] && sed -i 's/keepalive_requests 1000000;/keepalive_requests 1000000; keepalive_timeout 0;/' "$work/nginx.conf"
head -c 1048576 /dev/zero > "$work/www/big"
chmod 644 "$work/www/big"
# Bytes of one answer's body, for the per-MiB counts.
body=$(stat -c %s "$work/www${path/%\//\/index.html}")
nginx -c "$work/nginx.conf" -p "$work" &
started $!

scheme=http
if [[ "$tls" == 1 ]]; then
  scheme=https
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$work/bench.key" -out "$work/bench.crt" 2>/dev/null
fi
write_harness_config "$work" "$web" "$up" "$tls"
if [[ "$tcp" == 1 ]]; then
  cat > "$work/dynamic.yaml" <<YAML
tcp:
  routers:
    bench:
      entryPoints: [web]
      rule: "HostSNI(\`*\`)"
      service: upstream
  services:
    upstream:
      loadBalancer:
        servers:
          - address: "127.0.0.1:$up"
YAML
fi
if [[ "$resumed" == 1 ]]; then
  sed -i 's/^      tls: {}$/      tls:\n        options: tls12/' "$work/dynamic.yaml"
  cat >> "$work/dynamic.yaml" <<YAML
tls:
  options:
    tls12:
      maxVersion: VersionTLS12
YAML
elif [[ "$tls" == 1 ]]; then
  echo "tls:" >> "$work/dynamic.yaml"
fi
if [[ "$tls" == 1 ]]; then
  cat >> "$work/dynamic.yaml" <<YAML
  certificates:
    - certFile: $work/bench.crt
      keyFile: $work/bench.key
YAML
fi

cat "$work/bench.crt" "$work/bench.key" > "$work/bench.pem" 2>/dev/null || true
haproxy_bind="bind 127.0.0.1:$web"
alpn=http/1.1
[[ "$h2" == 1 ]] && alpn=h2,http/1.1
[[ "$tls" == 1 ]] && haproxy_bind="$haproxy_bind ssl crt $work/bench.pem alpn $alpn"
[[ "$resumed" == 1 ]] && haproxy_bind="$haproxy_bind ssl-max-ver TLSv1.2"
if [[ "$tcp" == 1 ]]; then
  write_haproxy_tcp_config "$work/haproxy.cfg" "$workers" "$up" "bind 127.0.0.1:$web"
else
  write_haproxy_config "$work/haproxy.cfg" "$workers" "$up" "$haproxy_bind"
fi
# The proxy's command line; each measurement below runs it afresh under its tool.
if [[ "$proxy" == haproxy ]]; then
  proxy_cmd=(haproxy -db -f "$work/haproxy.cfg")
else
  proxy_cmd=("$harness" --static "$work/static.yaml" --dynamic "$work/dynamic.yaml" --workers "$workers")
fi

# By name over TLS 1.2: without a server name the handshake gets the default TLS options, and
# the request for a host with options of its own would be misdirected.
named=()
[[ "$resumed" == 1 ]] && named=(--resolve "bench.test:$web:127.0.0.1")
wait_for() {
  local url="$1"
  [[ "$resumed" == 1 ]] && url="https://bench.test:$web/"
  for _ in $(seq 1 300); do
    if curl -sfk --max-time 1 "${named[@]}" -H 'Host: bench.test' "$url" -o /dev/null; then return 0; fi
    sleep 0.2
  done
  echo "not answering: $1" >&2; cat "$work/harness.log" >&2; exit 1
}
if [[ "$h2" == 1 ]]; then client=(-m 10); else client=(--h1); fi
# Variables for h2load's environment (the frame counter's preload).
client_env=()
load() {
  if [[ "$resumed" == 1 ]]; then
    python3 "$here/resumed_client.py" 127.0.0.1 "$web" bench.test "$1" > "$work/h2load.out" 2>&1
    echo "connections: $(cat "$work/h2load.out")" > "$work/h2load.out"
    return
  fi
  local clients=32
  [[ "$close" == 1 ]] && clients="$1"
  env "${client_env[@]}" h2load "${client[@]}" -c "$clients" -t 2 -n "$1" -H ':authority: bench.test' "${fields[@]}" "$scheme://127.0.0.1:$web$path" \
    > "$work/h2load.out" 2>&1
}
succeeded() {
  local n
  n=$(sed -nE 's/.* ([0-9]+) succeeded.*/\1/p' "$work/h2load.out")
  if [[ -z "$n" || "$n" == 0 ]]; then cat "$work/h2load.out" >&2; echo "no request succeeded" >&2; exit 1; fi
  if [[ "$resumed" == 1 ]]; then
    local r
    r=$(sed -nE 's/.* ([0-9]+) resumed.*/\1/p' "$work/h2load.out")
    [[ "$r" == "$n" ]] || echo "only $r of $n connections resumed" >&2
  fi
  echo "$n"
}

if [[ "$requests" -gt 0 ]]; then
# Instructions and allocations.
valgrind --tool=callgrind --instr-atstart=no "${cachesim[@]}" --callgrind-out-file="$work/callgrind.out.%p" \
  "${proxy_cmd[@]}" 2> "$work/harness.log" &
vg=$!
started "$vg"
wait_for "$scheme://127.0.0.1:$web/"
load "$([[ "$close" == 1 ]] && echo 200 || echo 2000)"
callgrind_control -i on "$vg" > /dev/null
load "$requests"
ok=$(succeeded)
callgrind_control -d "$vg" > /dev/null
callgrind_control -i off "$vg" > /dev/null
kill "$vg"; wait "$vg" 2>/dev/null || true
dump=$(ls "$work"/callgrind.out.*.1)
ir=$(sed -nE 's/^summary: ([0-9]+).*/\1/p' "$dump" | head -1)
[[ -n "$ir" ]] || ir=$(sed -nE 's/^totals: ([0-9]+).*/\1/p' "$dump" | head -1)
allocs=$(python3 "$here/callgrind_allocs.py" "$dump")
echo "case: $proxy, $scheme$([[ "$resumed" == 1 ]] && echo ' (TLS 1.2, resumed)') $([[ "$close" == 1 ]] && echo 'a connection per request' || echo keep-alive)$([[ "$dial" == 1 ]] && echo ', an upstream dial per request')$([[ "$tcp" == 1 ]] && echo ', TCP passthrough')$([[ "$h2" == 1 ]] && echo ', HTTP/2 (10 streams)'), $workers workers, $ok of $requests requests succeeded"
python3 -c "print(f'instructions per request: {$ir/$ok:,.0f}'); print(f'heap allocations per request: {$allocs/$ok:.1f}')"
if [[ "$path" != / ]]; then
  python3 -c "m=$ok*$body/1048576; print(f'per MiB of body: instructions {$ir/m:,.0f}, heap allocations {$allocs/m:.1f}')"
fi
if [[ ${#cachesim[@]} -gt 0 ]]; then
  python3 - "$dump" "$ok" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
events = totals = None
for line in open(path):
    if line.startswith("events:"):
        events = line.split()[1:]
    elif line.startswith(("summary:", "totals:")) and totals is None:
        totals = [int(x) for x in line.split()[1:]]
c = dict(zip(events, totals))
first = c["I1mr"] + c["D1mr"] + c["D1mw"]
last = c["ILmr"] + c["DLmr"] + c["DLmw"]
print(f"simulated per request: first-level cache misses {first/n:.0f} (data {(c['D1mr']+c['D1mw'])/n:.0f}),"
      f" last-level {last/n:.1f}, mispredicted branches {(c['Bcm']+c['Bim'])/n:.0f}")
PY
  # The misses move with the layout alone; the lines of code touched follow what runs.
  echo -n "all objects: "; python3 "$here/callgrind_lines.py" "$dump" "$ok"
  echo -n "the proxy's executable: "
  python3 "$here/callgrind_lines.py" "$dump" "$ok" --object "$(basename "${proxy_cmd[0]}")" \
    --binary "$(command -v "${proxy_cmd[0]}")"
fi

# System calls.
strace -c -f -o "$work/strace.out" \
  "${proxy_cmd[@]}" 2> "$work/harness.log" &
st=$!
started "$st"
wait_for "$scheme://127.0.0.1:$web/"
load "$requests"
ok=$(succeeded)
# Stopping the harness (not strace, which would only detach) ends strace with its summary.
kill "$(pgrep -P "$st" | head -1)"
wait "$st" 2>/dev/null || true
sleep 0.5
python3 - "$work/strace.out" "$ok" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
rows = []
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] not in ("total",):
        calls = int(parts[3])
        rows.append((calls, parts[-1]))
rows.sort(reverse=True)
total = sum(c for c, _ in rows)
print(f"system calls per request (whole process, start-up included): {total/n:.2f}")
print("  " + ", ".join(f"{name} {c/n:.2f}" for c, name in rows[:6]))
PY
if [[ "$path" != / ]]; then
  python3 - "$work/strace.out" "$ok" "$body" <<'PY'
import sys
path, n, body = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
total = 0
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] not in ("total",):
        total += int(parts[3])
print(f"system calls per MiB of body: {total / (n * body / 1048576):.1f}")
PY
fi

# The relay's reads and writes, call by call.
if [[ "$io" == 1 ]]; then
  # Outside the directory the harness's file provider watches, which would wake on every line.
  mkdir -p "$work/io"
  strace -f -qq -e trace=read,write,readv,writev,recvfrom,sendto,recvmsg,sendmsg,splice,epoll_wait \
    -e signal=none -o "$work/io/io.out" "${proxy_cmd[@]}" 2> "$work/harness.log" &
  st=$!
  started "$st"
  wait_for "$scheme://127.0.0.1:$web/"
  # The warm-up's calls stay out of the count.
  from=$(stat -c %s "$work/io/io.out")
  load "$requests"
  ok=$(succeeded)
  kill "$(pgrep -P "$st" | head -1)"
  wait "$st" 2>/dev/null || true
  sleep 0.5
  python3 "$here/relay_io.py" "$work/io/io.out" "$from" "$ok" "$body"
fi
fi

# HTTP/2 frames and TLS records.
if [[ "$frames" == 1 ]]; then
  cc -O2 -shared -fPIC -o "$work/h2_frames.so" "$here/h2_frames.c" -ldl
  mkdir -p "$work/frames"
  # Four bytes of each buffer tell a TLS record (the clients') from a plain request (nginx's).
  strace -f -qq -s 4 -e trace=sendto,sendmsg,write,writev -e signal=none -o "$work/frames/sends.out" \
    "${proxy_cmd[@]}" 2> "$work/harness.log" &
  st=$!
  started "$st"
  wait_for "$scheme://127.0.0.1:$web/"
  from=$(stat -c %s "$work/frames/sends.out")
  client_env=(H2_FRAMES_OUT="$work/frames/frames.txt" LD_PRELOAD="$work/h2_frames.so")
  load "$requests"
  client_env=()
  ok=$(succeeded)
  kill "$(pgrep -P "$st" | head -1)"
  wait "$st" 2>/dev/null || true
  sleep 0.5
  python3 - "$work/frames/frames.txt" "$work/frames/sends.out" "$from" "$ok" <<'PY'
import re, sys
frames, sends, start, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
got = {}
for line in open(frames):
    parts = line.split()
    if parts[0] in ("in", "out"):
        got[(parts[0], parts[1])] = (int(parts[2]), int(parts[3]))
    else:
        got[parts[0]] = int(parts[1])
def side(d):
    rows = [(k[1], *v) for k, v in got.items() if isinstance(k, tuple) and k[0] == d and v[0]]
    return ", ".join(f"{t} {c/n:.3f} [{c}" + (f", {f} flagged" if f else "") + "]" for t, c, f in rows)
print(f"frames a request, proxy to h2load: {side('in')}")
print(f"frames a request, h2load to proxy: {side('out')}")
tls = calls = 0
with open(sends, errors="replace") as f:
    f.seek(start)
    for line in f:
        m = re.search(r'(sendto|sendmsg|write|writev)\(\d+, .*?"((?:\\\d+|[^"])*)', line)
        if not m or "resumed>" in line:
            continue
        calls += 1
        if m.group(2).startswith(("\\27\\3\\3", "\\25\\3\\3", "\\26\\3")):
            tls += 1
records = got["records"]
print(f"TLS records a request {records/n:.3f} ({got['record_bytes']/max(records,1):,.0f} bytes each),"
      f" writes to the clients a request {tls/n:.3f}, records a write {records/max(tls,1):.2f},"
      f" other writes a request {(calls-tls)/n:.3f}")
PY
fi

# Idle memory.
if [[ "$idle" -gt 0 ]]; then
  "${proxy_cmd[@]}" 2> "$work/harness.log" &
  plain=$!
  started "$plain"
  wait_for "$scheme://127.0.0.1:$web/"
  if [[ "$h2" == 1 ]]; then
    echo "idle memory: measured over HTTP/1.1 only"
  else
    read -r before after per <<<"$(python3 "$here/idle_rss.py" $([[ "$tls" == 1 ]] && echo --tls) "$plain" "$web" "$idle")"
    echo "resident memory per idle keep-alive $scheme connection ($idle open): $per bytes (RSS $before KiB before, $after KiB after)"
  fi
fi
