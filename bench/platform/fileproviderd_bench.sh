#!/usr/bin/env bash
# fileproviderd through a real FUSE mount, against the reference server on loopback, with the
# real provider plug-in, in a private HOME and state root:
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

# The large file made local (its cold open is streaming_open.sh's to measure).
cat "$mnt/Studio/big.bin" >/dev/null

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

