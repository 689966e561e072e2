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
