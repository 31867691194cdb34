#!/usr/bin/env bash
# run_fetch_tls.sh - the driver's fetch in clear and with full encryption, in
# one run, against bench/fetch/tls_blast_server.py; prints the ratio of the
# encrypted rate to the clear one.
#
# usage: bench/fetch/run_fetch_tls.sh BUILD_DIR [ROWS]     (default rows: 1000000)
# env:   RUNS=5 (timed runs of each mode, alternating), PACKET=4096,
#        CIPHERS (the server's OpenSSL cipher list; default: any, the client's order decides)
#
# How it measures: the two modes run alternately, RUNS times each, the order
# turned round every run (clear-encrypted, encrypted-clear, ...) so that a
# drift of the machine's load falls on both. The ratio printed first, the
# one that counts, is of the driver's CPU time (every thread of the process)
# from sending the query to the last row, median of each mode: the driver
# decrypts on its receive thread while the caller's thread parses, so on a
# machine with idle cores the wall clock hides the cost of decryption (the
# wall-clock ratio, printed after it, stays near 1.0 when a core is free for
# the receive thread) and on a busy one it mostly measures the load. The
# server must outpace the driver: its CPU time during each driver run (from
# /proc) is printed beside the run's time; well below it, the driver is the
# bound. The machine's load (uptime) is printed before and after.
# Needs python3, openssl and time (scripts/apt/bench-fetch.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_fetch_tls.sh BUILD_DIR [ROWS]}" && pwd)
rows=${2:-1000000}
client="$build/bench/fetch/fetch_bench"
[ -x "$client" ] || { echo "$client is missing: configure with -DJVO_BENCH=ON and build fetch_bench" >&2; exit 2; }
command -v openssl > /dev/null || { echo "openssl is missing (apt-get install openssl)" >&2; exit 2; }
RUNS=${RUNS:-5}
PACKET=${PACKET:-4096}
SQL='select * from blast'
work=$(mktemp -d /tmp/fetchtls.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/tls_blast_server.py" --rows "$rows" --max-seconds 1800 -v ${CIPHERS:+--ciphers "$CIPHERS"} \
  > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 900); do grep -q '^ready' "$work/server.out" && break; sleep 0.2; done
port=$(sed -n 's/^ready port=\([0-9]*\).*/\1/p' "$work/server.out")
[ -n "$port" ] || { echo "tls_blast_server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
head -1 "$work/server.out"

server_cpu() { awk '{printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$server_pid/stat"; }

# Untimed warm-up of both modes: server buffers, page cache.
"$client" "$port" "$SQL" "$PACKET" > /dev/null 2>&1 || true
"$client" "$port" "$SQL" "$PACKET" encrypt > /dev/null 2>&1 || true
: > "$work/results.txt"
echo "load: $(uptime)"
for run in $(seq "$RUNS"); do
  order="clear encrypt"
  [ $((run % 2)) -eq 0 ] && order="encrypt clear"
  for mode in $order; do
    args=("$port" "$SQL" "$PACKET")
    [ "$mode" = encrypt ] && args+=(encrypt)
    before=$(server_cpu)
    if out=$(/usr/bin/time -f '%U %S' -o "$work/time.txt" "$client" "${args[@]}" 2> "$work/err.txt") \
       && grep -q "^rows $rows " <<< "$out"; then
      after=$(server_cpu)
      read -r user sys < "$work/time.txt"
      fetch_cpu=$(sed -n 's/.*cpu_seconds \([0-9.]*\).*/\1/p' "$work/err.txt")
      echo "$mode $out server_cpu_seconds $(python3 -c "print(f'{$after - $before:.2f}')")" \
           "driver_cpu_seconds $(python3 -c "print(f'{$user + $sys:.2f}')")" \
           "fetch_cpu_seconds ${fetch_cpu:?fetch_bench printed no cpu_seconds}" | tee -a "$work/results.txt"
    else
      echo "FAILED: driver $mode (run $run): $out $(head -c 300 "$work/err.txt")" >&2
      exit 1
    fi
  done
done
echo "load: $(uptime)"
echo "server: $(grep -m1 'TLS:' "$work/server.err" | sed 's/^tls_blast_server: //')"

python3 - "$work/results.txt" "$rows" <<'PY'
import statistics, sys
path, rows = sys.argv[1], int(sys.argv[2])
secs, cpu, own, fetch = {}, {}, {}, {}
for line in open(path):
    f = line.split()
    secs.setdefault(f[0], []).append(float(f[4]))
    cpu.setdefault(f[0], []).append(float(f[6]))
    own.setdefault(f[0], []).append(float(f[8]))
    fetch.setdefault(f[0], []).append(float(f[10]))
clear, enc = statistics.median(secs['clear']), statistics.median(secs['encrypt'])
for mode, name, t in (('clear', 'clear:    ', clear), ('encrypt', 'encrypted:', enc)):
    c = statistics.median(cpu[mode])
    note = '' if c < 0.8 * t else '  (the server is busy most of the run: the ratio may be its bound)'
    print(f'driver {name} median {t:.4f} s, {rows / t:,.0f} rows/s, CPU {statistics.median(fetch[mode]):.3f} s; '
          f'server CPU {c:.2f} s a run{note}')
fc, fe = statistics.median(fetch['clear']), statistics.median(fetch['encrypt'])
print(f'encrypted / clear rate = {fc / fe:.2f} (the driver\'s CPU time over the fetch, medians of '
      f'{len(fetch["clear"])} alternated runs; target >= 0.70)')
print(f'wall clock: encrypted / clear rate = {clear / enc:.2f} (decryption overlaps parsing on the receive thread)')
oc, oe = statistics.median(own['clear']), statistics.median(own['encrypt'])
print(f'whole process CPU a run (connect and login included): clear {oc:.2f} s, encrypted {oe:.2f} s')
PY
