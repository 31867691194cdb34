#!/usr/bin/env bash
# run_fetchall.sh - time and memory of a whole result read into memory
# through the library's exported functions ("FetchAll" True, the option's
# default) beside the forward-only read of the same result (FetchAll False).
#
# usage: bench/fetch/run_fetchall.sh BUILD_DIR
# env:   ROUNDS (default 5),
#        ROWS (default 1000000), PACKET (default 4096)
#
# One tls_blast_server.py (in clear) streams ROWS rows on loopback; it
# prints the size of the rows' token stream ("wire bytes"). A round runs
# BUILD_DIR/bench/fetch/fetch_dbx_bench once with "fetchall" and once
# without, in an order that alternates between rounds, each as a process of
# its own under /usr/bin/time (its peak resident set, connect and login
# included). Printed per path: the median over ROUNDS of the time from
# sending the query to the last row read and of the peak resident set; then
# the FetchAll=True time over the FetchAll=False time, the peak resident set
# of FetchAll=True over the wire bytes, and the memory the held rows add
# (the two paths' peak difference) over the wire bytes.
# The server and the clients run on CPUs of their own (bench_place in
# bench_servers.sh; PIN=0 leaves placement to the scheduler).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_fetchall.sh BUILD_DIR}" && pwd)
ours="$build/bench/fetch/fetch_dbx_bench"
[ -x "$ours" ] || { echo "$ours is missing: configure with -DJVO_BENCH=ON, build fetch_dbx_bench" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
. "$here/bench_servers.sh"
ROUNDS=${ROUNDS:-5}
ROWS=${ROWS:-1000000}
PACKET=${PACKET:-4096}
bench_place
bench_setup fetchallbench
bench_blast server --rows "$ROWS" --max-seconds 3600
port=$(bench_ready server)
wire=$(bench_ready server stream_bytes)

results="$work/results.tsv"
: > "$results"
run() {  # run MODE
  local arg=() out
  [ "$1" = fetchall ] && arg=(fetchall)
  out=$(/usr/bin/time -o "$work/time" -f '%M' "${client_on[@]}" "$ours" "$port" 'select * from blast' "$PACKET" "${arg[@]}" 2> /dev/null)
  # rows N seconds S
  set -- "$1" $out
  printf '%s\t%s\t%s\t%s\n' "$1" "$3" "$5" "$(tail -1 "$work/time")" >> "$results"
}

echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="fetchall forward"; else order="forward fetchall"; fi
  for mode in $order; do run "$mode"; done
done
echo "load: $(uptime)"
python3 - "$results" "$ROUNDS" "$wire" <<'PY'
import statistics, sys
seconds, rss, rows = {}, {}, {}
for line in open(sys.argv[1]):
    mode, n, s, kb = line.split('\t')
    seconds.setdefault(mode, []).append(float(s))
    rss.setdefault(mode, []).append(int(kb) * 1024)
    rows[mode] = int(n)
wire = int(sys.argv[3])
names = {'forward': 'exports FetchAll=False', 'fetchall': 'exports FetchAll=True'}
print(f'{rows["fetchall"]:,} rows, {wire / 1e6:.1f} MB of rows on the wire; median of {sys.argv[2]} rounds')
print(f'{"path":24} {"seconds":>9} {"rows/s":>12} {"peak RSS":>10}')
for mode in ('forward', 'fetchall'):
    s = statistics.median(seconds[mode])
    m = statistics.median(rss[mode])
    print(f'{names[mode]:24} {s:9.3f} {rows[mode] / s:12,.0f} {m / 1e6:7.1f} MB')
t_all, t_fwd = statistics.median(seconds['fetchall']), statistics.median(seconds['forward'])
m_all, m_fwd = statistics.median(rss['fetchall']), statistics.median(rss['forward'])
print(f'FetchAll=True time / FetchAll=False time: {t_all / t_fwd:.2f}')
print(f'FetchAll=True peak RSS / wire bytes:      {m_all / wire:.2f}')
print(f'held rows (peak difference) / wire bytes: {(m_all - m_fwd) / wire:.2f}')
PY
