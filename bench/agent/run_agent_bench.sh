#!/usr/bin/env bash
# The background agent at rest against the reference server: CPU seconds for 10 minutes of
# ticks (run back to back by bench_watcher_ticks), the resident memory of the idle agent
# process, and the same 60 polls made by a plain curl loop. Everything lives in a private
# temporary home. Usage: run_agent_bench.sh [build-dir]   (IDLE_SECONDS, default 25)
set -euo pipefail

BUILD=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
AGENT=$BUILD/agent/wendra-drive
TICKS=$BUILD/bench/agent/bench_watcher_ticks
SERVER=$BUILD/devserver/wendra-devserver
IDLE_SECONDS=${IDLE_SECONDS:-25}
for f in "$AGENT" "$TICKS" "$SERVER"; do
  [[ -x $f ]] || { echo "missing $f (build wendra-drive, bench_watcher_ticks, wendra-devserver)" >&2; exit 2; }
done

WORK=$(mktemp -d)
SERVER_PID=""
AGENT_PID=""
cleanup() {
  [[ -n $AGENT_PID ]] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME=$WORK XDG_DATA_HOME=$WORK/data XDG_STATE_HOME=$WORK/state XDG_RUNTIME_DIR=$WORK/run
unset WN_DRIVE_CONFIG_JSON
mkdir -p "$XDG_RUNTIME_DIR"
TOKEN=bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

WENDRA_DEVSERVER_TOKEN="$TOKEN" "$SERVER" --port 0 --seed >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do [[ -s $WORK/server.out ]] && break; sleep 0.1; done
URL=$(head -n1 "$WORK/server.out")
[[ $URL == http://* ]] || { echo "server did not start" >&2; cat "$WORK/server.err" >&2; exit 1; }

printf '{"baseUrl":"%s","token":"%s","device":"bench"}' "$URL" "$TOKEN" | "$AGENT" --configure >/dev/null

echo "== watcher ticks, real client, reference server at $URL"
"$TICKS"

echo "== idle background agent (${IDLE_SECONDS}s)"
"$AGENT" &
AGENT_PID=$!
sleep "$IDLE_SECONDS"
HZ=$(getconf CLK_TCK)
read -r UTIME STIME < <(awk '{print $14, $15}' "/proc/$AGENT_PID/stat")
awk -v hz="$HZ" -v u="$UTIME" -v s="$STIME" 'BEGIN { printf "agent: cpu %.3f s over its first ticks\n", (u + s) / hz }'
grep -E '^(VmRSS|VmHWM):' "/proc/$AGENT_PID/status" | awk '{ printf "agent: %s %.1f MiB\n", $1, $2 / 1024 }'
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" && echo "agent: exited 0 on SIGTERM"
AGENT_PID=""

echo "== curl loop, 60 polls of /me"
printf 'Authorization: Bearer %s\n' "$TOKEN" >"$WORK/auth-header"
/usr/bin/time -f "curl: cpu %U s user + %S s sys, wall %e s, peak rss %M KiB (largest process)" \
  bash -c 'for _ in $(seq 60); do curl -s -o /dev/null -H @"$1" "$2/api/v1/files/me"; done' _ "$WORK/auth-header" "$URL"
