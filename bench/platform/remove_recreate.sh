#!/usr/bin/env bash
# Removing and making again through a real FUSE mount, against the reference server on
# loopback, with the real provider plug-in, in a private HOME and state root:
#   - `mkdir -p d/s; echo x > d/s/f; rm -rf d && mkdir d`, LOOPS times (goal: 0 failures);
#   - open(O_CREAT without O_EXCL), write, close, unlink of one name, CREATES times, as a
#     database's rollback journal does (goal: 0 failures);
#   - `rm -rf X && mkdir X` of a folder of FILES files uploaded beforehand (goal: 0 failures);
# then, once the host's queue is empty, what the server still holds of them: nothing but the
# empty folders made last (goal: no leftover file or folder).
#
# usage: BUILD_DIR=build-release bench/platform/remove_recreate.sh [LOOPS] [CREATES] [FILES]
set -euo pipefail
build=${BUILD_DIR:-build-release}
loops=${1:-100}
creates=${2:-2000}
files=${3:-600}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
start_devserver
start_mount
bench="$mnt/Studio/bench"
mkdir "$bench"

# What the server holds below Studio/bench: one line per item, folders ending in "/".
server_tree() {
  python3 - "$base_url" "$token" <<'PY'
import http.client, json, sys, urllib.parse
base, token = sys.argv[1], sys.argv[2]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def get(path):
    c.request("GET", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse(); data = r.read()
    return json.loads(data) if r.status == 200 else None
top = get("/admin/find?path=" + urllib.parse.quote("Studio/bench"))
def walk(folder_id, prefix):
    listing = get(f"/api/v1/files/sync/folders/{folder_id}/children") or {"items": []}
    for item in listing["items"]:
        name = prefix + item["name"]
        if item["type"] == "folder":
            print(name + "/")
            walk(item["id"], name + "/")
        else:
            print(name)
if top: walk(top["item"]["id"], "")
PY
}

echo "remove and make again: $loops tree loops, $creates creations of one name, a folder of $files files"

failures=0
t0=$(now)
for _ in $(seq "$loops"); do
  { mkdir -p "$bench/d/s" && echo x >"$bench/d/s/f" && rm -rf "$bench/d" && mkdir "$bench/d"; } 2>>"$work/errors" ||
    failures=$((failures + 1))
done
t1=$(now)
echo "mkdir -p d/s; echo x > d/s/f; rm -rf d && mkdir d: $failures failures in $loops ($(elapsed "$t0" "$t1") s)"

t0=$(now)
failures=$(python3 - "$bench/journal" "$creates" 2>>"$work/errors" <<'PY'
import os, sys
path, rounds = sys.argv[1], int(sys.argv[2])
failures = 0
for _ in range(rounds):
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        os.write(fd, b"journal\n")
        os.close(fd)
        os.unlink(path)
    except OSError as e:
        failures += 1
        print(f"{e}", file=sys.stderr)
print(failures)
PY
)
t1=$(now)
echo "open(O_CREAT) / write / unlink of one name: $failures failures in $creates ($(elapsed "$t0" "$t1") s)"

mkdir "$bench/many"
for i in $(seq "$files"); do echo "file $i" >"$bench/many/file-$i.txt"; done
wait_queue_empty || echo "the queue did not drain after the $files files were written"
t0=$(now)
failures=0
{ rm -rf "$bench/many" && mkdir "$bench/many"; } 2>>"$work/errors" || failures=1
t1=$(now)
shown=$(find "$bench/many" -mindepth 1 | wc -l)
echo "rm -rf of $files uploaded files && mkdir: $failures failures ($(elapsed "$t0" "$t1") s); entries shown in the new folder: $shown"

# While the deletions go out: the most entries the new folder (and the bench folder, besides
# d and many) ever shows (goal: 0).
t0=$(now)
most=0
queue_empty() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s["pending"] == 0 and s["parked"] == 0 else 1)' "$status_file" 2>/dev/null; }
until queue_empty || (($(date +%s) - ${t0%.*} > 600)); do
  shown=$(( $(find "$bench/many" -mindepth 1 2>/dev/null | wc -l) + $(find "$bench" -mindepth 1 -maxdepth 1 ! -name d ! -name many | wc -l) ))
  ((shown > most)) && most=$shown
  sleep 0.2
done
t1=$(now)
if queue_empty; then
  echo "queue drained $(elapsed "$t0" "$t1") s later; the most stale entries shown meanwhile: $most"
else
  echo "the queue did not drain within 10 minutes; the most stale entries shown meanwhile: $most"
fi
# What should be left: the empty folders made last.
leftovers=$(server_tree | grep -vx -e 'd/' -e 'many/' || true)
echo "left on the server below Studio/bench besides the empty d/ and many/: $(printf '%s' "$leftovers" | grep -c . || true) items"
[ -z "$leftovers" ] || printf '%s\n' "$leftovers" | head -n 20
if [ -s "$work/errors" ]; then
  echo "first errors:"
  sort "$work/errors" | uniq -c | sort -rn | head -n 10
fi
