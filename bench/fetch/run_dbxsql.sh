#!/usr/bin/env bash
# run_dbxsql.sh - dbxsql beside FreeTDS's tsql, each printing the same big
# result to a file as a user runs them: the whole process (start, connect,
# login, the query, every row written), in the output forms a user reads.
#
# usage: bench/fetch/run_dbxsql.sh BUILD_DIR
# env:   ROUNDS (default 5),
#        ROWS (default 1000000; memory is also measured at ROWS / 10)
#
# Two tls_blast_server.py (in clear) stream ROWS and ROWS / 10 rows on
# loopback. A round runs, in an order that rotates between rounds:
# BUILD_DIR/dbxsql (aligned text, its default), BUILD_DIR/dbxsql --tsv
# (tab-separated, as tsql prints) and tsql (a "go" batch on standard input),
# each as a process of its own under /usr/bin/time: wall time, CPU time
# (user + system) and peak resident set. dbxsql loads BUILD_DIR's
# libdbexpjvo40.so. Every client writes its standard output to the same
# kind of sink, a file in the scratch folder (removed after each run), and
# its rows are counted there the same way (bench_printed): a client that
# printed another count than the server sent stops the run. The
# instructions of the same clients are counted by run_callgrind.sh
# (CLIENTS="dbxsql dbxsql-tsv tsql"), the figure that does not move with the
# load. Printed per client: the medians over ROUNDS of the wall
# and CPU time and rows/s at ROWS, and the peak memory at ROWS and at ROWS / 10;
# then each dbxsql form's rows/s over tsql's by wall time and by CPU time
# (above 1: dbxsql is faster), and each one's peak memory at ROWS over its
# peak at ROWS / 10 (1.0: memory independent of the row count).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_dbxsql.sh BUILD_DIR}" && pwd)
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
. "$here/bench_servers.sh"
ROUNDS=${ROUNDS:-5}
ROWS=${ROWS:-1000000}
small_rows=$((ROWS / 10))
bench_setup dbxsqlbench
for c in dbxsql tsql; do bench_printer "$c" 0 ''; done  # both clients are there
bench_blast large --rows "$ROWS" --max-seconds 3600
bench_blast small --rows "$small_rows" --max-seconds 3600
large_port=$(bench_ready large)
small_port=$(bench_ready small)

results="$work/results.tsv"
: > "$results"
run() {  # run CLIENT PORT SIZE: one process under /usr/bin/time, its output to a file
  local client=$1 port=$2 size=$3 rows
  bench_printer "$client" "$port" 'select * from blast'
  /usr/bin/time -o "$work/time" -f '%e %U %S %M' "${printer[@]}" < "$printer_in" > "$work/out" 2> "$work/client.err" ||
    { echo "$client failed:" >&2; tail -5 "$work/out" "$work/client.err" >&2; exit 1; }
  rows=$(bench_printed "$work/out")
  [ "$rows" = "$([ "$size" = large ] && echo "$ROWS" || echo "$small_rows")" ] ||
    { echo "$client printed $rows rows" >&2; tail -5 "$work/out" "$work/client.err" >&2; exit 1; }
  rm -f "$work/out"
  printf '%s\t%s\t%s\n' "$client" "$size" "$(tail -1 "$work/time")" >> "$results"
}

clients=(dbxsql dbxsql-tsv tsql)
echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  shift_by=$(((round - 1) % ${#clients[@]}))
  order=("${clients[@]:shift_by}" "${clients[@]:0:shift_by}")
  for c in "${order[@]}"; do run "$c" "$large_port" large; done
  for c in "${order[@]}"; do run "$c" "$small_port" small; done
done
echo "load: $(uptime)"
python3 - "$results" "$ROUNDS" "$ROWS" "$small_rows" <<'PY'
import statistics, sys
results, rounds, rows, small_rows = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
wall, cpu, rss = {}, {}, {}
for line in open(results):
    client, size, fields = line.rstrip('\n').split('\t')
    e, u, s, kb = fields.split()
    key = (client, size)
    wall.setdefault(key, []).append(float(e))
    cpu.setdefault(key, []).append(float(u) + float(s))
    rss.setdefault(key, []).append(int(kb) * 1024)
med = lambda d, c, s='large': statistics.median(d[(c, s)])
print(f'{rows:,} rows of the benchmark server (10 columns), written to a file; median of {rounds} rounds')
print(f'{"client":12} {"wall s":>8} {"rows/s":>11} {"CPU s":>7} {"peak RSS":>10} {"at " + format(small_rows, ","):>12}')
for c in ('dbxsql', 'dbxsql-tsv', 'tsql'):
    print(f'{c:12} {med(wall, c):8.3f} {rows / med(wall, c):11,.0f} {med(cpu, c):7.3f} '
          f'{med(rss, c) / 1e6:7.1f} MB {med(rss, c, "small") / 1e6:9.1f} MB')
for c in ('dbxsql', 'dbxsql-tsv'):
    print(f'{c} rows/s / tsql rows/s: wall {med(wall, "tsql") / med(wall, c):.2f}, '
          f'CPU {med(cpu, "tsql") / med(cpu, c):.2f}')
for c in ('dbxsql', 'dbxsql-tsv', 'tsql'):
    print(f'{c} peak RSS at {rows:,} / at {small_rows:,} rows: {med(rss, c) / med(rss, c, "small"):.2f}')
PY
