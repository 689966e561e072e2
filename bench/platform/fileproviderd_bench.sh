#!/usr/bin/env bash
# fileproviderd through a real FUSE mount, against the reference server on loopback, with the
# real provider plug-in, in a private HOME and state root:
#   - first open of a large file (fetch, fingerprint check, read) against curl -o + openssl dgst
#     (goal: at most 1.3x);
#   - reading the materialized file through the mount against reading the cached file
#     directly (goal: at least 0.7x the throughput);
#   - ls -l of a 10,000-item folder, first visit and from the replica;
#   - the host's resident memory with those items known (goal: at most 64 MiB).
#
# usage: BUILD_DIR=build-release bench/platform/fileproviderd_bench.sh [SIZE_MIB] [ITEMS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
size_mib=${1:-1024}
items=${2:-10000}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

start_devserver

# The test data: one large generated file, and a folder of many small files (one keep-alive
# connection, so setting up takes seconds, not minutes).
python3 - "$base_url" "$token" "$size_mib" "$items" <<'PY'
import http.client, json, sys, urllib.parse
base, token, size_mib, items = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def admin(path, body):
    c.request("POST", "/admin" + path, json.dumps(body), {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status >= 300: sys.exit(f"{path}: {r.status} {data!r}")
    return json.loads(data) if data else None
admin("/files", {"folder_path": "Studio", "name": "big.bin", "generate": {"size": size_mib << 20, "seed": 7}})
admin("/folders", {"parent_path": "Studio", "name": "Many"})
for i in range(items):
    admin("/files", {"folder_path": "Studio/Many", "name": f"item-{i:05d}.txt", "text": f"item {i}\n"})
PY
file_id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/big.bin" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)

start_mount

echo "fileproviderd: $size_mib MiB file, $items-item folder"

# ls -l of the large folder: first visit (enumerated through the provider) and again (replica).
t0=$(now); ls -l "$mnt/Studio/Many" >/dev/null; t1=$(now)
# Past the kernel's cached entries: a new opendir is answered from the replica.
ls -l "$mnt/Studio/Many" >/dev/null; t2=$(now)
echo "ls -l $items items, first visit:   $(elapsed "$t0" "$t1") s"
echo "ls -l $items items, from replica:  $(elapsed "$t1" "$t2") s"
rss_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$host_pid/status")
awk -v k="$rss_kib" 'BEGIN { printf "host resident memory with the items known: %.1f MiB (goal <= 64)\n", k / 1024 }'

# First open of the large file against curl + openssl.
t0=$(now); cat "$mnt/Studio/big.bin" >/dev/null; t1=$(now)
first=$(elapsed "$t0" "$t1")
t0=$(now)
curl -sf -H "Authorization: Bearer $token" -o "$work/curl.bin" "$base_url/api/v1/files/files/$file_id/download"
openssl dgst -sha256 "$work/curl.bin" >/dev/null
t1=$(now)
baseline=$(elapsed "$t0" "$t1")
rm -f "$work/curl.bin"
awk -v a="$first" -v b="$baseline" 'BEGIN { printf "first open + read: %.2f s; curl -o + openssl dgst: %.2f s; ratio %.2fx (goal <= 1.3)\n", a, b, a / b }'

# Reading the materialized file: through the mount and the cached file directly (both warm).
cached=$(find "$XDG_STATE_HOME/fileprovider/domains/wendra/data/contents" -type f -size +$((size_mib / 2))M | head -n1)
read_speed() { dd if="$1" of=/dev/null bs=1M 2>&1 | awk '/copied/ { print $(NF-1), $NF }'; }
dd if="$mnt/Studio/big.bin" of=/dev/null bs=1M 2>/dev/null
mount_speed=$(read_speed "$mnt/Studio/big.bin")
direct_speed=$(read_speed "$cached")
echo "materialized read through the mount: $mount_speed; cached file directly: $direct_speed"
to_mbs() { awk '{ v = $1; if ($2 ~ /^G/) v *= 1000; if ($2 ~ /^k/) v /= 1000; print v }'; }
awk -v m="$(echo "$mount_speed" | to_mbs)" -v d="$(echo "$direct_speed" | to_mbs)" \
  'BEGIN { printf "mount / direct throughput: %.2fx (goal >= 0.7)\n", m / d }'

# Copy-in: a new file of the same size copied into the mount, timed until the server holds all
# of it (local write, fingerprint, chunked upload), against curl -T of the same
# size as 4 MiB chunk PUTs on one connection (hashes computed beforehand, not timed). The
# server keeps chunks by content, so curl sends other bytes: the same bytes would be known.
# Both inputs are written and flushed first, so that neither run waits for the disk to take
# in the other's (or the earlier phases') dirty pages.
size=$((size_mib << 20))
head -c "$size" /dev/urandom >"$work/in.bin"
head -c "$size" /dev/urandom >"$work/other.bin"
sync
find_size() {
  curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/$1" 2>/dev/null |
    sed -n 's/.*"size":\([0-9]*\).*/\1/p' | head -n1
}
# Waits until Studio/NAME has SIZE bytes on the server: one process on one connection, so the
# polling takes next to no CPU from the transfer it waits for (the machine may have 2 cores).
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
t0=$(now)
cp "$work/in.bin" "$mnt/Studio/copied.bin"
t1=$(now)
wait_for_size copied.bin "$size"
t2=$(now)
copy_local=$(elapsed "$t0" "$t1")
copy_total=$(elapsed "$t0" "$t2")
copy_hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$host_pid/status")

chunk=4194304
split -b "$chunk" -d -a 5 "$work/other.bin" "$work/part."
list=$(python3 - "$work" "$chunk" <<'PY'
import glob, hashlib, json, sys
parts = sorted(glob.glob(sys.argv[1] + "/part.*"))
print(json.dumps([{"index": i, "hash": hashlib.sha256(open(p, "rb").read()).hexdigest(), "size": len(open(p, "rb").read())}
                  for i, p in enumerate(parts)]))
PY
)
sync
studio_id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)
api="$base_url/api/v1/files"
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
[ "$(find_size curl.bin)" = "$size" ] || { echo "curl -T did not complete the upload" >&2; exit 1; }
rm -f "$work"/part.* "$work/other.bin"
echo "copy-in of $size_mib MiB: cp returned after $copy_local s; on the server after $copy_total s (host peak RSS $((copy_hwm / 1024)) MiB)"
awk -v a="$copy_total" -v b="$curl_total" 'BEGIN { printf "copy-in until on the server: %.2f s; curl -T: %.2f s; ratio %.2fx (goal <= 2)\n", a, b, a / b }'
copied_id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/copied.bin" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)
remote_hash=$(curl -sf -H "Authorization: Bearer $token" "$api/files/$copied_id/download" | sha256sum | cut -d' ' -f1)
local_hash=$(sha256sum "$work/in.bin" | cut -d' ' -f1)
[ "$remote_hash" = "$local_hash" ] || { echo "the copied file differs on the server" >&2; exit 1; }
