#!/usr/bin/env bash
# pjdfstest run inside the mount (a folder of the seeded drive), against the reference server
# with the real plug-in. Prints every failed test file with its failed test numbers, and the
# totals. pjdfstest is not part of the project: PJDFSTEST names a built checkout of it (its
# `pjdfstest` binary beside `tests/`); without it the run is skipped.
#
# usage: PJDFSTEST=/path/to/pjdfstest BUILD_DIR=build-release bench/platform/pjdfstest.sh [TEST_SUBDIR...]
set -euo pipefail
build=${BUILD_DIR:-build-release}
suite=${PJDFSTEST:-}
[ -n "$suite" ] && [ -x "$suite/pjdfstest" ] || { echo "PJDFSTEST not set to a built pjdfstest: skipped"; exit 0; }
[ -e /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 0; }
command -v prove >/dev/null || { echo "no prove: skipped"; exit 0; }
build=$(realpath "$build")
suite=$(realpath "$suite")

source "$(dirname "$0")/sandbox.bash"
start_devserver
start_mount

dirs=()
if (($# == 0)); then dirs=("$suite/tests"); else for d in "$@"; do dirs+=("$suite/tests/$d"); done; fi
mkdir "$mnt/Studio/pjdfstest"
# The suite's scripts cd back to `pwd` unquoted: through a link without the mount's space.
ln -s "$mnt/Studio/pjdfstest" "$work/here"
cd "$work/here"
# prove's summary names each failed file and the numbers that failed in it.
prove -r "${dirs[@]}" >"$work/prove.log" 2>&1 || true
cd /
# One line per failing file (the full log names the numbers: PJDFSTEST_LOG keeps it), then the totals.
[ -n "${PJDFSTEST_LOG:-}" ] && cp "$work/prove.log" "$PJDFSTEST_LOG"
awk -v root="$suite/tests/" '
  /\(Wstat: / { file = $1; sub(root, "", file); match($0, /Tests: [0-9]+/); n = substr($0, RSTART + 7, RLENGTH - 7)
                 f = 0; if (match($0, /Failed: [0-9]+/)) f = substr($0, RSTART + 8, RLENGTH - 8)
                 bad = ($0 ~ /Wstat: 0 /) ? "" : " (did not finish)"
                 printf "%-22s %5d of %5d failed%s\n", file, f, n, bad; failed += f }
  /^Files=/ { match($0, /Tests=[0-9]+/); total = substr($0, RSTART + 6, RLENGTH - 6) }
  END { printf "pjdfstest: %d of %d tests failed\n", failed, total }' "$work/prove.log"
