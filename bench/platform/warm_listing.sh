#!/usr/bin/env bash
# A warm `ls -l` of a 10,000-item folder, side by side in one run: through the fileproviderd
# mount (reference server, real plug-in), through `rclone mount --vfs-cache-mode full` over
# `rclone serve webdav` of the same tree on local disk, and on that local tree itself. Each is
# listed once cold, then the median of several warm listings is taken.
# Goals: the mount at most 1.0x the peer and at most 2x the local listing.
#
# usage: BUILD_DIR=build-release bench/platform/warm_listing.sh [ITEMS] [RUNS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
items=${1:-10000}
runs=${2:-7}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
command -v rclone >/dev/null || { echo "no rclone (scripts/setup installs it): skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"

# Median wall time of `ls -l DIR` over `runs` warm listings, in milliseconds.
warm_ls() {
  local dir=$1 i t0 t1
  ls -l "$dir" >/dev/null  # cold, or at least the first one of this series
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N); ls -l "$dir" >/dev/null; t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'
}

start_devserver

# The same tree on the server and on local disk (one keep-alive connection for the server).
mkdir -p "$work/local/Many"
python3 - "$base_url" "$token" "$items" "$work/local/Many" <<'PY'
import http.client, json, os, sys, urllib.parse
base, token, items, local = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def admin(path, body):
    c.request("POST", "/admin" + path, json.dumps(body), {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status >= 300: sys.exit(f"{path}: {r.status} {data!r}")
admin("/folders", {"parent_path": "Studio", "name": "Many"})
for i in range(items):
    name, text = f"item-{i:05d}.txt", f"item {i}\n"
    admin("/files", {"folder_path": "Studio/Many", "name": name, "text": text})
    with open(os.path.join(local, name), "w") as f: f.write(text)
PY

start_mount

# The peer: rclone's WebDAV server over the local tree, and rclone's mount of it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rclone serve webdav "$work/local" --addr "127.0.0.1:$port" >"$work/webdav.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
peer="$work/peer"
mkdir -p "$peer"
rclone mount :webdav: "$peer" --webdav-url "http://127.0.0.1:$port" --vfs-cache-mode full \
  --cache-dir "$work/rclone-cache" >"$work/rclone-mount.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do mountpoint -q "$peer" && break; sleep 0.1; done
mountpoint -q "$peer" || { echo "rclone mount failed"; cat "$work/rclone-mount.log"; exit 1; }
cleanup_peer() { fusermount3 -u -z "$peer" 2>/dev/null || true; cleanup; }
trap cleanup_peer EXIT

ours=$(warm_ls "$mnt/Studio/Many")
theirs=$(warm_ls "$peer/Many")
local_ms=$(warm_ls "$work/local/Many")
echo "warm ls -l of $items items (median of $runs, shared machine):"
echo "  fileproviderd mount:                $ours ms"
echo "  rclone mount over rclone webdav:    $theirs ms"
echo "  local disk:                         $local_ms ms"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  mount / peer:   %.2fx  (goal <= 1.0x)\n", a / b }'
awk -v a="$ours" -v b="$local_ms" 'BEGIN { printf "  mount / local:  %.2fx  (goal <= 2.0x)\n", a / b }'
