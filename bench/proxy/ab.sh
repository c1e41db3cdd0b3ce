#!/usr/bin/env bash
# Compares harness binaries with each other and with HAProxy on a machine whose speed drifts
# (run by hand): all of them run at once on the proxy cores, and every case is measured for a
# few seconds against each in turn, round after round (the order turned by one each round), so
# that a slower moment falls on all of them alike. Prints each round's requests a second, p99, ratios and the share of the proxy
# cores' time the host took meanwhile (steal), then the median ratios and the median p99s (a
# single run's p99 moves with the time the host steals, by half or more).
# run.sh measures one proxy 8 s after another, and on this machine that can be half as fast.
#
#   bench/proxy/ab.sh --harness plain=build/engine/cmd/harness/engine-harness \
#                     --harness release=build-release/engine/cmd/harness/engine-harness
#                     [--rounds 6] [--duration 4s] [--cases http,tls,handshake,resumed,h2,tcp]
#                     [--workers 2] [--upstream-workers N] [--upstream-cpus 0-1] [--proxy-cpus 2-3]
#                     [--load-cpus 4-7]
# Cases, as in run.sh: http (HTTP/1.1 keep-alive), tls (TLS-terminated keep-alive), handshake
# (a TLS 1.3 connection per request), resumed (a resumed TLS 1.2 connection per request), h2
# (HTTP/2 over TLS, h2load, 10 streams), tcp (TCP passthrough of TLS, small answers).
# nginx runs --workers workers unless --upstream-workers says otherwise: with more upstream
# cores than the proxies', a row the upstream bounds (TCP passthrough: nginx's TLS) measures
# the proxies instead.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
rounds=6
duration=4s
cases=http,tls,handshake,resumed,h2,tcp
workers=2
upstream_workers=""
names=()
declare -A binary
upstream_cpus=0-1 proxy_cpus=2-3 load_cpus=4-7
while [[ $# -gt 0 ]]; do
  case "$1" in
    --harness)
      [[ "$2" == *=* ]] || { echo "--harness NAME=PATH" >&2; exit 2; }
      names+=("${2%%=*}"); binary[${2%%=*}]="${2#*=}"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --upstream-workers) upstream_workers="$2"; shift 2 ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ ${#names[@]} -gt 0 ]] || { echo "give at least one --harness NAME=PATH" >&2; exit 2; }
for n in "${names[@]}"; do
  [[ "$n" != haproxy ]] || { echo "haproxy is the peer's name" >&2; exit 2; }
  [[ -x "${binary[$n]}" ]] || { echo "missing ${binary[$n]}" >&2; exit 1; }
done
for tool in nginx haproxy wrk h2load openssl python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/processes.sh"
load_threads=$(cpu_count "$load_cpus")
# shellcheck source=bench/proxy/configs.sh
source "$here/configs.sh"
# shellcheck source=bench/proxy/case_proxies.sh
source "$here/case_proxies.sh"
trap 'stop_started; rm -rf "$work"' EXIT

start_case_proxies "$work" "${upstream_workers:-$workers}" "$workers" https

# One measurement: "requests/s p99(ms) steal(%)" (h2load's p99 from its log of every request;
# the steal of the proxy cores, steal.py).
measure() {
  local p="$1" c="$2" out stolen whole
  read -r stolen whole <<<"$(python3 "$here/steal.py" "$proxy_cpus")"
  local wrk=(taskset -c "$load_cpus" wrk -t"$load_threads" -c64 -d"$duration" --latency)
  case "$c" in
    http) out="$("${wrk[@]}" -H 'Host: bench.test' "http://127.0.0.1:${web[$p]}/" 2>&1 || true)" ;;
    tls) out="$("${wrk[@]}" -H 'Host: bench.test' "https://127.0.0.1:${websecure[$p]}/" 2>&1 || true)" ;;
    handshake)
      out="$("${wrk[@]}" -H 'Host: bench.test' -H 'Connection: close' "https://127.0.0.1:${websecure[$p]}/" 2>&1 || true)" ;;
    # By name: the server name selects the harness's router with the TLS 1.2 options.
    resumed) out="$("${wrk[@]}" -H 'Connection: close' "https://localhost:${tls12[$p]}/" 2>&1 || true)" ;;
    tcp) out="$("${wrk[@]}" "https://127.0.0.1:${passthrough[$p]}/" 2>&1 || true)" ;;
    h2) rm -f "$work/h2load.log"  # h2load appends to its log
        out="$(taskset -c "$load_cpus" h2load -c64 -m10 -t"$load_threads" -D"${duration%s}" \
                 --log-file="$work/h2load.log" -H ':authority: bench.test' "https://127.0.0.1:${websecure[$p]}/" 2>&1 || true)"
        out+=$'\n'"h2load p99 $(python3 "$here/h2load_p99.py" "$work/h2load.log" 2>/dev/null || echo nan)ms"
        rm -f "$work/h2load.log" ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
  python3 - "$out" "$(python3 "$here/steal.py" "$proxy_cpus" "$stolen" "$whole")" <<'PY'
import re, sys
out, steal = sys.argv[1], sys.argv[2]
m = re.search(r"Requests/sec:\s+([\d.]+)", out) or re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
p = re.search(r"h2load p99 ([\d.]+)(ms)", out) or re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
p99 = float(p.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p.group(2)] if p else float("nan")
print(f"{float(m.group(1)) if m else 0:.0f} {p99:.2f} {steal}")
PY
}

echo "rounds=$rounds duration=$duration workers=$workers upstream workers=${upstream_workers:-$workers}; cores: upstream $upstream_cpus, proxies $proxy_cpus, load $load_cpus"
results="$work/results"
IFS=, read -ra case_list <<< "$cases"
for r in $(seq 1 "$rounds"); do
  for c in "${case_list[@]}"; do
    line="$c $r $(cut -d' ' -f1 /proc/loadavg)"
    # Each round turns the order by one, as run.sh does: the run right after another case's, or
    # after another proxy's, differs from the rest (the connections the one before left behind,
    # the upstream's state), so that no proxy always takes that place.
    declare -A got=()
    for ((i = 0; i < ${#proxies[@]}; i++)); do
      p=${proxies[$(((r - 1 + i) % ${#proxies[@]}))]}
      got[$p]="$(measure "$p" "$c")"
    done
    for p in "${proxies[@]}"; do line+=" $p ${got[$p]}"; done
    echo "$line" >> "$results"
    python3 - "$line" <<'PY'
import sys
case, rnd, load, *rest = sys.argv[1].split()
cells = [(rest[i], float(rest[i + 1]), rest[i + 2], rest[i + 3]) for i in range(0, len(rest), 4)]
base = cells[0][1] or 1
print(f"{case:5s} round {rnd:>2} load {load:>5}: " +
      "  ".join(f"{n} {rps:.0f} (p99 {p99} ms, {rps / base:.2f}x, steal {steal}%)" for n, rps, p99, steal in cells))
PY
  done
done

echo
echo "median ratios over the rounds (each round's figures divided by the same round's):"
python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by_case, by_p99, by_steal = {}, {}, {}
for case, rnd, load, *rest in rows:
    by_case.setdefault(case, []).append({rest[i]: float(rest[i + 1]) for i in range(0, len(rest), 4)})
    by_p99.setdefault(case, []).append({rest[i]: float(rest[i + 2]) for i in range(0, len(rest), 4)})
    by_steal.setdefault(case, []).extend(float(rest[i + 3]) for i in range(0, len(rest), 4))
for case, rounds in by_case.items():
    names = list(rounds[0])
    pairs = [(a, b) for i, a in enumerate(names) for b in names[:i]]
    cells = []
    for a, b in pairs:
        ratios = [r[a] / r[b] for r in rounds if r[b] > 0]
        cells.append(f"{a}/{b} {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})")
    print(f"  {case:5s} " + "  ".join(cells))
print("median p99 over the rounds, ms (and of each round's ratio to the same round's):")
for case, rows_of_case in by_p99.items():
    names = list(rows_of_case[0])
    base = names[0]
    cells = []
    for n in names:
        cell = f"{n} {statistics.median(r[n] for r in rows_of_case):.2f}"
        if n != base:
            ratios = [r[n] / r[base] for r in rows_of_case if r[base] > 0]
            cell += f" ({statistics.median(ratios):.2f}x {base})" if ratios else ""
        cells.append(cell)
    print(f"  {case:5s} " + "  ".join(cells))
print("steal of the proxy cores over the case's measurements, %: median (range)")
for case, steals in by_steal.items():
    print(f"  {case:5s} {statistics.median(steals):.1f} ({min(steals):.1f}-{max(steals):.1f})")
# A round whose measurements lost different shares of their cores compares the host's moments
# as much as the binaries: the ratios again over the rounds in which none lost 2% or more.
print("median ratios over the rounds with under 2% steal in each measurement:")
for case, rounds_of_case in by_case.items():
    quiet = [r for r, row in zip(rounds_of_case, (x for x in rows if x[0] == case))
             if all(float(row[3 + i + 3]) < 2 for i in range(0, len(row) - 3, 4))]
    names = list(rounds_of_case[0])
    cells = []
    for i, a in enumerate(names):
        for b in names[:i]:
            ratios = [r[a] / r[b] for r in quiet if r[b] > 0]
            if ratios:
                cells.append(f"{a}/{b} {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})")
    print(f"  {case:5s} {len(quiet)} of {len(rounds_of_case)} rounds " + "  ".join(cells))
PY
