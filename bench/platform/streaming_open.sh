#!/usr/bin/env bash
# A cold open of a large file through fileproviderd (real FUSE mount, real provider plug-in,
# the reference server on loopback), read front to back while it downloads:
#   - first byte after the open (goal: at most 50 ms);
#   - last byte against `curl -o FILE` of the same URL in the same run (goal: at most 1.1x;
#     the host also verifies the bytes' fingerprint on the way);
#   - the same two figures for `rclone mount --vfs-cache-mode full` over `rclone serve webdav`
#     of a local copy of the file, when rclone is installed.
#
# usage: BUILD_DIR=build-release bench/platform/streaming_open.sh [SIZE_MIB]
set -euo pipefail
build=${BUILD_DIR:-build-release}
size_mib=${1:-1024}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"

start_devserver
curl -sf -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d "{\"folder_path\":\"Studio\",\"name\":\"big.bin\",\"generate\":{\"size\":$((size_mib << 20)),\"seed\":7}}" \
  "$base_url/admin/files" >/dev/null
file_id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/big.bin" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)
start_mount

# Seconds from the open to the first byte, and to the last one (read in 1 MiB pieces).
first_and_last() {
  python3 - "$1" <<'PY'
import os, sys, time
t0 = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
assert len(os.read(fd, 1)) == 1
t1 = time.perf_counter()
buffer = bytearray(1 << 20)
while os.readv(fd, [buffer]) > 0:
    pass
t2 = time.perf_counter()
os.close(fd)
print(f"{t1 - t0:.4f} {t2 - t0:.4f}")
PY
}

echo "streaming open: $size_mib MiB file, cold"
read -r first last < <(first_and_last "$mnt/Studio/big.bin")
t0=$(now)
curl -sf -H "Authorization: Bearer $token" -o "$work/curl.bin" "$base_url/api/v1/files/files/$file_id/download"
t1=$(now)
curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
awk -v f="$first" 'BEGIN { printf "first byte: %.1f ms (goal <= 50)\n", f * 1000 }'
awk -v l="$last" -v c="$curl_s" 'BEGIN { printf "last byte: %.2f s; curl -o FILE: %.2f s; ratio %.2fx (goal <= 1.1)\n", l, c, l / c }'
cmp -s "$work/curl.bin" "$mnt/Studio/big.bin" || { echo "the mount's bytes differ from the server's" >&2; exit 1; }

if command -v rclone >/dev/null; then
  mkdir -p "$work/peer" "$work/peer-mnt" "$work/peer-cache"
  mv "$work/curl.bin" "$work/peer/big.bin"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rclone serve webdav "$work/peer" --addr "127.0.0.1:$port" 2>"$work/webdav.log" &
  pids+=($!)
  rclone mount ":webdav,url='http://127.0.0.1:$port':" "$work/peer-mnt" --vfs-cache-mode full \
    --cache-dir "$work/peer-cache" 2>"$work/rclone.log" &
  pids+=($!)
  for _ in $(seq 200); do mountpoint -q "$work/peer-mnt" && [ -e "$work/peer-mnt/big.bin" ] && break; sleep 0.05; done
  read -r peer_first peer_last < <(first_and_last "$work/peer-mnt/big.bin")
  awk -v f="$peer_first" -v l="$peer_last" -v mf="$first" -v ml="$last" 'BEGIN {
    printf "rclone mount --vfs-cache-mode full: first byte %.1f ms, last byte %.2f s; ours / rclone: first %.2fx, last %.2fx\n",
      f * 1000, l, mf / f, ml / l }'
  fusermount3 -u "$work/peer-mnt" 2>/dev/null || true
fi
