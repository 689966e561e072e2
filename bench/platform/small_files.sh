#!/usr/bin/env bash
# Small files through a real FUSE mount, against the reference server on loopback, with the
# real provider plug-in, in a private HOME and state root: FILES files of 4 KiB in FOLDERS
# folders copied in with `cp -r`, timed until the host's queue is empty (every file on the
# server), beside the same API calls (start, chunk, complete of each upload; the folders)
# made one after another on one keep-alive connection in the same run. Goal: at most 0.5x.
# Beside them, the same `cp -r` into a mount that keeps nothing (null_mount): what the
# kernel's round trips alone cost on this machine, a floor no mount goes below. Then all
# again while a writer keeps the disk busy with direct writes.
#
# usage: BUILD_DIR=build-release [IDLE_ONLY=1] bench/platform/small_files.sh [FILES] [FOLDERS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
files=${1:-1000}
folders=${2:-10}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
start_devserver
start_mount

src="$work/src"
for ((d = 0; d < folders; d++)); do mkdir -p "$src/d$d"; done
for ((i = 0; i < files; i++)); do head -c 4096 /dev/urandom >"$src/d$((i % folders))/f$i"; done

# The API calls of the copy, one after another on one connection: prints the seconds taken.
api_calls() {
  python3 - "$base_url" "$token" "$src" "$1" <<'PY'
import hashlib, http.client, json, os, sys, time, urllib.parse
base, token, src, name = sys.argv[1:5]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
auth = {"Authorization": "Bearer " + token}
def call(method, path, body=None, raw=None):
    headers = dict(auth)
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse(); reply = r.read()
    if r.status >= 300: sys.exit(f"{method} {path}: {r.status} {reply[:200]}")
    return json.loads(reply) if reply else {}
api = "/api/v1/files"
studio = call("GET", "/admin/find?path=Studio")["item"]["id"]
started = time.monotonic()
top = call("POST", api + "/folders", {"parent_id": studio, "name": name})["folder"]["id"]
for folder in sorted(os.listdir(src)):
    fid = call("POST", api + "/folders", {"parent_id": top, "name": folder})["folder"]["id"]
    for f in sorted(os.listdir(os.path.join(src, folder))):
        data = open(os.path.join(src, folder, f), "rb").read()
        chunk = {"index": 0, "hash": hashlib.sha256(data).hexdigest(), "size": len(data)}
        start = call("POST", api + "/uploads", {"size": len(data), "chunks": [chunk], "strict": True,
                                                 "folder_id": fid, "name": f, "device": "bench"})
        upload = start["upload_id"]
        if start.get("missing", [0]): call("PUT", f"{api}/uploads/{upload}/chunks/0", raw=data)
        call("POST", f"{api}/uploads/{upload}/complete")
print(f"{time.monotonic() - started:.2f}")
PY
}

# The server's change count: every creation takes one.
printf 'Authorization: Bearer %s\n' "$token" >"$work/auth"
server_cursor() { curl -sf -H @"$work/auth" "$base_url/admin/state" | grep -o '"cursor":[0-9]*' | cut -d: -f2; }

# `cp -r` into the mount until the server has made every file and folder of it (its change
# count says so: the host's status file is rewritten only a few times a second, and may
# still show the last moment the queue was empty): prints the seconds until cp returned and
# until then. Then waits for the host's queue to be empty.
mount_copy() {
  local t0 t1 t2 c0 want
  c0=$(server_cursor)
  want=$((c0 + files + folders + 1))
  t0=$(now)
  cp -r "$src" "$mnt/Studio/$1"
  t1=$(now)
  for ((tries = 0; tries < 60000; tries++)); do
    (($(server_cursor) >= want)) && break
    sleep 0.01
  done
  t2=$(now)
  wait_queue_empty || { echo "queue not empty"; exit 1; }
  echo "$(elapsed "$t0" "$t1") $(elapsed "$t0" "$t2")"
}

null_mnt="$work/null"
mkdir -p "$null_mnt"
"$build/bench/platform/null_mount" "$null_mnt" &
pids+=($!)
for _ in $(seq 200); do mountpoint -q "$null_mnt" && break; sleep 0.05; done
mountpoint -q "$null_mnt" || { echo "null mount not mounted"; exit 1; }

# `cp -r` into the mount that keeps nothing: prints the seconds taken.
null_copy() {
  local t0 t1
  t0=$(now)
  cp -r "$src" "$null_mnt/$1"
  t1=$(now)
  elapsed "$t0" "$t1"
}

report() {
  local label=$1 base copied mount floor
  base=$(api_calls "api-$label")
  read -r copied mount < <(mount_copy "mount-$label")
  floor=$(null_copy "null-$label")
  echo "$label: $files files of 4 KiB in $folders folders: cp -r returned after ${copied} s, all on the server after ${mount} s;" \
    "the same API calls one after another on one connection ${base} s; ratio $(ratio "$mount" "$base")x (goal <= 0.5x);" \
    "cp -r into a mount that keeps nothing ${floor} s ($(ratio "$floor" "$base")x)"
}

echo "figures taken on a shared machine"
report idle
[ "${IDLE_ONLY:-}" ] && exit 0
# A writer keeping the disk busy: direct writes, bypassing the page cache.
( while :; do dd if=/dev/zero of="$work/busy" bs=1M count=256 oflag=direct status=none; done ) &
busy=$!
pids+=($busy)
report busy-disk
kill "$busy" 2>/dev/null || true
