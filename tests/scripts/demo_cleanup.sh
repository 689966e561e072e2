#!/usr/bin/env bash
# scripts/demo with its output through a pipe, stopped as Ctrl-C stops it (SIGINT to the whole
# foreground group, the reader of the pipe included): the clean-up runs whole (the drive
# unmounted, the demo's account and domain gone), and the server's drive is kept for the next
# run, which shows what the first one made. A private HOME and runtime folder; nothing of the
# user's own is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
tmp=$(mktemp -d)
trap 'fusermount3 -u "$tmp/home/Wendra Drive" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" WENDRA_BUILD_DIR="$build"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
drive="$HOME/Wendra Drive"
fail() { echo "demo_cleanup: $*" >&2; cat "$tmp/demo.log" >&2 || true; exit 1; }

run_once() {  # $1: what to do in the drive
  setsid bash -c "cd '$root' && scripts/demo 2>&1 | cat > '$tmp/demo.log'" &
  local leader=$!
  for _ in $(seq 1 300); do mountpoint -q "$drive" && break; sleep 0.2; done
  mountpoint -q "$drive" || fail "the drive did not appear"
  eval "$1"
  kill -INT -- "-$leader"
  for _ in $(seq 1 150); do kill -0 -- "-$leader" 2>/dev/null || break; sleep 0.2; done
  ! kill -0 -- "-$leader" 2>/dev/null || fail "the demo did not stop"
  grep -q "Stopped." "$tmp/demo.log" || fail "the clean-up did not run to its end"
  ! mountpoint -q "$drive" || fail "the drive is still mounted"
  [ ! -e "$HOME/.local/share/group.com.wendra.drive/config.json" ] || fail "the demo's account was left behind"
  ! grep -q '"identifier":"wendra"' "$HOME/.local/state/fileprovider/domains.json" 2>/dev/null || fail "the domain was left registered"
  [ ! -e "$XDG_RUNTIME_DIR/wendra-demo" ] || fail "the admin token was left behind"
  [ -f "$HOME/.local/share/wendra-demo/server/drive.sqlite" ] || fail "the server's drive was not kept"
}

run_once 'echo "made in the first run" > "$drive/Studio/kept.txt"; for _ in $(seq 1 50); do grep -q "\"pending\":0" "$HOME/.local/state/fileprovider/domains/wendra/data/status.json" 2>/dev/null && break; sleep 0.2; done'
run_once '[ "$(cat "$drive/Studio/kept.txt")" = "made in the first run" ] || fail "the second run lost what the first made"'
echo "demo_cleanup: ok"
