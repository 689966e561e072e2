#!/usr/bin/env bash
# The copying tools people use, into a real FUSE mount (fileproviderd with the real provider
# plug-in against the reference server on loopback, in a private HOME and state root): a
# generated tree of nested folders with varied modes and times goes in by `cp -a`, by
# `rsync -a` (twice: the second, after the uploads have settled, must transfer no file) and by
# `tar xpf`. Prints each tool's exit code and warning count, the second rsync's transferred
# files, and how many entries differ from the source in mode or modification time.
# Goal: every exit code 0, no warnings, 0 files transferred by the second rsync.
#
# The tools run as the user the host runs as (the mount's owner), as a user would.
# usage: BUILD_DIR=build-release bench/platform/copy_tools.sh [FILES]
set -euo pipefail
build=${BUILD_DIR:-build-release}
files=${1:-300}
for t in rsync tar cp; do command -v "$t" >/dev/null || { echo "missing $t (scripts/setup installs it)"; exit 1; }; done
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
start_devserver
start_mount

# The source: FILES files in three levels of folders, modes and times (with nanoseconds)
# varied, folder times set last so that creating their entries does not move them.
src="$work/src"
python3 - "$src" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
file_modes, folder_modes = [0o644, 0o600, 0o755, 0o640, 0o700, 0o444], [0o755, 0o750, 0o700]
folders = [root]
os.makedirs(root)
for a in range(4):
    for b in range(3):
        for c in range(2):
            path = os.path.join(root, f"dir{a}", f"sub{b}", f"leaf{c}")
            os.makedirs(path, exist_ok=True)
for dirpath, dirnames, _ in os.walk(root):
    folders += [os.path.join(dirpath, d) for d in dirnames]
for i in range(count):
    path = os.path.join(rng.choice(folders), f"file-{i:04d}.{rng.choice(['txt', 'c', 'png', 'bin'])}")
    with open(path, "wb") as f:
        f.write(os.urandom(rng.choice([0, 10, 1000, 5000, 70000])))
    os.chmod(path, rng.choice(file_modes))
    t = rng.randrange(1_000_000_000, 1_700_000_000) * 10**9 + rng.randrange(10**9)
    os.utime(path, ns=(t, t))
for path in sorted(folders, key=len, reverse=True):
    if path != root:
        os.chmod(path, rng.choice(folder_modes))
    t = rng.randrange(1_000_000_000, 1_700_000_000) * 10**9 + rng.randrange(10**9)
    os.utime(path, ns=(t, t))
PY
# pax keeps the nanoseconds of the times.
(cd "$src" && tar --format=posix -cf "$work/src.tar" .)

# Entries (below the two folders) whose mode or modification time differs, as find shows them.
differing() {
  diff <(cd "$1" && find . -mindepth 1 -printf '%p %y %m %T@\n' | sort) \
       <(cd "$2" && find . -mindepth 1 -printf '%p %y %m %T@\n' | sort) | grep -c '^>' || true
}
# Runs a tool: its exit code and the lines it wrote to standard error.
run() {
  local name=$1; shift
  set +e
  "$@" >"$work/$name.out" 2>"$work/$name.err"
  local rc=$?
  set -e
  printf '%-22s exit %d, warnings %d\n' "$name:" "$rc" "$(wc -l <"$work/$name.err")"
  sed 's/^/    /' "$work/$name.err" | head -n 5
}

echo "copying tools into the mount: $files files in $(find "$src" -mindepth 1 -type d | wc -l) folders"
run "cp -a" cp -a "$src" "$mnt/Studio/cp"
mkdir "$mnt/Studio/rsync"
run "rsync -a" rsync -a "$src/" "$mnt/Studio/rsync/"
mkdir "$mnt/Studio/tar"
run "tar xpf" tar xpf "$work/src.tar" -C "$mnt/Studio/tar"
wait_queue_empty || { echo "the queue did not empty"; exit 1; }
echo "entries differing from the source in mode or mtime once settled, rsync: $(differing "$src" "$mnt/Studio/rsync")"
diff <(cd "$src" && find . -mindepth 1 -printf '%p %y %m %T@\n' | sort) \
     <(cd "$mnt/Studio/rsync" && find . -mindepth 1 -printf '%p %y %m %T@\n' | sort) | grep '^[<>]' | head -n 6 | sed 's/^/    /' || true
run "rsync -a (again)" rsync -a --itemize-changes --stats "$src/" "$mnt/Studio/rsync/"
transferred=$(sed -n 's/^Number of regular files transferred: *//p' "$work/rsync -a (again).out" | tr -d ,)
itemized=$(grep -cE '^[<>ch.*][fdLDS]' "$work/rsync -a (again).out" || true)
echo "second rsync -a: $transferred files transferred (goal 0), $itemized entries itemized"
grep -E '^[<>ch.*][fdLDS]' "$work/rsync -a (again).out" | head -n 5 | sed 's/^/    /' || true
for tool in cp rsync tar; do
  echo "entries differing from the source in mode or mtime, $tool: $(differing "$src" "$mnt/Studio/$tool")"
done
if ! diff -r "$src" "$mnt/Studio/cp" >/dev/null; then echo "cp -a: contents differ from the source"; fi
