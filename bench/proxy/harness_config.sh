# Sourced by the proxy benchmarks that run the engine harness alone: its static configuration
# (one entry point) and a dynamic one routing Host "bench.test" to one upstream, the router
# terminating TLS when asked (the caller appends the certificate).
#
#   source "$here/harness_config.sh"
#   write_harness_config "$work" "$port" "$upstream_port" 1   # writes static.yaml, dynamic.yaml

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
