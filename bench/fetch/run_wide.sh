#!/usr/bin/env bash
# run_wide.sh - a result of wide rows (long varchar(max) values) read
# forward-only through the record set and through the library's exported
# functions, beside FreeTDS db-lib, in one run.
#
# usage: bench/fetch/run_wide.sh BUILD_DIR
# env:   PEERBENCH (default: ../shared/peerbench beside the repository), ROUNDS (default 5),
#        WIDE_ROWS (default 1000), WIDE_COLS (default 10), WIDE_BYTES (default 100000), PACKET (default 4096)
#
# bench/fetch/tls_blast_server.py (in clear) answers `select * from wide`:
# WIDE_ROWS rows of WIDE_COLS varchar(max) values of WIDE_BYTES bytes each,
# sent as PLP chunks. The peer benchmark's db-lib client (dblib_fetch, built
# in a scratch copy: build-essential, freetds-dev) reads every row with
# dbnextrow, which holds each row's values in its own buffers;
# BUILD_DIR/bench/fetch/fetch_bench (the record set, forward-only) and
# fetch_dbx_bench (the exports, FetchAll False, every value read whole with
# DBXRow_GetBytes) read every byte of every value. After one untimed query
# (the server builds the result on the first one), a round runs the three
# clients in an order that rotates between rounds, each as a process of its
# own under /usr/bin/time. Printed per client: the medians over ROUNDS of the
# time from sending the query to the last row (the client's own figure), the
# value bytes per second, the process's CPU time and its peak resident set;
# then db-lib's time over each of ours (above 1: ours is faster) and each
# peak over one row's value bytes.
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
bench_peerbench
ROUNDS=${ROUNDS:-5}
WIDE_ROWS=${WIDE_ROWS:-1000}
WIDE_COLS=${WIDE_COLS:-10}
WIDE_BYTES=${WIDE_BYTES:-100000}
PACKET=${PACKET:-4096}
SQL='select * from wide'
bench_setup widebench

cp -r "$src"/. "$work/peer"
chmod -R u+w "$work/peer"
make -s -C "$work/peer" dblib_fetch > "$work/make.log" 2>&1 || { cat "$work/make.log" >&2; exit 1; }
dblib="$work/peer/dblib_fetch"

bench_start server python3 "$here/tls_blast_server.py" --rows 1000 --encrypt off --wide-rows "$WIDE_ROWS" \
  --wide-cols "$WIDE_COLS" --wide-bytes "$WIDE_BYTES" --max-seconds 3600
port=$(bench_ready server)
"$record_set" "$port" "$SQL" "$PACKET" > /dev/null 2>&1 || true  # the server builds the result

results="$work/results.tsv"
: > "$results"
run() {  # run NAME PROGRAM: one process; its "rows N seconds S" and /usr/bin/time's figures
  local out
  out=$(/usr/bin/time -o "$work/time" -f '%U %S %M' "$2" "$port" "$SQL" "$PACKET" 2> "$work/client.err") ||
    { echo "$1 failed:" >&2; cat "$work/client.err" >&2; exit 1; }
  set -- "$1" $out
  [ "$3" = "$WIDE_ROWS" ] || { echo "$1 read $3 rows, not $WIDE_ROWS" >&2; exit 1; }
  printf '%s\t%s\t%s\n' "$1" "$5" "$(tail -1 "$work/time")" >> "$results"
}

names=(record-set exports db-lib)
programs=("$record_set" "$exports" "$dblib")
echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  for k in 0 1 2; do
    i=$(((k + round - 1) % 3))
    run "${names[$i]}" "${programs[$i]}"
  done
done
echo "load: $(uptime)"
python3 - "$results" "$ROUNDS" "$WIDE_ROWS" "$WIDE_COLS" "$WIDE_BYTES" <<'PY'
import statistics, sys
results, rounds = sys.argv[1], sys.argv[2]
rows, cols, size = (int(a) for a in sys.argv[3:6])
secs, cpu, rss = {}, {}, {}
for line in open(results):
    name, s, fields = line.rstrip('\n').split('\t')
    u, sy, kb = fields.split()
    secs.setdefault(name, []).append(float(s))
    cpu.setdefault(name, []).append(float(u) + float(sy))
    rss.setdefault(name, []).append(int(kb) * 1024)
med = lambda d, n: statistics.median(d[n])
total = rows * cols * size
row = cols * size
print(f'{rows:,} rows of {cols} varchar(max) values of {size:,} bytes ({total / 1e6:,.0f} MB); median of {rounds} rounds')
print(f'{"client":11} {"seconds":>8} {"MB/s":>8} {"CPU s":>7} {"peak RSS":>10}')
for n in ('record-set', 'exports', 'db-lib'):
    print(f'{n:11} {med(secs, n):8.3f} {total / med(secs, n) / 1e6:8.0f} {med(cpu, n):7.3f} {med(rss, n) / 1e6:7.1f} MB')
for n in ('record-set', 'exports'):
    print(f'{n}: db-lib time / its time {med(secs, "db-lib") / med(secs, n):.2f}, '
          f'db-lib CPU / its CPU {med(cpu, "db-lib") / med(cpu, n):.2f}, '
          f'peak RSS {med(rss, n) / row:.1f} rows of values (db-lib {med(rss, "db-lib") / row:.1f})')
PY
