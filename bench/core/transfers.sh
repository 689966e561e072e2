#!/usr/bin/env bash
# 1 GiB transfer comparisons on the loopback interface, side by side in one run (warm cache):
#   fingerprint       vs  openssl dgst -sha256
#   verified download vs  curl -o + openssl dgst -sha256
#   new upload        vs  curl -T (same bytes, same server)
#   re-upload with every chunk already held  vs  the fingerprint alone
# Each pair runs alternately RUNS times; prints the best wall time (with its CPU time), the
# ratios and the highest peak resident memory of each side.
# Usage: bench/core/transfers.sh   (BUILD_DIR, SIZE_MIB and RUNS may be set in the environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-release}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}

server_bin=$build/bench/core/core_transfer_server
client_bin=$build/bench/core/core_transfer_client
measure_bin=$build/bench/core/core_transfer_measure
if [[ ! -x $server_bin || ! -x $client_bin || ! -x $measure_bin ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target core_transfer_server core_transfer_client core_transfer_measure >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wendra-transfers-XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

file=$work/big.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$file"

"$server_bin" "$file" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
base=http://127.0.0.1:$(cat "$work/port")

# Runs two commands alternately $runs times (so both meet the same machine load) and prints
# for each: best wall seconds, highest peak RSS KiB, CPU seconds of the best run.
# `before` runs untimed ahead of every run of the first command.
before=true
measure_pair() {
  local -a first=() second=()
  while [[ $1 != -- ]]; do first+=("$1"); shift; done
  shift
  second=("$@")
  local results=()
  for _ in $(seq "$runs"); do
    $before
    results+=("a $("$measure_bin" "${first[@]}")")
    [[ ${#second[@]} -gt 0 ]] && results+=("b $("$measure_bin" "${second[@]}")")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import sys
best = {}
for line in sys.stdin:
    side, t, rss, cpu = line.split()
    t, rss, cpu = float(t), int(rss), float(cpu)
    b = best.get(side)
    peak = max(rss, b[1]) if b else rss
    if not b or t < b[0]: best[side] = (t, peak, cpu)
    else: best[side] = (b[0], peak, b[2])
print(" ".join(f"{best[s][0]} {best[s][1]} {best[s][2]}" for s in sorted(best)))'
}

row() {  # label seconds rss cpu
  python3 -c "import sys; l,t,r,c=sys.argv[1],float(sys.argv[2]),int(sys.argv[3]),float(sys.argv[4]); print(f'{l:<42} {t:7.3f} s {$size_mib*1.048576/t:7.1f} MB/s  cpu {c:6.3f} s  peak {r/1024:5.1f} MiB')" "$@"
}
ratio() {  # label ours baseline goal ours-cpu baseline-cpu
  python3 -c "import sys; l,a,b,g,ca,cb=sys.argv[1],float(sys.argv[2]),float(sys.argv[3]),sys.argv[4],float(sys.argv[5]),float(sys.argv[6]); r=a/b; goal=(f'goal <= {g}x: ' + ('met' if r<=float(g) else 'MISSED')) if g!='-' else 'no goal'; print(f'{l:<42} {r:7.2f}x wall, {ca/cb:5.2f}x cpu  ({goal})')" "$@"
}

echo "Transfers of $size_mib MiB on $base, best of $runs runs each"
cat "$file" >/dev/null  # warm the page cache

hash=$("$client_bin" fingerprint "$file")
read -r fp_t fp_rss fp_cpu ssl_t ssl_rss ssl_cpu < <(measure_pair "$client_bin" fingerprint "$file" -- openssl dgst -sha256 "$file")

dest=$work/downloaded.bin
read -r dl_t dl_rss dl_cpu curl_dl_t curl_dl_rss curl_dl_cpu < <(measure_pair "$client_bin" download "$base" "$dest" "$hash" -- \
  sh -c 'curl -sf -o "$1" "$2" && openssl dgst -sha256 "$1"' sh "$work/curl.bin" "$base/api/v1/files/files/1/download")
cmp -s "$dest" "$file" || { echo "downloaded file differs" >&2; exit 1; }
rm -f "$dest" "$work/curl.bin"

# A new file each time: the server forgets its chunks before every run of ours.
before="curl -sf -d reset $base/reset -o /dev/null"
read -r up_t up_rss up_cpu curl_up_t curl_up_rss curl_up_cpu < <(measure_pair "$client_bin" upload "$base" "$file" -- \
  curl -sf -T "$file" "$base/raw" -o /dev/null)
before=true
"$client_bin" upload "$base" "$file"
read -r reup_t reup_rss reup_cpu fp2_t fp2_rss fp2_cpu < <(measure_pair "$client_bin" upload "$base" "$file" -- "$client_bin" fingerprint "$file")

row "fingerprint (4 MiB chunks)" "$fp_t" "$fp_rss" "$fp_cpu"
row "openssl dgst -sha256" "$ssl_t" "$ssl_rss" "$ssl_cpu"
row "verified download" "$dl_t" "$dl_rss" "$dl_cpu"
row "curl -o + openssl dgst -sha256" "$curl_dl_t" "$curl_dl_rss" "$curl_dl_cpu"
row "upload, new file (fingerprint + chunks)" "$up_t" "$up_rss" "$up_cpu"
row "curl -T" "$curl_up_t" "$curl_up_rss" "$curl_up_cpu"
row "upload again, every chunk held" "$reup_t" "$reup_rss" "$reup_cpu"
row "fingerprint, alongside the re-upload" "$fp2_t" "$fp2_rss" "$fp2_cpu"
ratio "fingerprint / openssl" "$fp_t" "$ssl_t" 1.1 "$fp_cpu" "$ssl_cpu"
ratio "verified download / curl + openssl" "$dl_t" "$curl_dl_t" 1.2 "$dl_cpu" "$curl_dl_cpu"
ratio "upload / curl -T" "$up_t" "$curl_up_t" - "$up_cpu" "$curl_up_cpu"
ratio "re-upload / fingerprint" "$reup_t" "$fp2_t" 1.2 "$reup_cpu" "$fp2_cpu"
for pair in "fingerprint:$fp_rss" "download:$dl_rss" "upload:$up_rss" "re-upload:$reup_rss"; do
  kib=${pair#*:}
  verdict=met; (( kib > 24 * 1024 )) && verdict=MISSED
  printf '%-42s %7.1f MiB (goal <= 24 MiB: %s)\n' "peak memory, ${pair%%:*}" "$(python3 -c "print($kib/1024)")" "$verdict"
done
