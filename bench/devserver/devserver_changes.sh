#!/usr/bin/env bash
# Cost of one change with a data directory as the drive grows: COUNT folder creations through
# the API (one connection, one request after another), timed per thousand. The goal is a flat
# cost: the last thousand no slower than the first.
#
# usage: devserver_changes.sh PATH/TO/wendra-devserver [COUNT]
set -euo pipefail

server_bin=${1:?usage: $0 PATH/TO/wendra-devserver [COUNT]}
count=${2:-10000}
batch=1000
token="bench-$RANDOM$RANDOM"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server with the given arguments and sets `url`.
start_server() {
  WENDRA_DEVSERVER_TOKEN="$token" "$server_bin" --port 0 "$@" >"$work/url" &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.05; done
  url=$(head -n1 "$work/url")
}

# Times folder creations FROM..TO-1 against `url`: one curl per call, its requests sharing one
# kept-alive connection; the token goes in a config file, never on a command line. Prints
# milliseconds per change.
create_folders() {
  local from=$1 to=$2 config="$work/batch.cfg" i t0 t1
  : >"$config"
  for ((i = from; i < to; i++)); do
    [[ $i -gt $from ]] && echo "next" >>"$config"
    printf 'url = "%s/api/v1/files/folders"\nheader = "Authorization: Bearer %s"\nheader = "Content-Type: application/json"\ndata = "{\\"parent_id\\":1,\\"name\\":\\"Folder %05d\\"}"\nsilent\nfail\noutput = "/dev/null"\n' \
      "$url" "$token" "$i" >>"$config"
  done
  t0=$(date +%s%N)
  curl -K "$config"
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" -v n="$((to - from))" 'BEGIN { printf "%.3f", (b - a) / 1e6 / n }'
}

# The same requests to a server that keeps the drive in memory: what the API costs without storing.
start_server
memory=$(create_folders 0 "$batch")
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
rm "$work/url"

start_server --data "$work/data"
echo "Creating $count folders in one folder with --data (per-change cost per thousand: the median of"
echo "its ten hundreds, so that a burst of other work on the machine does not count as growth):"
first=""
last=""
for ((start = 0; start < count; start += batch)); do
  per=$(for ((h = start; h < start + batch && h < count; h += batch / 10)); do
          create_folders "$h" "$((h + batch / 10 < count ? h + batch / 10 : count))"; echo
        done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  [[ -z "$first" ]] && first=$per
  last=$per
  printf '  %6d-%-6d  %7s ms per change\n' "$((start + 1))" "$((start + batch))" "$per"
done
echo "  (in memory, without --data: $memory ms per change)"
awk -v f="$first" -v l="$last" 'BEGIN { printf "last thousand / first thousand: %.2fx  (goal: flat, about 1.0x)\n", l / f }'
awk -v f="$first" 'BEGIN { printf "1,000 creations: %.1f s  (before, with the whole state rewritten per change: seeding 1,000 items took 10.6 s)\n", f }'
