#!/usr/bin/env bash
# The provider read side against the reference server, beside the plain tools:
#   listing a folder of 10,000 items through `fileproviderctl list` vs curl | python3 -m json.tool
#   fetching a 1 GiB file through `fileproviderctl fetch` vs curl -o plus openssl dgst -sha256
# Prints the median wall time of each side and their ratio (goals: 1.5x and 1.2x).
#
# usage: provider_bench.sh WENDRA_DEVSERVER FILEPROVIDERCTL PROVIDER_SO [ITEMS] [SIZE_MIB] [RUNS]
set -euo pipefail

server_bin=${1:?usage: $0 WENDRA_DEVSERVER FILEPROVIDERCTL PROVIDER_SO [ITEMS] [SIZE_MIB] [RUNS]}
ctl=${2:?}
plugin=${3:?}
items=${4:-10000}
size_mib=${5:-1024}
runs=${6:-5}
token="bench-$RANDOM$RANDOM"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

WENDRA_DEVSERVER_TOKEN="$token" "$server_bin" --port 0 --seed >"$work/url" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.05; done
url=$(head -n1 "$work/url")
api="$url/api/v1/files"

# The plug-in's shared container, log and temporary files stay inside the work folder, on the
# same file system as the fetch destination.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
export WN_DRIVE_CONFIG_JSON="{\"baseUrl\":\"$url\",\"token\":\"$token\",\"device\":\"Bench\"}"

# Populate over one keep-alive connection: a folder of ITEMS small files and one large file.
read -r folder_id file_id < <(python3 - "$url" "$token" "$items" "$((size_mib * 1024 * 1024))" <<'PY'
import http.client, json, sys, urllib.parse
url, token, items, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
c = http.client.HTTPConnection(urllib.parse.urlparse(url).netloc)
def post(path, body):
    c.request("POST", "/admin" + path, json.dumps(body),
              {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status // 100 != 2: sys.exit(f"{path}: {r.status} {data[:200]!r}")
    return json.loads(data)["item"]["id"]
folder = post("/folders", {"parent_path": "Studio", "name": "Big"})
for i in range(items):
    post("/files", {"folder_id": folder, "name": f"file-{i:05d}.txt", "text": f"item {i}\n"})
large = post("/files", {"folder_path": "Studio", "name": "large.bin", "generate": {"size": size, "seed": 7}})
print(folder, large)
PY
)

now() { date +%s%N; }
# Median of RUNS wall times (seconds) of the command.
median() {
  local times=() start
  for _ in $(seq "$runs"); do
    start=$(now)
    "$@" >/dev/null
    times+=("$(( $(now) - start ))")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] / 1e9 }'
}
report() {
  awk -v name="$1" -v ours="$2" -v theirs="$3" -v goal="$4" \
    'BEGIN { r = ours / theirs; printf "%-34s %8.3f s  vs %8.3f s  ratio %.2fx (goal <= %.1fx)%s\n",
             name, ours, theirs, r, goal, r <= goal ? "" : "  OVER" }'
}

list_ctl() { "$ctl" list "d:$folder_id" --domain wendra --provider "$plugin"; }
list_curl() { curl -sf -H "Authorization: Bearer $token" "$api/sync/folders/$folder_id/children" | python3 -m json.tool; }
count=$(list_ctl | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["items"]))')
[[ "$count" == "$items" ]] || { echo "listing returned $count items, expected $items" >&2; exit 1; }
report "list $items items" "$(median list_ctl)" "$(median list_curl)" 1.5

fetch_ctl() { "$ctl" fetch "f:$file_id" "$work/fetched.bin" --domain wendra --provider "$plugin"; }
fetch_curl() {
  curl -sf -H "Authorization: Bearer $token" -o "$work/curl.bin" "$api/files/$file_id/download"
  openssl dgst -sha256 "$work/curl.bin"
}
fetch_curl >/dev/null # warm the server's page cache
report "fetch $size_mib MiB" "$(median fetch_ctl)" "$(median fetch_curl)" 1.2
cmp -s "$work/fetched.bin" "$work/curl.bin" || { echo "fetched content differs from curl's" >&2; exit 1; }
