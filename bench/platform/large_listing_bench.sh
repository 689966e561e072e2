#!/usr/bin/env bash
# fileproviderd listing one very large folder through a real FUSE mount, with the real provider
# plug-in, against a loopback server that generates the listing as it sends it (so the server
# costs nothing of note). Prints the time of the first visit (ls -f: provider, replica, readdir),
# the host's peak and resting resident memory (goal: peak below 256 MiB for 1,000,000 items),
# and what the logs and the replica take.
#
# usage: BUILD_DIR=build-release bench/platform/large_listing_bench.sh [ITEMS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
items=${1:-1000000}
agent="$build/agent/wendra-drive"
host="$build/platform/host/fileproviderd"
for p in "$agent" "$host"; do [ -x "$p" ] || { echo "missing $p"; exit 1; }; done
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The server: the drive's root holds "Big"; Big's listing is generated item by item.
mkfifo "$work/url"
python3 - "$items" >"$work/url" 2>"$work/server.log" <<'PY' &
import http.server, json, sys
items = int(sys.argv[1])
def item(i, parent, name, folder=False):
    base = {"type": "folder" if folder else "file", "id": i, "parent_id": parent, "name": name, "deleted": False}
    if not folder:
        base.update({"size": 12, "mime": "text/plain", "version_id": i, "version_number": 1,
                     "content_hash": "%064x" % i, "updated_at": "2026-01-02T03:04:05Z",
                     "modified_at": "2026-01-02T03:04:05Z", "access": "edit"})
    return json.dumps(base)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, body):
        data = body.encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def do_GET(self):
        path = self.path.split("?")[0].removeprefix("/api/v1/files")
        if path == "/me":
            return self.reply('{"user":{"id":1,"name":"B","email":"b@x"},"chunk_size":4194304,"cursor":1}')
        if path == "/sync/roots":
            return self.reply('{"cursor":1,"roots":[{"kind":"studio","drive":true,"folder":%s}]}' % item(1, 0, "Studio", True))
        if path == "/sync/changes":
            return self.reply('{"cursor":1,"has_more":false,"items":[]}')
        if path == "/sync/folders/1/children":
            return self.reply('{"cursor":1,"items":[%s]}' % item(2, 1, "Big", True))
        if path == "/sync/folders/2/children":
            self.send_response(200); self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
            def chunk(text):
                data = text.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            chunk('{"cursor":1,"items":[')
            batch = []
            for i in range(items):
                batch.append(("," if i else "") + item(1000 + i, 2, "file-%07d.txt" % i))
                if len(batch) == 2000:
                    chunk("".join(batch)); batch = []
            chunk("".join(batch) + "]}")
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
read -r base_url <"$work/url"

printf '{"baseUrl":"%s","token":"bench-token","device":"bench"}' "$base_url" | "$agent" --configure >/dev/null
"$agent" --register >/dev/null
"$host" 2>"$work/host.stderr" &
host_pid=$!
pids+=($host_pid)
mnt="$HOME/Wendra Drive"
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
mountpoint -q "$mnt" || { echo "not mounted"; cat "$work/host.stderr"; exit 1; }
ls "$mnt" >/dev/null
before_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$host_pid/status")

t0=$(now)
listed=$(ls -f "$mnt/Big" | wc -l)
t1=$(now)
peak_kib=$(awk '/VmHWM/ { print $2 }' "/proc/$host_pid/status")
sleep 5
rest_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$host_pid/status")
t2=$(now)
ls -f "$mnt/Big" >/dev/null
t3=$(now)

logs_kib=$(du -ck "$XDG_STATE_HOME"/fileprovider/fileproviderd.log* "$XDG_DATA_HOME"/*/drive.log* "$work/host.stderr" 2>/dev/null | tail -n1 | cut -f1)
replica_kib=$(du -k "$XDG_STATE_HOME"/fileprovider/domains/wendra/data/replica.sqlite | cut -f1)
echo "fileproviderd: one folder of $items items ($((listed - 2)) listed)"
echo "first visit (ls -f):          $(elapsed "$t0" "$t1") s"
echo "again, from the replica:      $(elapsed "$t2" "$t3") s"
echo "host resident before:         $(mib "$before_kib") MiB"
echo "host peak resident:           $(mib "$peak_kib") MiB (goal < 256 for 1,000,000 items)"
echo "host resident at rest:        $(mib "$rest_kib") MiB"
echo "logs:                         $(mib "$logs_kib") MiB"
echo "replica:                      $(mib "$replica_kib") MiB"
