#!/usr/bin/env bash
# run_callgrind.sh - the instructions each fetch client runs a row, counted
# by callgrind over the whole process (every thread: the exports' receive
# thread too): the figure that does not move with the machine's load, clock
# or caches, beside the times of the other scripts.
#
# usage: bench/fetch/run_callgrind.sh BUILD_DIR
# env:   ROWS (default "20000 120000": each client runs once at each count;
#        the difference of the two counts over the difference of the rows
#        is the cost of a row, the rest the fixed cost of a process: loading
#        the library, connect, login and the query), PACKET (default 4096),
#        CLIENTS (default "db-lib FetchAll=False FetchAll=True defaults
#        defaults+largeint defaults+largeint+rowset")
#
# One tls_blast_server.py in clear serves "select top K * from blast" (the
# first K rows of the benchmarks' 10-column result). The clients:
#   db-lib             BUILD_DIR/bench/fetch/dblib_fetch -b (every column bound)
#   FetchAll=False     fetch_dbx_bench as the fetch scripts tune it: forward-only,
#                      1,000 rows a fetch, BCD decimals, BIGINT as an integer
#   FetchAll=True      the same with the whole result held (the option's default)
#   defaults           fetch_dbx_bench defaults: the simplest host, which gives
#                      only the server, database, user and password
#   defaults+largeint  the simplest host that also sets EnableLargeint=True
#                      (BIGINT as a 64-bit integer, not a BCD)
#   defaults+largeint+rowset  that host with 1,000 rows a fetch
#                      (SetRowSetSize) instead of the driver's 25: with
#                      both, the options of FetchAll=True
# and, not run unless CLIENTS names them, the command-line clients of
# run_dbxsql.sh, each printing the result to a file as there (bench_printer;
# its rows counted by bench_printed):
#   dbxsql             BUILD_DIR/dbxsql, aligned text (its default)
#   dbxsql-tsv         dbxsql --tsv
#   tsql               FreeTDS's tsql
# Printed: each run's instruction count, each client's instructions a row
# and fixed instructions, and the instructions a row over db-lib's (the
# command-line clients: over tsql's, a row and the whole run at the larger
# count).
# valgrind counts are the same from run to run to about one part in 10^7,
# whatever else the machine does; a run takes 40-60 times the client's
# own time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_callgrind.sh BUILD_DIR}" && pwd)
exports="$build/bench/fetch/fetch_dbx_bench"
[ -x "$exports" ] || { echo "$exports is missing: configure with -DJVO_BENCH=ON, build fetch_dbx_bench" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
. "$here/bench_servers.sh"
ROWS=${ROWS:-"20000 120000"}
PACKET=${PACKET:-4096}
CLIENTS=${CLIENTS:-"db-lib FetchAll=False FetchAll=True defaults defaults+largeint defaults+largeint+rowset"}
read -r rows1 rows2 <<< "$ROWS"
[ -n "${rows2:-}" ] && [ "$rows2" -gt "$rows1" ] || { echo "ROWS needs two counts, the second larger" >&2; exit 2; }
bench_setup callgrindbench
for name in $CLIENTS; do  # every client is there before the first count
  case $name in
    db-lib) bench_dblib ;;
    dbxsql | dbxsql-tsv | tsql) bench_printer "$name" 0 '' ;;
  esac
done

bench_blast server --rows "$rows2" --max-seconds 3600
port=$(bench_ready server)

# count CLIENT ROWS: the instructions of one run of the client.
count() {
  local name=$1 rows=$2 sql="select top $2 * from blast" cmd out in=/dev/null
  case $name in
    dbxsql | dbxsql-tsv | tsql) bench_printer "$name" "$port" "$sql"; cmd=("${printer[@]}"); in=$printer_in ;;
    db-lib) cmd=("$dblib" -b "$port" "$sql" "$PACKET") ;;
    FetchAll=False) cmd=("$exports" "$port" "$sql" "$PACKET") ;;
    FetchAll=True) cmd=("$exports" "$port" "$sql" "$PACKET" fetchall) ;;
    defaults) cmd=("$exports" "$port" "$sql" "$PACKET" defaults) ;;
    defaults+largeint) cmd=("$exports" "$port" "$sql" "$PACKET" defaults largeint) ;;
    defaults+largeint+rowset) cmd=("$exports" "$port" "$sql" "$PACKET" defaults largeint rowset=1000) ;;
    *) echo "unknown client $name" >&2; exit 2 ;;
  esac
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --log-file="$work/valgrind.log" \
    "${cmd[@]}" < "$in" > "$work/out" 2> "$work/client.err" ||
    { echo "$name failed:" >&2; cat "$work/client.err" "$work/valgrind.log" >&2; exit 1; }
  case $name in
    dbxsql | dbxsql-tsv | tsql) out="rows $(bench_printed "$work/out")" ;;
    *) out=$(cat "$work/out") ;;
  esac
  rm -f "$work/out"
  set -- $out
  [ "${2:-}" = "$rows" ] || { echo "$name read ${2:-no} rows, not $rows" >&2; exit 1; }
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/callgrind.out" | head -1
}

echo "load: $(uptime)"
results="$work/results.tsv"
: > "$results"
for name in $CLIENTS; do
  at1=$(count "$name" "$rows1")
  at2=$(count "$name" "$rows2")
  printf '%s\t%s\t%s\n' "$name" "$at1" "$at2" >> "$results"
done
echo "load: $(uptime)"
python3 - "$results" "$rows1" "$rows2" <<'PY'
import sys
results, r1, r2 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [line.rstrip('\n').split('\t') for line in open(results)]
print(f'instructions (callgrind, whole process), {r1:,} and {r2:,} rows of select top K * from blast')
print(f'{"client":24} {f"{r1:,} rows":>16} {f"{r2:,} rows":>16} {"a row":>8} {"fixed":>14}')
per = {}
for name, a, b in rows:
    a, b = int(a), int(b)
    per[name] = (b - a) / (r2 - r1)
    print(f'{name:24} {a:16,} {b:16,} {per[name]:8,.0f} {a - per[name] * r1:14,.0f}')
printers = ('dbxsql', 'dbxsql-tsv', 'tsql')
if 'db-lib' in per:
    for name in per:
        if name != 'db-lib' and name not in printers:
            print(f'{name}: instructions a row over db-lib\'s {per[name] / per["db-lib"]:.2f}')
if 'tsql' in per:
    whole = {name: int(b) for name, a, b in rows}
    for name in ('dbxsql', 'dbxsql-tsv'):
        if name in per:
            print(f'{name}: tsql\'s instructions over its own, a row {per["tsql"] / per[name]:.2f}, '
                  f'the whole run at {r2:,} rows {whole["tsql"] / whole[name]:.2f} (above 1: it runs fewer)')
PY
