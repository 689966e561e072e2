#!/usr/bin/env bash
# Thumbnails without downloads: a folder of N pictures (default 200, real PNG images of about
# IMAGE_KIB each) on the reference server is
# opened (listed) once in the fileproviderd mount (real FUSE mount, real provider plug-in), and
# the host fills the desktop's thumbnail cache from the server's pictures. Measured from the
# server's request log and the host's content cache: requests and bytes served, thumbnails
# written (and taken as valid by GLib's `gio`), content bytes downloaded, and the time until
# all are there. Side by side, the baseline: what a desktop thumbnailer reading every image
# through the mount costs (every file's contents downloaded).
# Goals: N large and N normal thumbnails in the cache, valid; 0 bytes of contents downloaded.
#
# usage: BUILD_DIR=build-release bench/platform/thumbnails.sh [IMAGES] [IMAGE_KIB]
set -euo pipefail
build=${BUILD_DIR:-build-release}
images=${1:-200}
image_kib=${2:-256}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
command -v gio >/dev/null || { echo "no gio (scripts/setup installs libglib2.0-bin): skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
unset XDG_CACHE_HOME
thumbs="$HOME/.cache/thumbnails"
contents="$XDG_STATE_HOME/fileprovider/domains/wendra/data/contents"

# The reference server with its request log (one line per request: method, path, status, bytes).
devserver="$build/devserver/wendra-devserver"
[ -x "$devserver" ] || { echo "missing $devserver"; exit 1; }
token=$(openssl rand -hex 16)
mkfifo "$work/url"
WENDRA_DEVSERVER_TOKEN="$token" "$devserver" --port 0 --seed --log >"$work/url" 2>"$work/requests.log" &
pids+=($!)
read -r base_url <"$work/url"

python3 - "$base_url" "$token" "$images" "$image_kib" <<'PY'
import base64, http.client, json, random, struct, sys, urllib.parse, zlib
base, token, images, kib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def png(seed):
    # A real picture of about `kib` KiB: noise does not compress, so it stays that large.
    rng = random.Random(seed)
    side = max(8, int((kib * 1024 / 3) ** 0.5))
    rows = b"".join(b"\0" + rng.randbytes(3 * side) for _ in range(side))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def admin(path, body):
    c.request("POST", "/admin" + path, json.dumps(body), {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status >= 300: sys.exit(f"{path}: {r.status} {data!r}")
admin("/folders", {"parent_path": "Studio", "name": "Pictures"})
for i in range(images):
    admin("/files", {"folder_path": "Studio/Pictures", "name": f"photo {i:04d}.png", "mime": "image/png",
                     "base64": base64.b64encode(png(i + 1)).decode()})
PY

start_mount

# Requests and bytes the server answered since line $1 of its log, as "requests bytes" for
# paths matching $2.
served() {
  tail -n +"$(($1 + 1))" "$work/requests.log" | awk -v re="$2" '$2 ~ re { n++; b += $4 } END { printf "%d %d\n", n, b }'
}
count() { find "$1" -name '*.png' 2>/dev/null | wc -l; }
bytes_in() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ b += $1 } END { printf "%d", b }'; }

# Thumbnails already there (Studio's, listed when mounting) do not count.
large0=$(count "$thumbs/large")
normal0=$(count "$thumbs/normal")
mark=$(wc -l <"$work/requests.log")
t0=$(now)
ls "$mnt/Studio/Pictures" >/dev/null
for _ in $(seq 1200); do
  (($(count "$thumbs/large") - large0 >= images && $(count "$thumbs/normal") - normal0 >= images)) && break
  sleep 0.05
done
t1=$(now)
sleep 0.5  # requests still under way would show up in the log
read -r thumb_requests thumb_bytes < <(served "$mark" '/thumbnail$')
read -r download_requests download_bytes < <(served "$mark" '/download$')
read -r all_requests all_bytes < <(served "$mark" '.')
large=$(($(count "$thumbs/large") - large0))
normal=$(($(count "$thumbs/normal") - normal0))
cached=$(bytes_in "$contents")
valid=$(cd "$mnt/Studio/Pictures" && gio info -a thumbnail::is-valid -- * | grep -c 'thumbnail::is-valid: TRUE' || true)

# The baseline: a thumbnailer that reads every image through the mount.
mark=$(wc -l <"$work/requests.log")
t2=$(now)
cat "$mnt/Studio/Pictures"/* >/dev/null
t3=$(now)
read -r read_requests read_bytes < <(served "$mark" '.')
read_cached=$(bytes_in "$contents")

echo "thumbnails for a folder of $images images of $image_kib KiB, opened once (shared machine):"
awk -v t0="$t0" -v t1="$t1" -v l="$large" -v n="$normal" -v v="$valid" -v i="$images" \
  'BEGIN { printf "  thumbnails in the cache:     %d large, %d normal, %d of %d valid for gio, in %.2f s\n", l, n, v, i, t1 - t0 }'
echo "  server, while opening:       $all_requests requests, $all_bytes bytes ($thumb_requests thumbnail requests, $thumb_bytes bytes)"
echo "  contents downloaded:         $download_requests requests, $download_bytes bytes served; content cache $cached bytes"
awk -v t2="$t2" -v t3="$t3" -v r="$read_requests" -v b="$read_bytes" -v c="$read_cached" \
  'BEGIN { printf "  baseline, reading them all:  %d requests, %d bytes served, content cache %d bytes, in %.2f s\n", r, b, c, t3 - t2 }'
awk -v a="$all_bytes" -v b="$read_bytes" 'BEGIN { if (b > 0) printf "  bytes served, thumbnails / reading: %.4fx\n", a / b }'
ok=yes
((large >= images && normal >= images && valid == images)) || ok=no
((download_requests == 0 && cached == 0)) || ok=no
echo "  goal ($images + $images thumbnails, all valid, 0 bytes of contents): $ok"
