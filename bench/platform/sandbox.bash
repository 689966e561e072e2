# Sourced by the mount benchmarks (not a benchmark itself, hence not *.sh): a private home,
# state, data and runtime folder under one temporary folder, and the processes started into
# `pids` stopped in reverse order on exit, so a run never touches the user's own drive.
work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
now() { date +%s.%N; }

# The reference server on loopback with its seeded drive: sets `base_url` and `token`.
start_devserver() {
  local devserver="$build/devserver/wendra-devserver"
  [ -x "$devserver" ] || { echo "missing $devserver"; exit 1; }
  token=$(openssl rand -hex 16)
  mkfifo "$work/url"
  WENDRA_DEVSERVER_TOKEN="$token" "$devserver" --port 0 --seed >"$work/url" 2>/dev/null &
  pids+=($!)
  read -r base_url <"$work/url"
}

# The agent's account set up and the domain registered, then the host mounted at `mnt`: sets
# `mnt`, `host_pid` and `status_file` (the host's queue status).
start_mount() {
  local agent="$build/agent/wendra-drive" host="$build/platform/host/fileproviderd"
  for p in "$agent" "$host"; do [ -x "$p" ] || { echo "missing $p"; exit 1; }; done
  printf '{"baseUrl":"%s","token":"%s","device":"bench"}' "$base_url" "$token" | "$agent" --configure >/dev/null
  "$agent" --register >/dev/null
  "$host" 2>"$work/host.log" &
  host_pid=$!
  pids+=($host_pid)
  mnt="$HOME/Wendra Drive"
  status_file="$XDG_STATE_HOME/fileprovider/domains/wendra/data/status.json"
  for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
  mountpoint -q "$mnt" || { echo "not mounted"; cat "$work/host.log"; exit 1; }
  ls "$mnt/Studio" >/dev/null
}

# Waits (at most $1 seconds, default 600) until the host's queue is empty; false on timeout.
# Read in the shell every 10 ms: starting an interpreter for each look took longer than the
# tail of a small copy, and was counted in it.
wait_queue_empty() {
  local limit=${1:-600} start=$SECONDS status
  while ((SECONDS - start < limit)); do
    if [ -f "$status_file" ]; then
      status=$(<"$status_file")
      [[ $status == *'"parked":0'[,}]* && $status == *'"pending":0'[,}]* ]] && return 0
    fi
    sleep 0.01
  done
  return 1
}
