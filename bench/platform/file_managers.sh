#!/usr/bin/env bash
# Looking is free, in the real file managers: GNOME Files (and Dolphin, where it is installed)
# run under Xvfb with a private session bus and open folders of the drive never listed before,
# each of 32 photos (JPEG, about 300 KiB) and 6 PDFs, with the desktop's thumbnailers installed
# (gdk-pixbuf's for pictures, the document viewer's for PDFs): once started on the folder
# (cold), once already running. Then an indexer walks the whole drive: tracker3's miner (and
# Plasma's Baloo where it is installed), and Dolphin copies a photo out of the drive (which must
# download it). Counted from the reference server's request log:
# content bytes downloaded (goal: 0 in every case) and thumbnail requests; from the desktop's
# thumbnail cache (through GLib's `gio`): the photos whose thumbnail is valid (goal: all 32)
# and the PDFs marked as failed for the desktop (nothing for its thumbnailer to read).
# Beside it, the baseline: GNOME Files cold with the host's list of background readers emptied,
# as before (its thumbnailers then read the files). A screenshot of every window is kept in
# SHOTS (default /tmp/file-managers-shots) to look at.
#
# usage: BUILD_DIR=build-release [DISPLAY_NUMBER=330] [SHOTS=DIR] bench/platform/file_managers.sh
set -euo pipefail
build=${BUILD_DIR:-build-release}
display=:${DISPLAY_NUMBER:-330}
shots=${SHOTS:-/tmp/file-managers-shots}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
for tool in Xvfb dbus-daemon nautilus gio import convert; do
  command -v "$tool" >/dev/null || { echo "no $tool (scripts/setup installs it): skipped"; exit 0; }
done

source "$(dirname "$0")/sandbox.bash"
unset XDG_CACHE_HOME XDG_CONFIG_HOME
ctl="$build/platform/fileproviderctl/fileproviderctl"
host_log="$XDG_STATE_HOME/fileprovider/fileproviderd.log"

thumbs="$HOME/.cache/thumbnails"
mkdir -p "$shots"

# Everything the desktop started for this run (thumbnailers, workers, the indexer's services)
# carries this home: those processes are ended by their ids, after the ones in `pids`.
stop_desktop() {
  local pid
  for pid in $(grep -l -s -z "^HOME=$HOME\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    [ "$pid" != "$$" ] && kill -TERM "$pid" 2>/dev/null || true
  done
}
trap 'stop_desktop; cp "$host_log" "$shots/fileproviderd.log" 2>/dev/null; cleanup' EXIT

# The reference server with its request log.
devserver="$build/devserver/wendra-devserver"
[ -x "$devserver" ] || { echo "missing $devserver"; exit 1; }
token=$(openssl rand -hex 16)
mkfifo "$work/url"
WENDRA_DEVSERVER_TOKEN="$token" "$devserver" --port 0 --seed --log >"$work/url" 2>"$work/requests.log" &
pids+=($!)
read -r base_url <"$work/url"

# 32 photos and 6 PDFs, the same bytes in every folder; the folders wait on the server.
mkdir -p "$work/files"
for i in $(seq -w 1 32); do
  convert -seed "$i" -size 1200x900 plasma:fractal -blur 0x1 -quality 90 "$work/files/photo $i.jpg"
done
python3 - "$work/files" <<'PY'
import sys
# A one-page PDF with a line of text, offsets computed so that readers take it as sound.
for n in range(1, 7):
    text = f"Report {n}: quarterly figures"
    stream = f"BT /F1 28 Tf 72 700 Td ({text}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    open(f"{sys.argv[1]}/report {n}.pdf", "wb").write(out)
PY
folders=("GNOME cold" "GNOME running" "Dolphin cold" "Dolphin running" "Baseline")
python3 - "$base_url" "$token" "$work/files" "${folders[@]}" <<'PY'
import base64, http.client, json, os, sys, urllib.parse
base, token, files, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
def admin(path, body):
    c.request("POST", "/admin" + path, json.dumps(body), {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse(); data = r.read()
    if r.status >= 300: sys.exit(f"{path}: {r.status} {data!r}")
admin("/folders", {"parent_path": "Studio", "name": "Shots"})
for folder in folders:
    admin("/folders", {"parent_path": "Studio/Shots", "name": folder})
    for name in sorted(os.listdir(files)):
        mime = "image/jpeg" if name.endswith(".jpg") else "application/pdf"
        data = base64.b64encode(open(os.path.join(files, name), "rb").read()).decode()
        admin("/files", {"folder_path": f"Studio/Shots/{folder}", "name": name, "mime": mime, "base64": data})
PY

# The desktop: a screen, a session bus (its services, dconf and the indexer's, start on it).
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
read -r bus bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
pids+=("$bus_pid")
export DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" XDG_CURRENT_DESKTOP=GNOME NO_AT_BRIDGE=1 GTK_A11Y=none
export XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb

start_mount
mark_all=$(wc -l <"$work/requests.log")

# Requests and bytes served since line $1 of the log for paths matching $2: "requests bytes".
served() {
  tail -n +"$(($1 + 1))" "$work/requests.log" | awk -v re="$2" '$2 ~ re { n++; b += $4 } END { printf "%d %d\n", n, b }'
}
# Photos of the folder whose thumbnail the desktop takes as valid, and PDFs it sees as failed.
valid_photos() { (cd "$mnt/Studio/Shots/$1" && gio info -a thumbnail::is-valid -- *.jpg | grep -c 'is-valid: TRUE' || true); }
failed_pdfs() { (cd "$mnt/Studio/Shots/$1" && gio info -a thumbnail::failed -- *.pdf | grep -c 'failed: TRUE' || true); }
# Waits until the folder's window shows (its photos pictured), then a while for anything late.
settle() {
  for _ in $(seq 300); do (($(valid_photos "$1") >= 32)) && break; sleep 0.1; done
  sleep 4
}
# The screen as it is, with the newest window of the program $2 (if given) scrolled to its top.
shot() {
  if [ -n "${2:-}" ] && command -v xdotool >/dev/null; then
    local window
    window=$(xdotool search --onlyvisible --class "$2" 2>/dev/null | tail -1)
    if [ -n "$window" ]; then
      xdotool windowfocus --sync "$window" 2>/dev/null || true
      xdotool key Home 2>/dev/null || true
      sleep 1
    fi
  fi
  import -display "$display" -window root "$shots/$1.png" 2>/dev/null || true
}

results=()
# One case: its name, the folder, then the command that opens it (run in the background).
run_case() {
  local name=$1 folder=$2
  shift 2
  local mark t0 t1 dl_n dl_b th_n th_b
  mark=$(wc -l <"$work/requests.log")
  t0=$(now)
  "$@" >>"$work/desktop.log" 2>&1 &
  settle "$folder"
  t1=$(now)
  shot "$name" "$(basename "$1")"
  read -r dl_n dl_b < <(served "$mark" '/download$')
  read -r th_n th_b < <(served "$mark" '/thumbnail$')
  results+=("$(printf '%-28s %8d %10d %6d %8s %9s %6.1f' "$name" "$dl_n" "$dl_b" "$th_n" "$(valid_photos "$folder")/32" \
    "$(failed_pdfs "$folder")/6" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")")
}

# GNOME Files: a large window, so that every file of a folder is in view and asked to be pictured.
gsettings set org.gnome.nautilus.window-state initial-size '(1580, 980)'
gsettings set org.gnome.nautilus.preferences show-image-thumbnails 'always'
gsettings set org.gnome.nautilus.icon-view default-zoom-level 'small-plus'
run_case "GNOME Files, cold" "GNOME cold" nautilus --new-window "$mnt/Studio/Shots/GNOME cold"
run_case "GNOME Files, running" "GNOME running" nautilus --new-window "$mnt/Studio/Shots/GNOME running"
nautilus -q >/dev/null 2>&1 || true
if command -v dolphin >/dev/null; then
  mkdir -p "$HOME/.config"
  printf '[MainWindow]\nMenuBar=Disabled\n[PreviewSettings]\nPlugins=imagethumbnail,jpegthumbnail\n' >"$HOME/.config/dolphinrc"
  run_case "Dolphin, cold" "Dolphin cold" dolphin --new-window "$mnt/Studio/Shots/Dolphin cold"
  run_case "Dolphin, running" "Dolphin running" dolphin --new-window "$mnt/Studio/Shots/Dolphin running"
  # A copy out of the drive in Dolphin (select, Ctrl+C, go to a local folder, Ctrl+V) goes
  # through its file worker, which is not a background reader: it downloads, as it must.
  if command -v xdotool >/dev/null; then
    mkdir -p "$work/copied"
    mark=$(wc -l <"$work/requests.log")
    window=$(xdotool search --onlyvisible --class dolphin | tail -1)
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    sleep 0.5
    xdotool type --delay 100 "photo 07"
    sleep 0.5
    xdotool key ctrl+c && sleep 0.5 && xdotool key ctrl+l && sleep 0.3
    xdotool type --delay 20 "$work/copied" && xdotool key Return && sleep 1.5 && xdotool key ctrl+v
    for _ in $(seq 100); do [ -s "$work/copied/photo 07.jpg" ] && break; sleep 0.1; done
    sleep 1
    shot "Dolphin, copy"
    read -r dl_n dl_b < <(served "$mark" '/download$')
    copied=no
    cmp -s "$work/copied/photo 07.jpg" "$work/files/photo 07.jpg" && copied=yes
    results+=("$(printf '%-28s %8d %10d   the copy holds the photo'"'"'s bytes: %s' "Dolphin, copy out of it" "$dl_n" "$dl_b" "$copied")")
  fi
fi
stop_desktop_apps() {
  local pid
  for pid in $(pgrep -u "$(id -u)" -x dolphin 2>/dev/null); do
    grep -q -s -z "^HOME=$HOME\$" "/proc/$pid/environ" && kill -TERM "$pid" 2>/dev/null || true
  done
}
stop_desktop_apps

# The indexer over the whole drive, then its count of files seen (from the host's log).
index_case() {
  local name=$1
  shift
  local mark dl_n dl_b refused0 refused
  mark=$(wc -l <"$work/requests.log")
  refused0=$(wc -l <"$host_log")
  timeout 180 "$@" >>"$work/indexer.log" 2>&1 || true
  read -r dl_n dl_b < <(served "$mark" '/download$')
  refused=$(tail -n +"$((refused0 + 1))" "$host_log" | grep 'not downloaded for' | sed 's/.*not downloaded for \([^ ]*\) .*/\1/' |
    sort | uniq -c | awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }' || true)
  results+=("$(printf '%-28s %8d %10d   refused: %s' "$name" "$dl_n" "$dl_b" "${refused:-none}")")
}
if [ -x /usr/libexec/tracker-miner-fs-3 ]; then
  # GNOME Files started the miner on the bus with the default folders; this run has the drive.
  for pid in $(pgrep -x tracker-miner-f 2>/dev/null); do
    grep -q -s -z "^HOME=$HOME\$" "/proc/$pid/environ" && kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 1
  gsettings set org.freedesktop.Tracker3.Miner.Files index-recursive-directories "['$mnt']"
  gsettings set org.freedesktop.Tracker3.Miner.Files index-single-directories "[]"
  gsettings set org.freedesktop.Tracker3.Miner.Files index-removable-devices true
  # As a session runs it (not --no-daemon, which ends before its extractor has read anything).
  index_case "tracker3 miner, whole drive" timeout 60 /usr/libexec/tracker-miner-fs-3 --initial-sleep=0
fi
if command -v baloo_file >/dev/null; then
  printf '[General]\nfolders[$e]=%s\nonly basic indexing=false\n[Basic Settings]\nIndexing-Enabled=true\n' "$mnt" \
    >"$HOME/.config/baloofilerc"
  index_case "Baloo, whole drive" timeout 90 baloo_file
fi

# The baseline: nothing kept from the thumbnailers' reads (an empty list), GNOME Files cold.
mapfile -t readers < <("$ctl" background-readers | python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["backgroundReaders"]))')
"$ctl" background-readers remove "${readers[@]}" >/dev/null
sleep 1.5
run_case "baseline: GNOME Files, cold, no readers list" "Baseline" nautilus --new-window "$mnt/Studio/Shots/Baseline"
nautilus -q >/dev/null 2>&1 || true

echo "file managers on never-listed folders of 32 photos (~300 KiB) and 6 PDFs (shared machine; screenshots in $shots):"
printf '  %-28s %8s %10s %6s %8s %9s %6s\n' "case" "content" "bytes" "thumb" "photos" "PDFs" "s"
printf '  %-28s %8s %10s %6s %8s %9s %6s\n' "" "requests" "downloaded" "reqs" "pictured" "failed" ""
for line in "${results[@]}"; do echo "  $line"; done
folder_bytes=$(du -b -s "$work/files" | cut -f1)
echo "  (a folder holds $folder_bytes bytes: what a thumbnailer reading every file downloads)"
read -r all_n all_b < <(served "$mark_all" '/download$')
base_b=$(printf '%s\n' "${results[@]}" | awk '/^baseline/ { print $(NF-4) }')
copy_b=$(printf '%s\n' "${results[@]}" | awk '/^Dolphin, copy/ { print $7 }')
ours_b=$((all_b - ${base_b:-0} - ${copy_b:-0}))
echo "  content bytes downloaded by every look and indexer (not the baseline, not the copy): $ours_b (goal 0: $( ((ours_b == 0)) && echo yes || echo no))"
awk -v o="$ours_b" -v b="${base_b:-0}" 'BEGIN { if (b > 0) printf "  bytes downloaded, ours / baseline: %.4fx\n", o / b }'
