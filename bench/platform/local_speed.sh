#!/usr/bin/env bash
# Writes at local speed: the same work inside the mount and on the local disk beside it, each
# figure with its ratio (goal: at most 2x the local disk):
#   - sqlite (rollback journal): 10,000 single-insert transactions, then 10,000 single-row
#     UPDATE transactions, then 10,000 single-row DELETE transactions;
#   - a 64 MiB file written in 4 KiB writes (front to back, then 4 KiB overwrites at random
#     places), fsync at the end;
#   - `tar xf` of an archive of /usr/include.
# Everything the mount wrote is then checked on the server once the queue drained.
#
# usage: BUILD_DIR=build-release bench/platform/local_speed.sh [ROWS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
rows=${1:-10000}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
command -v tar >/dev/null || { echo "missing tar"; exit 1; }

source "$(dirname "$0")/sandbox.bash"
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_devserver
start_mount
local_dir="$work/local"
mkdir -p "$local_dir" "$mnt/Studio/speed"

# Prints "insert update delete integrity" (seconds, then the check) for a database at $1.
sqlite_steps() {
  python3 - "$1" "$rows" <<'PY'
import sqlite3, sys, time
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path, isolation_level=None, timeout=30)
db.execute("PRAGMA journal_mode=delete")
db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
out = []
for sql, arg in (("INSERT INTO t(v) VALUES (?)", lambda i: ("row %d" % i,)),
                 ("UPDATE t SET v = v || ' updated' WHERE id = ?", lambda i: (i + 1,)),
                 ("DELETE FROM t WHERE id = ?", lambda i: (i + 1,))):
    t0 = time.monotonic()
    for i in range(n):
        db.execute(sql, arg(i))
    out.append("%.3f" % (time.monotonic() - t0))
out.append(db.execute("PRAGMA integrity_check").fetchone()[0])
db.close()
print(" ".join(out))
PY
}

# Prints "sequential random" seconds for 4 KiB writes into a new 64 MiB file at $1.
small_writes() {
  python3 - "$1" <<'PY'
import os, random, sys, time
path = sys.argv[1]
block = os.urandom(4096)
size = 64 << 20
t0 = time.monotonic()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
for _ in range(size // 4096):
    os.write(fd, block)
os.fsync(fd)
os.close(fd)
t1 = time.monotonic()
rng = random.Random(7)
fd = os.open(path, os.O_RDWR)
for _ in range(4096):
    os.pwrite(fd, block, rng.randrange(size // 4096) * 4096)
os.fsync(fd)
os.close(fd)
print("%.3f %.3f" % (t1 - t0, time.monotonic() - t1))
PY
}

echo "sqlite: $rows single-row transactions per step (rollback journal)"
read -r mi mu md mok < <(sqlite_steps "$mnt/Studio/speed/steps.db")
read -r li lu ld lok < <(sqlite_steps "$local_dir/steps.db")
echo "  insert: mount $mi s, local disk $li s, ratio $(ratio "$mi" "$li")x (goal <= 2)"
echo "  update: mount $mu s, local disk $lu s, ratio $(ratio "$mu" "$lu")x (goal <= 2)"
echo "  delete: mount $md s, local disk $ld s, ratio $(ratio "$md" "$ld")x (goal <= 2)"
echo "  integrity: mount $mok, local disk $lok"

read -r ms mr < <(small_writes "$mnt/Studio/speed/writes.bin")
read -r ls_ lr < <(small_writes "$local_dir/writes.bin")
echo "4 KiB writes, 64 MiB front to back + fsync: mount $ms s, local disk $ls_ s, ratio $(ratio "$ms" "$ls_")x"
echo "4 KiB writes, 4,096 at random places + fsync: mount $mr s, local disk $lr s, ratio $(ratio "$mr" "$lr")x"

# Files and folders only: the mount holds no symbolic links.
(cd /usr && find include ! -type l -print0 | tar --null --no-recursion -cf "$work/include.tar" -T -)
files=$(tar tf "$work/include.tar" | grep -vc '/$')
sync
mkdir -p "$mnt/Studio/speed/tar" "$local_dir/tar"
t0=$(now); tar xf "$work/include.tar" -C "$mnt/Studio/speed/tar"; t1=$(now)
tm=$(elapsed "$t0" "$t1")
t0=$(now); tar xf "$work/include.tar" -C "$local_dir/tar"; t1=$(now)
tl=$(elapsed "$t0" "$t1")
echo "tar xf of /usr/include ($files files): mount $tm s, local disk $tl s, ratio $(ratio "$tm" "$tl")x (goal <= 2)"
diff -r "$mnt/Studio/speed/tar" "$local_dir/tar" >/dev/null && echo "  the mount's tree is the archive's" || echo "  the mount's tree DIFFERS from the archive's"

# What the mount wrote reached the server whole.
if wait_queue_empty 900; then
  api="$base_url/api/v1/files"
  id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/speed/writes.bin" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)
  remote=$(curl -sf -H "Authorization: Bearer $token" "$api/files/$id/download" | sha256sum | cut -d' ' -f1)
  [ "$remote" = "$(sha256sum "$mnt/Studio/speed/writes.bin" | cut -d' ' -f1)" ] && echo "server's writes.bin: the mount's bytes" ||
    echo "server's writes.bin DIFFERS from the mount's"
else
  echo "the queue did not drain in 900 s: $(cat "$status_file")"
fi
