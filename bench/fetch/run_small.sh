#!/usr/bin/env bash
# run_small.sh - the cost of one small query through the library's exported
# functions beside FreeTDS db-lib: a 10,000-row result and a one-row batch,
# each query run many times on one connection.
#
# usage: bench/fetch/run_small.sh BUILD_DIR
# env:   ROUNDS (default 5),
#        QUERIES_10K (default 100), QUERIES_1 (default 3000), PACKET (default 4096), PIN (default 1)
#
# Two tls_blast_server.py (in clear) run on loopback ports, one with
# 10,000 rows, one with a single row. A round runs, for each result, db-lib
# (BUILD_DIR/bench/fetch/dblib_repeat: every column bound) and the exports
# (BUILD_DIR/bench/fetch/fetch_dbx_bench repeat=N, every value read through
# the typed getters) with FetchAll False and with its default True, in an
# order that alternates between rounds. Each client connects once, runs one
# untimed query, then QUERIES timed ones, and prints the median wall time and
# the median CPU time of its process over one query (connect and login
# outside). The table gives per client and result the median over ROUNDS of
# those medians, and the speed of each exports path relative to db-lib
# (db-lib's time / ours: above 1 is faster) by wall and by CPU time. On a
# loaded machine the CPU ratio is the one to read: the wall time also counts
# the time other processes held the core.
#
# The servers and the clients run on CPUs of their own (bench_place in
# bench_servers.sh; PIN=0 leaves placement to the scheduler).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_small.sh BUILD_DIR}" && pwd)
ours="$build/bench/fetch/fetch_dbx_bench"
peer="$build/bench/fetch/dblib_repeat"
for c in "$ours" "$peer"; do
  [ -x "$c" ] || { echo "$c is missing: configure with -DJVO_BENCH=ON (and freetds-dev installed), build fetch_dbx_bench dblib_repeat" >&2; exit 2; }
done
. "$here/bench_servers.sh"
ROUNDS=${ROUNDS:-5}
PACKET=${PACKET:-4096}
SQL='select * from blast'
bench_place
bench_setup smallbench
bench_blast s10k --rows 10000 --max-seconds 3600
bench_blast s1 --rows 1 --max-seconds 3600
port10k=$(bench_ready s10k)
port1=$(bench_ready s1)

results="$work/results.tsv"
: > "$results"
run() {  # run RESULT CLIENT PORT QUERIES
  local out
  case "$2" in
    dblib) out=$("${client_on[@]}" "$peer" "$3" "$SQL" "$PACKET" "$4") ;;
    forward) out=$("${client_on[@]}" "$ours" "$3" "$SQL" "$PACKET" "repeat=$4" 2> /dev/null) ;;
    fetchall) out=$("${client_on[@]}" "$ours" "$3" "$SQL" "$PACKET" fetchall "repeat=$4" 2> /dev/null) ;;
  esac
  # queries N rows R median S min S cpu C
  set -- "$1" "$2" $out
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$8" "${12}" >> "$results"
}

echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="dblib forward fetchall"; else order="fetchall forward dblib"; fi
  for client in $order; do
    run 10k "$client" "$port10k" "${QUERIES_10K:-100}"
    run 1 "$client" "$port1" "${QUERIES_1:-3000}"
  done
done
echo "load: $(uptime)"
python3 - "$results" "$ROUNDS" <<'PY'
import statistics, sys
wall, cpu = {}, {}
for line in open(sys.argv[1]):
    result, client, seconds, cpu_seconds = line.split('\t')
    wall.setdefault((result, client), []).append(float(seconds))
    cpu.setdefault((result, client), []).append(float(cpu_seconds))
names = {'dblib': 'db-lib (bound)', 'forward': 'exports FetchAll=False', 'fetchall': 'exports FetchAll=True'}
print(f'median of {sys.argv[2]} rounds of the median time of one query')
print(f'{"result":12} {"client":24} {"wall":>12} {"vs db-lib":>10} {"CPU":>12} {"vs db-lib":>10}')
for result, label in (('10k', '10,000 rows'), ('1', 'one row')):
    base_wall = statistics.median(wall[(result, 'dblib')])
    base_cpu = statistics.median(cpu[(result, 'dblib')])
    for client in ('dblib', 'forward', 'fetchall'):
        w = statistics.median(wall[(result, client)])
        c = statistics.median(cpu[(result, client)])
        rw = '' if client == 'dblib' else f'{base_wall / w:.2f}x'
        rc = '' if client == 'dblib' else f'{base_cpu / c:.2f}x'
        print(f'{label:12} {names[client]:24} {w * 1e6:9.1f} us {rw:>10} {c * 1e6:9.1f} us {rc:>10}')
PY
