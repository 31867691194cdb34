#!/usr/bin/env bash
# run_wide.sh - a result of wide rows (long varchar(max) values) read
# forward-only through the record set and through the library's exported
# functions, beside FreeTDS db-lib, in one run.
#
# usage: bench/fetch/run_wide.sh BUILD_DIR
# env:   ROUNDS (default 5),
#        WIDE_ROWS (default 1000), WIDE_COLS (default 10), WIDE_BYTES (default 100000), PACKET (default 4096)
#
# bench/fetch/tls_blast_server.py (in clear) answers `select * from wide`:
# WIDE_ROWS rows of WIDE_COLS varchar(max) values of WIDE_BYTES bytes each,
# sent as PLP chunks. The db-lib client (BUILD_DIR/bench/fetch/dblib_fetch,
# built with the benchmarks: freetds-dev) reads every row with
# dbnextrow, which holds each row's values in its own buffers;
# BUILD_DIR/bench/fetch/fetch_bench (the record set, forward-only) and
# fetch_dbx_bench (the exports, FetchAll False, every value read whole with
# DBXRow_GetBytes) read every byte of every value.
#
# Which text conversion is measured: the driver hands VARCHAR(MAX) values
# over as the server sent them, in the column's code page (CP1252 here), and
# has no option to convert them. db-lib converts every text value to its
# client charset, so it runs twice, each from a freetds.conf of its own:
#   db-lib        "client charset = CP1252", the column's code page: nothing
#                 converted, like the driver (the comparison that counts)
#   db-lib-utf8   "client charset = UTF-8", what a db-lib program that wants
#                 UTF-8 gets (its conversion costs about half of its time)
# After one untimed query (the server builds the result on the first one),
# a round runs the four clients in an order that rotates between rounds,
# each as a process of its own under /usr/bin/time. Printed per client: the
# medians over ROUNDS of the time from sending the query to the last row
# (the client's own figure), the value bytes per second, the process's CPU
# time and its peak resident set; then each db-lib's time and CPU over each
# of ours (above 1: ours is faster; the ratios are of the medians as
# printed) and each peak over one row's value bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_wide.sh BUILD_DIR}" && pwd)
record_set="$build/bench/fetch/fetch_bench"
exports="$build/bench/fetch/fetch_dbx_bench"
for c in "$record_set" "$exports"; do
  [ -x "$c" ] || { echo "$c is missing: configure with -DJVO_BENCH=ON and build fetch_bench fetch_dbx_bench" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
. "$here/bench_servers.sh"
ROUNDS=${ROUNDS:-5}
WIDE_ROWS=${WIDE_ROWS:-1000}
WIDE_COLS=${WIDE_COLS:-10}
WIDE_BYTES=${WIDE_BYTES:-100000}
PACKET=${PACKET:-4096}
SQL='select * from wide'
bench_setup widebench

bench_dblib
printf '[global]\n\tclient charset = CP1252\n' > "$work/same.conf"
printf '[global]\n\tclient charset = UTF-8\n' > "$work/utf8.conf"

bench_start server python3 "$here/tls_blast_server.py" --rows 1000 --encrypt off --wide-rows "$WIDE_ROWS" \
  --wide-cols "$WIDE_COLS" --wide-bytes "$WIDE_BYTES" --max-seconds 3600
port=$(bench_ready server)
"$record_set" "$port" "$SQL" "$PACKET" > /dev/null 2>&1 || true  # the server builds the result

results="$work/results.tsv"
: > "$results"
client() {  # client INDEX: one run of that client
  case $1 in
    0) bench_run record-set "$WIDE_ROWS" "$record_set" "$port" "$SQL" "$PACKET" ;;
    1) bench_run exports "$WIDE_ROWS" "$exports" "$port" "$SQL" "$PACKET" ;;
    2) bench_run db-lib "$WIDE_ROWS" env FREETDSCONF="$work/same.conf" "$dblib" "$port" "$SQL" "$PACKET" ;;
    3) bench_run db-lib-utf8 "$WIDE_ROWS" env FREETDSCONF="$work/utf8.conf" "$dblib" "$port" "$SQL" "$PACKET" ;;
  esac
}
echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  for k in 0 1 2 3; do client $(((k + round - 1) % 4)); done
done
echo "load: $(uptime)"
python3 - "$here" "$results" "$ROUNDS" "$WIDE_ROWS" "$WIDE_COLS" "$WIDE_BYTES" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import bench_results
results, rounds = sys.argv[2], sys.argv[3]
rows, cols, size = (int(a) for a in sys.argv[4:7])
secs, cpu, rss = bench_results.read(results)
# The medians as printed (times to the millisecond, RSS to 0.1 MB); the
# ratios are of these figures.
med = lambda d, n: bench_results.median(d[n], 3)
mb = lambda n: bench_results.median(rss[n], -5) / 1e6
total = rows * cols * size
row = cols * size
print(f'{rows:,} rows of {cols} varchar(max) values of {size:,} bytes ({total / 1e6:,.0f} MB); median of {rounds} rounds')
print('db-lib: client charset CP1252 (nothing converted, as the driver); db-lib-utf8: converted to UTF-8')
print(f'{"client":11} {"seconds":>8} {"MB/s":>8} {"CPU s":>7} {"peak RSS":>10}')
for n in ('record-set', 'exports', 'db-lib', 'db-lib-utf8'):
    print(f'{n:11} {med(secs, n):8.3f} {total / med(secs, n) / 1e6:8.0f} {med(cpu, n):7.3f} {mb(n):7.1f} MB')
for n in ('record-set', 'exports'):
    for peer, what in (('db-lib', 'nothing converted on either side'), ('db-lib-utf8', 'db-lib converting to UTF-8')):
        print(f'{n}: {peer} time / its time {med(secs, peer) / med(secs, n):.2f}, '
              f'{peer} CPU / its CPU {med(cpu, peer) / med(cpu, n):.2f} ({what})')
    print(f'{n}: peak RSS {mb(n) * 1e6 / row:.1f} rows of values (db-lib {mb("db-lib") * 1e6 / row:.1f})')
PY
