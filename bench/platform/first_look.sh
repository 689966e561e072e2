#!/usr/bin/env bash
# What a file manager's first look at a folder costs now that it waits for the folder's
# thumbnails: `ls -l` of a folder never listed before, of 32 pictures, beside the same for a
# folder of 32 data files (which has no thumbnail to wait for), every request to the reference
# server held back by DELAY_MS (default 40, a broadband round trip; the bandwidth is not
# limited). The extra time of the pictures' folder is the wait. Min of ROUNDS (default 3)
# interleaved rounds, each on folders of its own.
#
# usage: BUILD_DIR=build-release [DELAY_MS=40] [ROUNDS=3] bench/platform/first_look.sh
set -euo pipefail
build=${BUILD_DIR:-build-release}
delay=${DELAY_MS:-40}
rounds=${ROUNDS:-3}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
unset XDG_CACHE_HOME
start_devserver
python3 - "$base_url" "$token" "$rounds" <<'PY'
import base64, http.client, json, random, struct, sys, urllib.parse, zlib
base, token, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def admin(path, body):
    c.request("POST", "/admin" + path, json.dumps(body), {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status >= 300: sys.exit(f"{path}: {r.status} {data!r}")
def png(seed):
    # A 600 x 400 picture: bands of colour.
    rng = random.Random(seed)
    colours = [bytes(rng.randrange(256) for _ in range(3)) for _ in range(8)]
    rows = b"".join(b"\0" + b"".join(colours[(x // 75 + y // 50) % 8] for x in range(600)) for y in range(400))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 600, 400, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
# Below a folder nobody opens, so that nothing lists them ahead of the look measured.
admin("/folders", {"parent_path": "Studio", "name": "Look"})
for r in range(rounds):
    admin("/folders", {"parent_path": "Studio/Look", "name": f"Pictures {r}"})
    admin("/folders", {"parent_path": "Studio/Look", "name": f"Data {r}"})
    for i in range(32):
        picture = base64.b64encode(png(r * 100 + i)).decode()
        admin("/files", {"folder_path": f"Studio/Look/Pictures {r}", "name": f"p{i:02d}.png", "mime": "image/png", "base64": picture})
        admin("/files", {"folder_path": f"Studio/Look/Data {r}", "name": f"d{i:02d}.bin", "mime": "application/octet-stream",
                         "base64": picture})
PY
start_mount
curl -s -o /dev/null -H "Authorization: Bearer $token" -H "Content-Type: application/json" -d "{\"endpoint\":\"*\",\"delay_ms\":$delay}" "$base_url/admin/faults"

best_data=999 best_pictures=999
for r in $(seq 0 $((rounds - 1))); do
  t0=$(now); ls -l "$mnt/Studio/Look/Data $r" >/dev/null; t1=$(now)
  ls -l "$mnt/Studio/Look/Pictures $r" >/dev/null; t2=$(now)
  best_data=$(awk -v a="$t0" -v b="$t1" -v m="$best_data" 'BEGIN { d = b - a; print (d < m ? d : m) }')
  best_pictures=$(awk -v a="$t1" -v b="$t2" -v m="$best_pictures" 'BEGIN { d = b - a; print (d < m ? d : m) }')
done
pictured=$(ls "$HOME/.cache/thumbnails/large" 2>/dev/null | wc -l)
echo "first look at a folder never listed, every request to the server held back $delay ms (min of $rounds, shared machine):"
awk -v d="$best_data" 'BEGIN { printf "  ls -l, 32 data files (nothing to picture):  %.3f s\n", d }'
awk -v p="$best_pictures" 'BEGIN { printf "  ls -l, 32 pictures (waits for thumbnails):  %.3f s\n", p }'
awk -v p="$best_pictures" -v d="$best_data" 'BEGIN { printf "  the wait for thumbnails: %.3f s more, %.2fx the listing alone\n", p - d, p / d }'
echo "  large thumbnails in the cache: $pictured"
