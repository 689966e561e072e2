#!/usr/bin/env bash
# Copy-in of one large file: `cp` into the mount, timed until the server holds all of it
# (write, fingerprint and chunked upload), against curl -T of the same size to the same
# server in the same run (4 MiB chunk PUTs on one connection; their hashes computed
# beforehand and not timed), and, when rclone is installed, against `rclone mount
# --vfs-cache-mode full` (write-back on close) over `rclone serve webdav` on loopback.
# Goal: at most 1.3x curl -T, fingerprint included.
#
# usage: BUILD_DIR=build-release bench/platform/copy_in.sh [SIZE_MIB]
set -euo pipefail
build=${BUILD_DIR:-build-release}
size_mib=${1:-1024}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

start_devserver
start_mount

# Both inputs written and flushed first, so that no run waits for the disk to take in the
# other's dirty pages. The server keeps chunks by content, so curl sends other bytes: the
# same bytes would be known to it already.
size=$((size_mib << 20))
head -c "$size" /dev/urandom >"$work/in.bin"
head -c "$size" /dev/urandom >"$work/other.bin"
sync

# Waits until Studio/NAME has SIZE bytes on the server: one process on one connection, so
# the polling takes next to no CPU from the transfer it waits for.
wait_for_size() {
  python3 - "$base_url" "$token" "$1" "$2" <<'PY'
import http.client, json, sys, time, urllib.parse
base, token, name, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
url = urllib.parse.urlsplit(base)
conn = http.client.HTTPConnection(url.hostname, url.port)
path = "/admin/find?path=" + urllib.parse.quote("Studio/" + name)
while True:
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    reply = conn.getresponse()
    body = reply.read()
    if reply.status == 200 and json.loads(body)["item"].get("size") == size:
        break
    time.sleep(0.02)
PY
}
find_field() {
  curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/$1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["item"][sys.argv[1]])' "$2"
}

t0=$(now)
cp "$work/in.bin" "$mnt/Studio/copied.bin"
t1=$(now)
wait_for_size copied.bin "$size"
t2=$(now)
copy_local=$(elapsed "$t0" "$t1")
copy_total=$(elapsed "$t0" "$t2")
copy_hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$host_pid/status")

# What the server holds is the file, and its fingerprint is the file's.
api="$base_url/api/v1/files"
copied_id=$(find_field copied.bin id)
remote_hash=$(curl -sf -H "Authorization: Bearer $token" "$api/files/$copied_id/download" | sha256sum | cut -d' ' -f1)
local_hash=$(sha256sum "$work/in.bin" | cut -d' ' -f1)
[ "$remote_hash" = "$local_hash" ] || { echo "the copied file differs on the server" >&2; exit 1; }
chunk=4194304
expected_fingerprint=$(python3 - "$work/in.bin" "$chunk" <<'PY'
import hashlib, sys
whole = hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    while block := f.read(int(sys.argv[2])):
        whole.update(hashlib.sha256(block).hexdigest().encode())
print(whole.hexdigest())
PY
)
[ "$(find_field copied.bin content_hash)" = "$expected_fingerprint" ] || { echo "the server's fingerprint is not the file's" >&2; exit 1; }

split -b "$chunk" -d -a 5 "$work/other.bin" "$work/part."
list=$(python3 - "$work" <<'PY'
import glob, hashlib, json, sys
parts = sorted(glob.glob(sys.argv[1] + "/part.*"))
print(json.dumps([{"index": i, "hash": hashlib.sha256(open(p, "rb").read()).hexdigest(), "size": len(open(p, "rb").read())}
                  for i, p in enumerate(parts)]))
PY
)
sync
studio_id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio" | python3 -c 'import json,sys; print(json.load(sys.stdin)["item"]["id"])')
upload_id=$(curl -sf -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d "{\"size\":$size,\"chunks\":$list,\"device\":\"bench\",\"folder_id\":$studio_id,\"name\":\"curl.bin\"}" \
  "$api/uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["upload_id"])')
args=()
i=0
for part in "$work"/part.*; do
  args+=(--next -sf -H "Authorization: Bearer $token" -H "Expect:" -H "Content-Type: application/octet-stream" -T "$part" -o /dev/null
         "$api/uploads/$upload_id/chunks/$i")
  i=$((i + 1))
done
t0=$(now)
curl "${args[@]:1}"
curl -sf -H "Authorization: Bearer $token" -X POST -d "" -o /dev/null "$api/uploads/$upload_id/complete"
t1=$(now)
curl_total=$(elapsed "$t0" "$t1")
[ "$(find_field curl.bin size)" = "$size" ] || { echo "curl -T did not complete the upload" >&2; exit 1; }
rm -f "$work"/part.* "$work/other.bin"

# The pass after close, as taken for any writer that does not write front to back: the same
# bytes written with their first MiB last. The server knows every chunk by now, so what is
# timed is the write and the pass: beside the first figure it shows what the pass costs.
t0=$(now)
python3 - "$work/in.bin" "$mnt/Studio/shuffled.bin" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
head = 1 << 20
with open(src, "rb") as i, open(dst, "wb") as o:
    i.seek(head)
    o.seek(head)
    while block := i.read(1 << 20):
        o.write(block)
    i.seek(0)
    o.seek(0)
    o.write(i.read(head))
PY
wait_for_size shuffled.bin "$size"
t1=$(now)
shuffled_total=$(elapsed "$t0" "$t1")

echo "copy-in of $size_mib MiB: cp returned after $copy_local s; on the server after $copy_total s (host peak RSS $((copy_hwm / 1024)) MiB)"
awk -v a="$copy_total" -v b="$curl_total" \
  'BEGIN { printf "copy-in until on the server: %.2f s; curl -T: %.2f s; ratio %.2fx (goal <= 1.3)\n", a, b, a / b }'

echo "a writer not front to back (fingerprint pass after close; every chunk known to the server): on the server after $shuffled_total s"

# The peer: rclone's mount with a full cache, writing back on close, over its own WebDAV server.
if command -v rclone >/dev/null; then
  served="$work/served" peer="$work/peer" port=$((20000 + RANDOM % 20000))
  mkdir -p "$served" "$peer" "$work/rclone-cache"
  rclone serve webdav "$served" --addr "127.0.0.1:$port" 2>"$work/webdav.log" &
  pids+=($!)
  rclone mount :webdav: "$peer" --webdav-url "http://127.0.0.1:$port" --vfs-cache-mode full --vfs-write-back 0s \
    --cache-dir "$work/rclone-cache" 2>"$work/rclone.log" &
  pids+=($!)
  for _ in $(seq 200); do mountpoint -q "$peer" && break; sleep 0.05; done
  if mountpoint -q "$peer"; then
    t0=$(now)
    cp "$work/in.bin" "$peer/copied.bin"
    t1=$(now)
    while [ "$(stat -c %s "$served/copied.bin" 2>/dev/null || echo 0)" != "$size" ] ||
          [ -n "$(find "$served" -name '*.partial' -o -name '.rclone*' 2>/dev/null | head -n1)" ]; do sleep 0.02; done
    t2=$(now)
    peer_total=$(elapsed "$t0" "$t2")
    [ "$(sha256sum "$served/copied.bin" | cut -d' ' -f1)" = "$local_hash" ] || echo "rclone's copy differs (its figure is void)"
    echo "rclone mount copy-in: cp returned after $(elapsed "$t0" "$t1") s; on its server after $peer_total s"
    awk -v a="$copy_total" -v b="$peer_total" 'BEGIN { printf "copy-in until on the server, ours / rclone mount: %.2fx\n", a / b }'
    fusermount3 -u "$peer" 2>/dev/null || fusermount -u "$peer" 2>/dev/null || true
  else
    echo "rclone mount did not come up: peer skipped"
  fi
fi
