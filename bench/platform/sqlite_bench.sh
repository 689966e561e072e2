#!/usr/bin/env bash
# SQLite databases inside the mount, in rollback-journal and in WAL mode: single-insert
# transactions (each one creates, writes and removes or rewrites the journal), counting every
# error, then PRAGMA integrity_check, then the server's copy checked after the queue drained.
# The same run on a local folder is the baseline (goal: 0 errors, integrity ok).
#
# usage: BUILD_DIR=build-release bench/platform/sqlite_bench.sh [INSERTS]
set -euo pipefail
build=${BUILD_DIR:-build-release}
inserts=${1:-10000}
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }

source "$(dirname "$0")/sandbox.bash"
start_devserver
start_mount

# Prints "<errors> <integrity> <seconds>" for one database.
run() {
  python3 - "$1" "$2" "$inserts" <<'PY'
import sqlite3, sys, time
path, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
errors = 0
t0 = time.monotonic()
db = sqlite3.connect(path, isolation_level=None, timeout=30)
db.execute("PRAGMA journal_mode=" + mode)
db.execute("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)")
for i in range(n):
    try:
        db.execute("INSERT INTO t(v) VALUES (?)", ("row %d" % i,))
    except sqlite3.Error as e:
        errors += 1
        if errors <= 3: print("error:", e, file=sys.stderr)
db.execute("PRAGMA wal_checkpoint(TRUNCATE)") if mode == "wal" else None
integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
count = db.execute("SELECT count(*) FROM t").fetchone()[0]
db.close()
print(errors, integrity, count, "%.2f" % (time.monotonic() - t0))
PY
}

mkdir -p "$work/local"
echo "sqlite: $inserts single-insert transactions per mode"
for mode in delete wal; do
  read -r m_err m_ok m_rows m_s < <(run "$mnt/Studio/$mode.db" "$mode")
  read -r l_err l_ok l_rows l_s < <(run "$work/local/$mode.db" "$mode")
  echo "journal_mode=$mode: mount $m_err errors, integrity $m_ok, $m_rows rows, $m_s s; local disk $l_err errors, $l_s s; ratio $(awk -v a="$m_s" -v b="$l_s" 'BEGIN { printf "%.1f", a / b }')x"
done

# The server's copy of each database, once everything went out, is a sound database too.
if wait_queue_empty 600; then
  for mode in delete wal; do
    id=$(curl -sf -H "Authorization: Bearer $token" "$base_url/admin/find?path=Studio/$mode.db" | sed -n 's/.*"id":\([0-9]*\).*/\1/p' | head -n1)
    curl -sf -H "Authorization: Bearer $token" -o "$work/server-$mode.db" "$base_url/api/v1/files/files/$id/download"
    echo "server's $mode.db: $(python3 -c 'import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); print(d.execute("PRAGMA integrity_check").fetchone()[0], d.execute("SELECT count(*) FROM t").fetchone()[0], "rows")' "$work/server-$mode.db")"
  done
else
  echo "the queue did not drain in 600 s: $(cat "$status_file")"
fi
