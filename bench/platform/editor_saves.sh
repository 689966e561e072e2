#!/usr/bin/env bash
# Editor-style saves through a real FUSE mount (fileproviderd with the real provider plug-in,
# against the reference server on loopback, in a private HOME and state root): each run makes a
# folder, then saves a file in it SAVES times in a row the way editors do (write a temporary
# file, fsync, rename it over the file), with short random pauses so that the renames meet the
# queue at every stage of sending the temporary files. Once the queue is empty it checks that
# the server holds the last saved bytes under the file's name, and counts stray copies: any
# other entry in the folder, locally or on the server, and any copy of an edit kept aside.
#
# usage: BUILD_DIR=build-release bench/platform/editor_saves.sh [RUNS] [SAVES]
set -euo pipefail
build=${BUILD_DIR:-build-release}
runs=${1:-20}
saves=${2:-200}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"

start_devserver
start_mount
refused="$XDG_STATE_HOME/fileprovider/domains/wendra/data/refused"

clean=0
for run in $(seq "$runs"); do
  folder="$mnt/Studio/saves-$run"
  mkdir "$folder"
  # The saves; prints the bytes of the last one.
  last=$(python3 - "$folder" "$saves" "$run" <<'PY'
import os, random, sys
folder, saves, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(run)
target = os.path.join(folder, "doc.txt")
for i in range(saves):
    # One temporary name again and again, or a new one each time, as editors do.
    tmp = os.path.join(folder, "doc.txt.tmp" if rng.random() < 0.5 else f".doc.txt.{i}~")
    data = f"run {run} save {i}\n" * rng.randint(1, 200)
    with open(tmp, "w") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, target)
    if rng.random() < 0.5:
        pause = rng.choice([0.001, 0.005, 0.02, 0.05, 0.2])
        os.sched_yield() if pause < 0.002 else __import__("time").sleep(pause)
sys.stdout.write(f"{len(data)}:{data.splitlines()[0]}")
PY
)
  # The server's side of the folder once it holds the bytes last saved (at most two minutes),
  # and the queue once it is empty: the status file is written after each change sent, so
  # right after the saves it may still show the queue of before.
  check() {
    python3 - "$base_url" "$token" "Studio/saves-$run" "$folder" "$refused" "$last" "$1" <<'PY'
import http.client, json, os, sys, time, urllib.parse
base, token, path, folder, refused, last, wait = sys.argv[1:8]
size, first_line = last.split(":", 1)
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def get(p):
    c.request("GET", p, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    return r.status, r.read()
def server_side():
    status, body = get("/admin/find?path=" + urllib.parse.quote(path))
    folder_id = json.loads(body)["item"]["id"]
    status, body = get(f"/api/v1/files/sync/folders/{folder_id}/children")
    names = {i["name"]: i for i in json.loads(body)["items"]}
    content = None
    if "doc.txt" in names:
        status, content = get(f"/api/v1/files/files/{names['doc.txt']['id']}/download")
    return names, content
def same(content):
    return content is not None and len(content) == int(size) and content.decode().splitlines()[0] == first_line
deadline = time.monotonic() + (120 if wait == "wait" else 0)
names, content = server_side()
while not same(content) and time.monotonic() < deadline:
    time.sleep(0.2)
    names, content = server_side()
if wait == "wait":
    sys.exit(0)
local = open(os.path.join(folder, "doc.txt"), "rb").read() if os.path.exists(os.path.join(folder, "doc.txt")) else None
strays = (set(names) | set(os.listdir(folder))) - {"doc.txt"}
kept = os.listdir(refused) if os.path.isdir(refused) else []
print(f"{'yes' if same(content) and content == local else 'NO'} {len(strays) + len(kept)} {' '.join(sorted(strays) + kept)}")
PY
  }
  check wait
  queue="empty"
  wait_queue_empty 120 || queue="not empty: $(tr -d '\n' <"$status_file")"
  result=$(check now)
  read -r same strays names <<<"$result"
  echo "run $run: server bytes == last saved: $same; queue: $queue; stray copies: $strays ${names:+($names)}"
  if [ "$same" = yes ] && [ "$queue" = empty ] && [ "$strays" = 0 ]; then clean=$((clean + 1)); fi
done
echo "editor saves: $clean/$runs runs clean ($saves saves each)"
