#!/usr/bin/env bash
# run_fetch_tls.sh - the driver's fetch in clear and with full encryption, in
# one run, against bench/fetch/tls_blast_server.py; prints the ratio of the
# encrypted rate to the clear one.
#
# usage: bench/fetch/run_fetch_tls.sh BUILD_DIR [ROWS]     (default rows: 1000000)
# env:   RUNS=3 (timed runs of each mode, alternating), PACKET=4096,
#        CIPHERS (the server's OpenSSL cipher list; default: any, the client's order decides)
#
# The server makes a self-signed certificate at start (openssl req); the
# driver asks for encryption with TrustServerCertificate, so the whole session
# runs over TLS without a CA. The server must outpace the driver for the ratio
# to mean anything: its CPU time during each driver run (from /proc) is
# printed beside the run's time; well below it, the driver is the bound.
# The driver's CPU time a run (/usr/bin/time) is printed too, and its ratio:
# on a busy machine it is steadier than the wall clock.
# Needs python3, openssl and time (scripts/apt/bench-fetch.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_fetch_tls.sh BUILD_DIR [ROWS]}" && pwd)
rows=${2:-1000000}
client="$build/bench/fetch/fetch_bench"
[ -x "$client" ] || { echo "$client is missing: configure with -DJVO_BENCH=ON and build fetch_bench" >&2; exit 2; }
command -v openssl > /dev/null || { echo "openssl is missing (apt-get install openssl)" >&2; exit 2; }
RUNS=${RUNS:-3}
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
for run in $(seq "$RUNS"); do
  for mode in clear encrypt; do
    args=("$port" "$SQL" "$PACKET")
    [ "$mode" = encrypt ] && args+=(encrypt)
    before=$(server_cpu)
    if out=$(/usr/bin/time -f '%U %S' -o "$work/time.txt" "$client" "${args[@]}" 2> "$work/err.txt") \
       && grep -q "^rows $rows " <<< "$out"; then
      after=$(server_cpu)
      read -r user sys < "$work/time.txt"
      echo "$mode $out server_cpu_seconds $(python3 -c "print(f'{$after - $before:.2f}')")" \
           "driver_cpu_seconds $(python3 -c "print(f'{$user + $sys:.2f}')")" | tee -a "$work/results.txt"
    else
      echo "FAILED: driver $mode (run $run): $out $(head -c 300 "$work/err.txt")" >&2
      exit 1
    fi
  done
done
echo "server: $(grep -m1 'TLS:' "$work/server.err" | sed 's/^tls_blast_server: //')"

python3 - "$work/results.txt" "$rows" <<'PY'
import statistics, sys
path, rows = sys.argv[1], int(sys.argv[2])
secs, cpu, own = {}, {}, {}
for line in open(path):
    f = line.split()
    secs.setdefault(f[0], []).append(float(f[4]))
    cpu.setdefault(f[0], []).append(float(f[6]))
    own.setdefault(f[0], []).append(float(f[8]))
clear, enc = statistics.median(secs['clear']), statistics.median(secs['encrypt'])
for mode, name, t in (('clear', 'clear:    ', clear), ('encrypt', 'encrypted:', enc)):
    c = statistics.median(cpu[mode])
    note = '' if c < 0.8 * t else '  (the server is busy most of the run: the ratio may be its bound)'
    print(f'driver {name} median {t:.4f} s, {rows / t:,.0f} rows/s; server CPU {c:.2f} s a run{note}')
ratio = clear / enc
print(f'encrypted / clear rate = {ratio:.2f} (target >= 0.70)')
# The driver's own CPU time (connect and login included) is steadier than the
# wall clock on a shared machine.
oc, oe = statistics.median(own['clear']), statistics.median(own['encrypt'])
print(f'driver CPU a run: clear {oc:.2f} s, encrypted {oe:.2f} s, clear / encrypted = {oc / oe:.2f}')
PY
