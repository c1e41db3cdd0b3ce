#!/usr/bin/env bash
# Reload A/B under load (run by hand): two engine-harness binaries in turns, each serving
# HTTP/1.1 keep-alive load while the two 10,000-router files of bench/proxy/run.sh are swapped
# six times 1.5 s apart, so that a change to the reload road can be weighed by what it costs
# the data plane on a few cores of a shared machine. Per round: an 8 s steady run, then a 12 s
# run with the swaps; printed per round: both rates and their ratio, failed requests, the time
# from each swap until a host of the new file answers, the harness's apply times, and the
# loop's and the other threads' CPU in both runs. A fresh harness serves every ROUNDS rounds;
# the binaries alternate REPS times, and the medians over all rounds are printed at the end.
#
# The harness runs with one data-plane loop on one core: the loop must saturate (one wrk
# core and one nginx core cannot saturate two loops), or the reload takes idle time and
# measures nothing.
#
#   bench/reload/swaps_ab.sh OLD_HARNESS NEW_HARNESS [--reps 4] [--rounds 3]
#                            [--upstream-cpus 8-9] [--proxy-cpus 10] [--load-cpus 11]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
[[ $# -ge 2 ]] || { sed -n '2,16p' "$0" >&2; exit 2; }
harnesses=("$1" "$2")
shift 2
reps=4 rounds=3 upstream_cpus=8-9 proxy_cpus=10 load_cpus=11
while [[ $# -gt 0 ]]; do
  case "$1" in
    --reps) reps="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --upstream-cpus) upstream_cpus="$2"; shift 2 ;;
    --proxy-cpus) proxy_cpus="$2"; shift 2 ;;
    --load-cpus) load_cpus="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for h in "${harnesses[@]}"; do [[ -x "$h" ]] || { echo "not an executable: $h" >&2; exit 2; }; done
for tool in nginx wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

work="$(mktemp -d)"
# shellcheck source=bench/proxy/processes.sh
source "$here/../proxy/processes.sh"
# shellcheck source=bench/proxy/configs.sh
source "$here/../proxy/configs.sh"
trap 'stop_started; rm -rf "$work"' EXIT
results="$work/results.txt"

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
up=$(port)
# Every path answers 200, so that "answering" is the new router's answer, not the upstream's 404.
write_upstream_config "$work" "$up" 2 any-path
taskset -c "$upstream_cpus" nginx -c "$work/nginx.conf" -p "$work" &
started $!

write_swap_configs "$work" "$up"
swap_to() { cp "$work/reload-$1.yaml" "$work/dynamic.yaml.tmp" && mv "$work/dynamic.yaml.tmp" "$work/dynamic.yaml"; }

# Milliseconds from a swap until a host of the new file answers (curl every 50 ms, on the
# upstream's cores, which have room; wrk's core would be slowed by it).
probe() {
  local v="$1" web="$2" t0 code
  t0=$(date +%s%N)
  for _ in $(seq 1 400); do
    code=$(taskset -c "$upstream_cpus" curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
           -H "Host: h${v}7.test" "http://127.0.0.1:$web/p7" || true)
    [[ "$code" == 200 ]] && break
    sleep 0.05
  done
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
}
# "total TICKS" and "TID TICKS" per thread of the process.
taskcpu() {
  echo "total $(awk '{print $14+$15}' "/proc/$1/stat")"
  for t in /proc/"$1"/task/*; do echo "$(basename "$t") $(awk '{print $14+$15}' "$t/stat" 2>/dev/null || echo 0)"; done
}

# One harness for ROUNDS rounds; appends "LABEL steady swaps errors loop_steady loop_swaps
# other_swaps probes applied" per round to the results.
serve() {
  local label="$1" harness="$2" web hp r steady swaps sb sa before after
  web=$(port)
  printf 'entryPoints:\n  web:\n    address: "127.0.0.1:%s"\nserversTransport:\n  maxIdleConnsPerHost: 200\n' \
    "$web" > "$work/static.yaml"
  swap_to a
  taskset -c "$proxy_cpus" "$harness" --static "$work/static.yaml" --dynamic "$work/dynamic.yaml" --workers 1 \
    2> "$work/harness.log" &
  hp=$!
  started "$hp"
  for _ in $(seq 1 200); do
    curl -sf --max-time 1 -H 'Host: bench.test' "http://127.0.0.1:$web/" -o /dev/null && break
    sleep 0.1
  done
  sleep 2
  for ((r = 0; r < rounds; r++)); do
    : > "$work/probe.txt"
    sb=$(taskcpu "$hp")
    steady=$(taskset -c "$load_cpus" wrk -t1 -c64 -d8s -H 'Host: bench.test' "http://127.0.0.1:$web/" 2>&1 || true)
    sa=$(taskcpu "$hp")
    (
      for i in 1 2 3 4 5 6; do
        sleep 1.5
        v=$([[ $((i % 2)) == 0 ]] && echo a || echo b)
        swap_to "$v"
        probe "$v" "$web" >> "$work/probe.txt" &
      done
      wait
    ) &
    local swapper=$!
    before=$(taskcpu "$hp")
    swaps=$(taskset -c "$load_cpus" wrk -t1 -c64 -d12s -H 'Host: bench.test' "http://127.0.0.1:$web/" 2>&1 || true)
    after=$(taskcpu "$hp")
    wait "$swapper"
    swap_to a
    sleep 2
    python3 - "$label" "$steady" "$swaps" "$sb" "$sa" "$before" "$after" "$(paste -sd, "$work/probe.txt")" \
      "$(grep -o 'applied in [0-9]* ms' "$work/harness.log" | tail -n 7 | head -n 6 | sed 's/[^0-9]//g' | paste -sd,)" \
      >> "$results" <<'PY'
import os, re, sys
label, steady, swaps, sb, sa, before, after, probes, applied = sys.argv[1:]
tick = os.sysconf("SC_CLK_TCK")
def rate(out):
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0
def errors(out):
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    e = sum(int(x) for x in m.groups()) if m else 0
    n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return e + (int(n.group(1)) if n else 0)
def split(b, a):  # the busiest thread (the loop) and the rest, in seconds
    b = dict(l.split() for l in b.splitlines()); a = dict(l.split() for l in a.splitlines())
    total = (int(a.pop("total")) - int(b.pop("total"))) / tick
    loop = max((int(v) - int(b.get(t, 0))) / tick for t, v in a.items())
    return loop, total - loop
ls, _ = split(sb, sa)
lw, ow = split(before, after)
print(f"{label} {rate(steady):.0f} {rate(swaps):.0f} {errors(steady) + errors(swaps)} {ls:.2f} {lw:.2f} {ow:.2f}",
      probes or "-", applied or "-")
PY
    tail -n 1 "$results"
  done
  kill "$hp"
  wait "$hp" 2>/dev/null || true
}

echo "harnesses: A=${harnesses[0]} B=${harnesses[1]}; cores: upstream $upstream_cpus, proxy $proxy_cpus, load $load_cpus"
echo "label steady swaps errors loop_steady_s loop_swaps_s other_swaps_s answering_ms apply_ms"
for ((rep = 0; rep < reps; rep++)); do
  # The order turns each time, so that neither binary always runs first.
  if ((rep % 2 == 0)); then order=(0 1); else order=(1 0); fi
  for i in "${order[@]}"; do serve "$([[ $i == 0 ]] && echo A || echo B)" "${harnesses[$i]}"; done
done
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, steady, swaps, errors, ls, lw, ow, probes, applied = line.split()
    r = rows.setdefault(label, {"ratio": [], "eff": [], "errors": 0, "probes": [], "applied": []})
    steady, swaps = float(steady), float(swaps)
    if steady > 0 and float(ls) > 0 and float(lw) > 0:
        r["ratio"].append(swaps / steady)
        r["eff"].append((swaps * 12 / float(lw)) / (steady * 8 / float(ls)))
    r["errors"] += int(errors)
    r["probes"] += [int(x) for x in probes.split(",") if x != "-"]
    r["applied"] += [int(x) for x in applied.split(",") if x != "-"]
for label in sorted(rows):
    r = rows[label]
    if not r["ratio"]:
        print(f"{label}: no complete round"); continue
    q = sorted(r["ratio"])
    print(f"{label}: swaps / steady median {statistics.median(q):.3f} ({q[0]:.3f}-{q[-1]:.3f}, {len(q)} rounds), "
          f"requests per loop CPU second swaps / steady {statistics.median(r['eff']):.3f}, "
          f"answering median {statistics.median(r['probes'] or [0])} ms (max {max(r['probes'] or [0])}), "
          f"apply median {statistics.median(r['applied'] or [0])} ms, failed requests {r['errors']}")
PY
