# Sourced by the proxy benchmarks: every process a benchmark starts in the background is
# registered with `started $!`, and all of them, with whatever they started in turn (a
# `taskset` in a subshell, nginx's workers, strace's child), are ended when the script exits,
# on an error or on Ctrl-C as well. Also the two lookups every benchmark makes before it
# starts anything: a free port on loopback and the number of CPUs in a taskset list.
#
#   source "$here/processes.sh"
#   some_server --listen "127.0.0.1:$(port)" & started $!
#   wrk -t"$(cpu_count 4-7)" ...

started_pids=()
started() { started_pids+=("$1"); }

# A port free on loopback now (bound and let go, for a server started next to take).
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The CPUs in a taskset list such as "4-7" or "0,2-3"; without one, the machine's.
cpu_count() {
  [[ -z "$1" ]] && { nproc; return; }
  python3 -c "import sys; print(sum((int(b)-int(a)+1) if '-' in p else 1 for p in sys.argv[1].split(',') for a,_,b in [p.partition('-')] if p))" "$1"
}

# The process and its descendants, deepest first, by parent id (no process names).
process_tree() {
  local pid="$1" child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do process_tree "$child"; done
  echo "$pid"
}

stop_started() {
  local tree=() p
  for p in "${started_pids[@]}"; do
    # Listed before any is signalled: a child whose parent ends is re-parented to init and
    # could no longer be found.
    # shellcheck disable=SC2207
    tree+=($(process_tree "$p"))
  done
  for p in "${tree[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    local alive=0
    for p in "${tree[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [[ "$alive" == 0 ]] && break
    sleep 0.1
  done
  for p in "${tree[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# Ctrl-C and kill end the script through its EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM
