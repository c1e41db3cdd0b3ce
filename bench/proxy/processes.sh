# Sourced by the proxy benchmarks: every process a benchmark starts in the background is
# registered with `started $!`, and all of them, with whatever they started in turn (a
# `taskset` in a subshell, nginx's workers, strace's child), are ended when the script exits,
# on an error or on Ctrl-C as well.
#
#   source "$here/processes.sh"
#   some_server & started $!

started_pids=()
started() { started_pids+=("$1"); }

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
