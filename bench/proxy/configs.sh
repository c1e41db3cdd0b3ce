# Sourced by the proxy benchmarks: HAProxy's configuration as every benchmark compares against
# it (HTTP mode, upstream connection reuse; the caller gives the listeners and may append more
# sections); for the benchmarks that profile one proxy at a time, the nginx upstream's
# configuration and page, and the engine harness's static configuration (one entry point) with
# a dynamic one routing Host "bench.test" to that upstream, the router terminating TLS when asked
# (the caller appends the certificate).
#
#   source "$here/configs.sh"
#   write_haproxy_config "$work/haproxy.cfg" 2 "$upstream_port" "bind 127.0.0.1:$port" ...
#   write_haproxy_case_config "$work" 2 "$http" "$https" "$web" "$websecure" "$tls12" "$passthrough"
#   write_haproxy_tcp_config "$work/haproxy.cfg" 2 "$upstream_port" "bind 127.0.0.1:$port"
#   write_upstream_config "$work" "$upstream_port" 2          # writes nginx.conf, www/index.html
#   write_upstream_config "$work" "$upstream_port" 2 any-path # the same page for every path
#   write_harness_config "$work" "$port" "$upstream_port" 1   # writes static.yaml, dynamic.yaml
#
# The cases of bench/proxy/run.sh (also the release build's training load, scripts/build-release.sh):
#   write_case_files "$work"            # certificates, www/index.html and www/big
#   write_case_upstream_config "$work" 2 "$up_http" "$up_https"          # up/nginx.conf
#   write_case_harness_config "$work" "$web" "$websecure" "$tls12" "$passthrough" "$up_http" "$up_https"
#   write_swap_configs "$work" "$up_http"   # the reload benchmarks' reload-a.yaml, reload-b.yaml

write_upstream_config() {
  local dir="$1" up="$2" workers="$3" location=""
  [[ "${4:-}" == any-path ]] && location=' location / { try_files $uri /index.html; }'
  mkdir -p "$dir/www"
  chmod 755 "$dir" "$dir/www"
  printf 'hello, world\n' > "$dir/www/index.html"
  chmod 644 "$dir/www/index.html"
  cat > "$dir/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$up; root $dir/www;$location }
}
NGINX
}

write_harness_config() {
  local dir="$1" web="$2" up="$3" tls="${4:-0}" tlsrouter=""
  [[ "$tls" == 1 ]] && tlsrouter="      tls: {}"
  cat > "$dir/static.yaml" <<YAML
entryPoints:
  web:
    address: "127.0.0.1:$web"
serversTransport:
  maxIdleConnsPerHost: 200
YAML
  cat > "$dir/dynamic.yaml" <<YAML
http:
  routers:
    bench:
      entryPoints: [web]
      rule: "Host(\`bench.test\`)"
      service: upstream
$tlsrouter
  services:
    upstream:
      loadBalancer:
        servers:
          - url: "http://127.0.0.1:$up"
YAML
}

# HAProxy's threads bound one to each of the proxy cores ($proxy_cpus, as the caller pins the
# proxies), where there are as many cores as threads: the engine binds its loops by that rule
# by itself, so the two are compared alike. Nothing without pinned cores.
haproxy_cpu_map() {
  local workers="$1" count
  [[ -n "${proxy_cpus:-}" ]] || return 0
  count=$(python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)' "$proxy_cpus")
  [[ "$count" == "$workers" ]] && echo "  cpu-map auto:1/1-$workers $proxy_cpus"
  return 0
}

# nginx's workers bound by the same rule, one to each proxy core, for run.sh's nginx peer: its
# `worker_cpu_affinity auto` binds to the machine's first CPUs whatever the process may run on,
# so each worker's mask is given. Nothing without pinned cores or with another count.
nginx_cpu_affinity() {
  local workers="$1"
  [[ -n "${proxy_cpus:-}" ]] || return 0
  python3 -c 'import sys
cpus = []
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    cpus += range(int(lo), int(hi or lo) + 1)
if len(cpus) == int(sys.argv[2]):
    print("worker_cpu_affinity " + " ".join(format(1 << c, "b") for c in cpus) + ";")' "$proxy_cpus" "$workers"
}

# HAProxy in MODE (http or tcp) with one frontend of the given binds in front of the upstream.
write_haproxy_mode_config() {
  local file="$1" mode="$2" frontend="$3" workers="$4" up="$5" bind binds="" keepalive="" cpumap
  shift 5
  for bind in "$@"; do binds+="  $bind"$'\n'; done
  cpumap="$(haproxy_cpu_map "$workers")"
  [[ -n "$cpumap" ]] && cpumap+=$'\n'
  [[ "$mode" == http ]] && keepalive=$'  timeout http-keep-alive 120s\n  option http-keep-alive\n  http-reuse always\n'
  cat > "$file" <<HAPROXY
global
  nbthread $workers
${cpumap}  maxconn 9000
defaults
  mode $mode
  timeout connect 5s
  timeout client 120s
  timeout server 120s
${keepalive}frontend $frontend
${binds}  default_backend upstream
backend upstream
  server up 127.0.0.1:$up
HAPROXY
}

write_haproxy_config() { write_haproxy_mode_config "$1" http web "${@:2}"; }

# HAProxy forwarding the connections of its binds in TCP mode, as run.sh's passthrough frontend.
write_haproxy_tcp_config() { write_haproxy_mode_config "$1" tcp passthrough "${@:2}"; }

# The proxies terminate TLS with an RSA 2048 certificate for bench.test (proxy.crt, proxy.key,
# both in proxy.pem for HAProxy); the upstream's TLS (reached through passthrough) uses one of
# its own (up.crt, up.key). The upstream serves a 13-byte page and 1 MiB ("/big").
write_case_files() {
  local dir="$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench.test \
    -addext subjectAltName=DNS:bench.test -keyout "$dir/proxy.key" -out "$dir/proxy.crt" 2>/dev/null
  cat "$dir/proxy.crt" "$dir/proxy.key" > "$dir/proxy.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=upstream.test \
    -addext subjectAltName=DNS:upstream.test -keyout "$dir/up.key" -out "$dir/up.crt" 2>/dev/null
  mkdir -p "$dir/www" "$dir/up"
  # nginx's workers run as an unprivileged user when started as root.
  chmod 755 "$dir" "$dir/www" "$dir/up"
  chmod 644 "$dir"/*.key "$dir"/*.crt
  printf 'hello, world\n' > "$dir/www/index.html"
  head -c 1048576 /dev/zero > "$dir/www/big"
  chmod 644 "$dir/www/index.html" "$dir/www/big"
}

# HAProxy for the cases ($dir/haproxy.cfg): HTTP mode on `web`, TLS termination with HTTP/2 on
# `websecure`, TLS 1.2 at most on `tls12`, TCP mode to the upstream's TLS port on `passthrough`.
write_haproxy_case_config() {
  local dir="$1" workers="$2" http="$3" https="$4" web="$5" websecure="$6" tls12="$7" passthrough="$8"
  write_haproxy_config "$dir/haproxy.cfg" "$workers" "$http" \
    "bind 127.0.0.1:$web" \
    "bind 127.0.0.1:$websecure ssl crt $dir/proxy.pem alpn h2,http/1.1" \
    "bind 127.0.0.1:$tls12 ssl crt $dir/proxy.pem alpn http/1.1 ssl-max-ver TLSv1.2"
  cat >> "$dir/haproxy.cfg" <<HAPROXY
frontend passthrough
  mode tcp
  bind 127.0.0.1:$passthrough
  default_backend upstreamtls
backend upstreamtls
  mode tcp
  server up 127.0.0.1:$https
HAPROXY
}

# The upstream: the pages over HTTP and over TLS (for passthrough).
write_case_upstream_config() {
  local dir="$1" workers="$2" http="$3" https="$4"
  cat > "$dir/up/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $dir/up/nginx.pid;
error_log $dir/up/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$http backlog=4096;
    listen 127.0.0.1:$https ssl backlog=4096;
    ssl_certificate $dir/up.crt;
    ssl_certificate_key $dir/up.key;
    root $dir/www;
  }
}
NGINX
}

# The harness's entry points for the cases (static.yaml, dynamic.yaml): "web" in the clear,
# "websecure" terminating TLS (HTTP/1.1 and h2), "tls12" terminating TLS 1.2 at most for
# server name localhost, "passthrough" handing TLS connections to the upstream's TLS port.
write_case_harness_config() {
  local dir="$1" web="$2" websecure="$3" tls12="$4" passthrough="$5" up_http="$6" up_https="$7"
  cat > "$dir/static.yaml" <<YAML
entryPoints:
  web:
    address: "127.0.0.1:$web"
  websecure:
    address: "127.0.0.1:$websecure"
  tls12:
    address: "127.0.0.1:$tls12"
  passthrough:
    address: "127.0.0.1:$passthrough"
# Without this section the service manager falls back on the HTTP client's default transport,
# which keeps only 2 idle upstream connections per host and loop.
serversTransport:
  maxIdleConnsPerHost: 200
YAML
  cat > "$dir/dynamic.yaml" <<YAML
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
    benchtls12:
      entryPoints: [tls12]
      rule: "Host(\`localhost\`)"
      service: upstream
      tls:
        options: tls12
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
  options:
    tls12:
      maxVersion: VersionTLS12
  certificates:
    - certFile: $dir/proxy.crt
      keyFile: $dir/proxy.key
YAML
}

# The reload benchmarks' two configurations of 10,000 routers each (DIR/reload-a.yaml and
# reload-b.yaml; every router a host of its own, all on the upstream at UP), with the router
# "bench" that both keep.
write_swap_configs() {
  local dir="$1" up="$2" variant
  for variant in a b; do
    python3 - "$variant" "$up" > "$dir/reload-$variant.yaml" <<'PY'
import sys
variant, port = sys.argv[1], sys.argv[2]
print("http:\n  routers:")
print("    bench:\n      entryPoints: [web]\n      rule: \"Host(`bench.test`)\"\n      service: upstream")
for i in range(10000):
    print(f"    r{variant}{i}:\n      entryPoints: [web]\n      rule: \"Host(`h{variant}{i}.test`) && PathPrefix(`/p{i}`)\"\n      service: upstream")
print(f"  services:\n    upstream:\n      loadBalancer:\n        servers:\n          - url: \"http://127.0.0.1:{port}\"")
PY
  done
}
