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
# runs over TLS without a CA. Before the driver's runs the server's own rate is
# measured with its trivial client (--client: no row decoding), clear and
# encrypted: the server must outpace the driver for the ratio to mean anything.
# Needs python3 and openssl (scripts/apt/bench-fetch.txt).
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

echo "server alone (trivial client, $RUNS runs each):"
for _ in $(seq "$RUNS"); do python3 "$here/tls_blast_server.py" --client "$port" --packet "$PACKET"; done | tee "$work/probe.txt"

: > "$work/results.txt"
for run in $(seq "$RUNS"); do
  for mode in clear encrypt; do
    args=("$port" "$SQL" "$PACKET")
    [ "$mode" = encrypt ] && args+=(encrypt)
    if out=$("$client" "${args[@]}" 2> "$work/err.txt") && grep -q "^rows $rows " <<< "$out"; then
      echo "$mode $out" | tee -a "$work/results.txt"
    else
      echo "FAILED: driver $mode (run $run): $out $(head -c 300 "$work/err.txt")" >&2
      exit 1
    fi
  done
done
echo "server: $(grep -m1 'TLS:' "$work/server.err" | sed 's/^tls_blast_server: //')"

python3 - "$work/results.txt" "$work/probe.txt" "$rows" <<'PY'
import statistics, sys
path, probe, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
secs = {}
for line in open(path):
    mode, _, _, _, s = line.split()[:5]
    secs.setdefault(mode, []).append(float(s))
server = {}
for line in open(probe):
    f = line.split()
    server.setdefault(f[1], []).append(float(f[7]))
clear, enc = statistics.median(secs['clear']), statistics.median(secs['encrypt'])
print(f'driver clear:     median {clear:.4f} s, {rows / clear:,.0f} rows/s')
print(f'driver encrypted: median {enc:.4f} s, {rows / enc:,.0f} rows/s')
for mode, driver in (('clear', clear), ('encrypted', enc)):
    if mode in server:
        s = statistics.median(server[mode])
        note = '' if s < driver else '  (the server is not faster than the driver: the ratio is a lower bound)'
        print(f'server alone {mode}: median {s:.4f} s{note}')
ratio = clear / enc
print(f'encrypted / clear rate = {ratio:.2f} (target >= 0.70)')
PY
