# Sourced by the proxy benchmarks: HAProxy's configuration as every benchmark compares against
# it (HTTP mode, upstream connection reuse; the caller gives the listeners and may append more
# sections); for the benchmarks that profile one proxy at a time, the nginx upstream's
# configuration and page, and the engine harness's static configuration (one entry point) with
# a dynamic one routing Host "bench.test" to that upstream, the router terminating TLS when asked
# (the caller appends the certificate).
#
#   source "$here/configs.sh"
#   write_haproxy_config "$work/haproxy.cfg" 2 "$upstream_port" "bind 127.0.0.1:$port" ...
#   write_upstream_config "$work" "$upstream_port" 2          # writes nginx.conf, www/index.html
#   write_harness_config "$work" "$port" "$upstream_port" 1   # writes static.yaml, dynamic.yaml

write_upstream_config() {
  local dir="$1" up="$2" workers="$3"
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
  server { listen 127.0.0.1:$up; root $dir/www; }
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

write_haproxy_config() {
  local file="$1" workers="$2" up="$3" bind binds=""
  shift 3
  for bind in "$@"; do binds+="  $bind"$'\n'; done
  cat > "$file" <<HAPROXY
global
  nbthread $workers
  maxconn 9000
defaults
  mode http
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-keep-alive 120s
  option http-keep-alive
  http-reuse always
frontend web
${binds}  default_backend upstream
backend upstream
  server up 127.0.0.1:$up
HAPROXY
}
