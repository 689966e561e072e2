#!/usr/bin/env bash
# Loopback throughput of the development server, measured with curl: one large download
# streamed to /dev/null, and chunk uploads (PUT of distinct 4 MiB chunks, each one hashed
# and stored by the server). Prints MB/s (10^6 bytes per second).
#
# usage: devserver_throughput.sh PATH/TO/wendra-devserver [SIZE_MIB]
set -euo pipefail

server_bin=${1:?usage: $0 PATH/TO/wendra-devserver [SIZE_MIB]}
size_mib=${2:-512}
chunk=$((4 * 1024 * 1024))
chunks=$((size_mib / 4))
token="bench-$RANDOM$RANDOM"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

WENDRA_DEVSERVER_TOKEN="$token" "$server_bin" --port 0 --data "$work/data" >"$work/url" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.05; done
url=$(head -n1 "$work/url")
api="$url/api/v1/files"
auth=(-H "Authorization: Bearer $token")

json_number() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
json_text() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# Download: a generated file of SIZE_MIB, streamed from the chunk store.
file_id=$(curl -sf "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"folder_path\":\"Studio\",\"name\":\"bench.bin\",\"generate\":{\"size\":$((size_mib * 1024 * 1024)),\"seed\":3}}" \
  "$url/admin/files" | json_number id | head -n1)
curl -sf "${auth[@]}" -o /dev/null "$api/files/$file_id/download" # warm the page cache
speed=$(curl -sf "${auth[@]}" -o /dev/null -w '%{speed_download}' "$api/files/$file_id/download")
awk -v s="$speed" -v m="$size_mib" 'BEGIN { printf "download  %5d MiB  %8.1f MB/s\n", m, s / 1e6 }'

# Chunk upload: distinct chunks, so every PUT is hashed and written.
head -c $((chunks * chunk)) /dev/urandom >"$work/payload"
split -b "$chunk" -d -a 4 "$work/payload" "$work/part."
list=""
i=0
for part in "$work"/part.*; do
  hash=$(sha256sum "$part" | cut -d' ' -f1)
  list+="${list:+,}{\"index\":$i,\"hash\":\"$hash\",\"size\":$chunk}"
  i=$((i + 1))
done
upload_id=$(curl -sf "${auth[@]}" -H "Content-Type: application/json" \
  -d "{\"size\":$((chunks * chunk)),\"chunks\":[$list],\"strict\":true,\"device\":\"bench\",\"folder_id\":1,\"name\":\"upload.bin\"}" \
  "$api/uploads" | json_text upload_id)
args=()
i=0
for part in "$work"/part.*; do
  args+=(--next -sf "${auth[@]}" -X PUT -H "Expect:" -H "Content-Type: application/octet-stream" --data-binary "@$part" -o /dev/null
         "$api/uploads/$upload_id/chunks/$i")
  i=$((i + 1))
done
start=$(date +%s.%N)
curl "${args[@]:1}"
end=$(date +%s.%N)
curl -sf "${auth[@]}" -X POST -d "" -o /dev/null "$api/uploads/$upload_id/complete"
awk -v a="$start" -v b="$end" -v n="$((chunks * chunk))" -v m="$((chunks * 4))" \
  'BEGIN { printf "upload    %5d MiB  %8.1f MB/s  (4 MiB chunks, one connection)\n", m, n / (b - a) / 1e6 }'
