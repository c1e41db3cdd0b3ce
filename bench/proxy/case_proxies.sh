# Sourced by the benchmarks that measure HAProxy and several harnesses side by side (ab.sh,
# stages.sh): start_case_proxies starts the nginx upstream of the cases (UPSTREAM_WORKERS
# workers on $upstream_cpus), HAProxy and every harness of `names` (paths in `binary`) with
# WORKERS threads on $proxy_cpus, each with the cases' listeners, and waits until each answers
# over SCHEME (http or https). It sets, for the caller, up_http, up_https, proxies (haproxy
# first, then the harnesses), their ports (web, websecure, tls12, passthrough), their process
# ids (pid) and upstream_pid.
#
#   source "$here/processes.sh"; source "$here/configs.sh"; source "$here/case_proxies.sh"
#   start_case_proxies "$work" 2 2 https
# shellcheck disable=SC2154,SC2034  # the caller's settings in, its variables out
start_case_proxies() {
  local work="$1" upstream_workers="$2" workers="$3" scheme="$4" p n ok url
  up_http=$(port); up_https=$(port)
  write_case_files "$work"
  write_case_upstream_config "$work" "$upstream_workers" "$up_http" "$up_https"
  taskset -c "$upstream_cpus" nginx -c "$work/up/nginx.conf" -p "$work/up" &
  started $!
  upstream_pid=$!
  declare -gA web websecure tls12 passthrough pid
  proxies=(haproxy "${names[@]}")
  for p in "${proxies[@]}"; do web[$p]=$(port); websecure[$p]=$(port); tls12[$p]=$(port); passthrough[$p]=$(port); done
  write_haproxy_case_config "$work" "$workers" "$up_http" "$up_https" \
    "${web[haproxy]}" "${websecure[haproxy]}" "${tls12[haproxy]}" "${passthrough[haproxy]}"
  taskset -c "$proxy_cpus" haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
  started $!
  pid[haproxy]=$!
  for n in "${names[@]}"; do
    mkdir -p "$work/$n"
    cp "$work"/proxy.crt "$work"/proxy.key "$work/$n/"
    write_case_harness_config "$work/$n" "${web[$n]}" "${websecure[$n]}" "${tls12[$n]}" "${passthrough[$n]}" \
      "$up_http" "$up_https"
    taskset -c "$proxy_cpus" "${binary[$n]}" --static "$work/$n/static.yaml" --dynamic "$work/$n/dynamic.yaml" \
      --workers "$workers" 2> "$work/$n/harness.log" &
    started $!
    pid[$n]=$!
  done
  for p in "${proxies[@]}"; do
    if [[ "$scheme" == https ]]; then url="https://127.0.0.1:${websecure[$p]}/"; else url="http://127.0.0.1:${web[$p]}/"; fi
    ok=0
    for _ in $(seq 1 100); do
      if curl -sfk --max-time 1 -H 'Host: bench.test' "$url" -o /dev/null; then ok=1; break; fi
      sleep 0.1
    done
    [[ "$ok" == 1 ]] || { echo "$p is not answering" >&2; exit 1; }
  done
}
