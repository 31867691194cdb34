#!/usr/bin/env bash
# run_request_cost.sh - the instructions one small request costs on an open
# connection, and what a process costs besides (loading the library,
# connect, login, one query and the close), counted by callgrind over the
# whole process (every thread) at two numbers of queries: the figures of a
# host that runs many small statements, beside FreeTDS db-lib's, that do
# not move with the machine's load.
#
# usage: bench/fetch/run_request_cost.sh BUILD_DIR
# env:   QUERIES (default "200 400": each client runs once at each count; the
#        difference of the two counts over the difference of the queries is
#        the cost of one request, the rest the fixed cost of a process),
#        SQL (default "select top 1 * from blast": one row of the
#        benchmarks' ten columns), PACKET (default 4096), CLIENTS (default
#        "db-lib defaults FetchAll=False"), ROUNDS (default 7: rounds of
#        the CPU comparison below; 0 leaves it out), CPU_QUERIES (default
#        3000), PIN (default 1)
#
# One tls_blast_server.py in clear answers. Each client connects once, runs
# one query untimed, then QUERIES queries on the same connection, each read
# to its end and its reader closed:
#   db-lib          BUILD_DIR/bench/fetch/dblib_repeat (every column bound)
#   defaults        fetch_dbx_bench defaults repeat=N: the simplest host (only
#                   the server, database, user and password given)
#   FetchAll=False  fetch_dbx_bench repeat=N as the fetch scripts tune it
# and twice more for the connect: connect, login and the connection's
# set-up (DBXConnection_Connect; db-lib's tdsdbopen, which dbopen is) and
# the connection's close (DBXBase_Close of the connection; dbclose), apart
# from loading the library and the queries, counted on every thread: the
# exports resolve the name and open the socket on a connector thread of
# their own, which callgrind's --toggle-collect would not see (it counts
# the thread that enters the function only). So callgrind dumps at the
# call's entry and at its return (--dump-before, --dump-after; one run for
# the connect, one for the close: callgrind heeds the first --dump-before
# only), each dump holding what every thread of the process ran since
# the last (all threads in one count, --separate-threads=no): the dump at
# the return is the call, with the connector thread's whole life (the
# connect joins it before it returns). The host closes its last command,
# its connection and its driver in that order: the connection's close is
# the second-to-last DBXBase_Close; db-lib's dbclose is called once.
# Printed: each run's instruction count, each client's instructions a
# request, fixed instructions and connect (the connect and the close), and
# these over db-lib's; then each client's connect and close apart.
# Then the same clients by CPU time, outside valgrind, alternated in one run
# as run_small.sh alternates them: ROUNDS rounds, each running every client
# once (CPU_QUERIES queries after the untimed one; the order reversed every
# other round), the server and the clients on CPUs of their own
# (bench_place; PIN=0 leaves placement to the scheduler). Printed: per
# client the median over the rounds of the median CPU time of the process
# over one request, and db-lib's over it (above 1: cheaper than db-lib).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_request_cost.sh BUILD_DIR}" && pwd)
exports="$build/bench/fetch/fetch_dbx_bench"
peer="$build/bench/fetch/dblib_repeat"
CLIENTS=${CLIENTS:-"db-lib defaults FetchAll=False"}
for c in "$exports" $([[ " $CLIENTS " == *" db-lib "* ]] && echo "$peer"); do
  [ -x "$c" ] || { echo "$c is missing: configure with -DJVO_BENCH=ON (and freetds-dev installed), build fetch_dbx_bench dblib_repeat" >&2; exit 2; }
done
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
. "$here/bench_servers.sh"
QUERIES=${QUERIES:-"200 400"}
SQL=${SQL:-"select top 1 * from blast"}
PACKET=${PACKET:-4096}
read -r q1 q2 <<< "$QUERIES"
[ -n "${q2:-}" ] && [ "$q2" -gt "$q1" ] || { echo "QUERIES needs two counts, the second larger" >&2; exit 2; }
ROUNDS=${ROUNDS:-7}
CPU_QUERIES=${CPU_QUERIES:-3000}
bench_place
bench_setup requestcost
bench_blast server --max-seconds 3600
port=$(bench_ready server)

# run CLIENT QUERIES [CALLGRIND-OPTION...]: one run of the client under
# callgrind, its dumps in $work/callgrind.out and $work/callgrind.out.N.
run() {
  local name=$1 queries=$2 cmd
  shift 2
  case $name in
    db-lib) cmd=("$peer" "$port" "$SQL" "$PACKET" "$queries") ;;
    defaults) cmd=("$exports" "$port" "$SQL" "$PACKET" defaults "repeat=$queries") ;;
    FetchAll=False) cmd=("$exports" "$port" "$SQL" "$PACKET" "repeat=$queries") ;;
    *) echo "unknown client $name" >&2; exit 2 ;;
  esac
  rm -f "$work"/callgrind.out*
  valgrind --tool=callgrind "$@" --callgrind-out-file="$work/callgrind.out" --log-file="$work/valgrind.log" \
    "${cmd[@]}" > "$work/out" 2> "$work/client.err" ||
    { echo "$name failed:" >&2; cat "$work/client.err" "$work/valgrind.log" >&2; exit 1; }
  set -- $(cat "$work/out")
  [ "${2:-}" = "$queries" ] || { echo "$name ran ${2:-no} queries, not $queries" >&2; exit 1; }
}

# instructions FILE: the instructions a callgrind dump counted.
instructions() { sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -1; }

# calls FUNCTION: the instructions of each call of FUNCTION in the last
# run, on every thread, in order (the dumps at its returns).
calls() {
  local i=1
  while [ -f "$work/callgrind.out.$i" ]; do
    grep -q "^desc: Trigger: --dump-after=$1\$" "$work/callgrind.out.$i" && instructions "$work/callgrind.out.$i"
    i=$((i + 1))
  done
}

# count CLIENT QUERIES [connect]: the instructions of one run of the
# client (with "connect": those of its connect and of its connection's
# close, on every thread, the two apart also in $work/connect.tsv).
count() {
  local name=$1 queries=$2 open=DBXConnection_Connect close=DBXBase_Close connect closed
  if [ "${3:-}" != connect ]; then
    run "$name" "$queries"
    instructions "$work/callgrind.out"
    return
  fi
  [ "$name" != db-lib ] || { open=tdsdbopen; close=dbclose; }
  run "$name" "$queries" "--dump-before=$open" "--dump-after=$open"
  connect=$(calls "$open" | tail -1)
  run "$name" "$queries" "--dump-before=$close" "--dump-after=$close"
  if [ "$name" = db-lib ]; then closed=$(calls "$close" | tail -1); else closed=$(calls "$close" | tail -2 | head -1); fi
  [ -n "$connect" ] && [ -n "$closed" ] || { echo "$name: no dump at the return of $open or $close" >&2; exit 1; }
  printf '%s\t%s\t%s\n' "$name" "$connect" "$closed" >> "$work/connect.tsv"
  echo $((connect + closed))
}

echo "load: $(uptime)"
results="$work/results.tsv"
: > "$results"
: > "$work/connect.tsv"
for name in $CLIENTS; do
  printf '%s\t%s\t%s\t%s\n' "$name" "$(count "$name" "$q1")" "$(count "$name" "$q2")" "$(count "$name" 1 connect)" \
    >> "$results"
done
echo "load: $(uptime)"
python3 - "$results" "$q1" "$q2" "$SQL" <<'PY'
import sys
results, q1, q2, sql = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows = [line.rstrip('\n').split('\t') for line in open(results)]
print(f'instructions (callgrind, whole process), {q1:,} and {q2:,} queries of {sql!r} on one connection')
print(f'{"client":16} {f"{q1:,} queries":>16} {f"{q2:,} queries":>16} {"a request":>10} {"fixed":>14} {"connect":>10}')
per, fixed, connect = {}, {}, {}
for name, a, b, c in rows:
    a, b, connect[name] = int(a), int(b), int(c)
    per[name] = (b - a) / (q2 - q1)
    fixed[name] = a - per[name] * q1
    print(f'{name:16} {a:16,} {b:16,} {per[name]:10,.0f} {fixed[name]:14,.0f} {connect[name]:10,}')
if 'db-lib' in per:
    for name in per:
        if name != 'db-lib':
            print(f'{name}: over db-lib\'s, a request {per[name] / per["db-lib"]:.2f}, '
                  f'the fixed cost of a process {fixed[name] / fixed["db-lib"]:.2f}, '
                  f'the connect {connect[name] / connect["db-lib"]:.2f}')
PY
python3 - "$work/connect.tsv" <<'PY'
import sys
for line in open(sys.argv[1]):
    name, connect, close = line.rstrip('\n').split('\t')
    print(f'{name}: the connect {int(connect):,}, the close {int(close):,} (every thread)')
PY

[ "$ROUNDS" -gt 0 ] || exit 0
# cpu CLIENT: the median CPU seconds of one request of one run of the client.
cpu() {
  local name=$1 cmd
  case $name in
    db-lib) cmd=("$peer" "$port" "$SQL" "$PACKET" "$CPU_QUERIES") ;;
    defaults) cmd=("$exports" "$port" "$SQL" "$PACKET" defaults "repeat=$CPU_QUERIES") ;;
    FetchAll=False) cmd=("$exports" "$port" "$SQL" "$PACKET" "repeat=$CPU_QUERIES") ;;
  esac
  # queries N rows R median S min S cpu C
  set -- $("${client_on[@]}" "${cmd[@]}" 2> /dev/null)
  [ "${2:-}" = "$CPU_QUERIES" ] || { echo "$name failed" >&2; exit 1; }
  echo "${10}"
}
cpu_results="$work/cpu.tsv"
: > "$cpu_results"
read -r -a order <<< "$CLIENTS"
echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  clients=("${order[@]}")
  if [ $((round % 2)) -eq 0 ]; then
    clients=()
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do clients+=("${order[i]}"); done
  fi
  for name in "${clients[@]}"; do
    seconds=$(cpu "$name")
    printf '%s\t%s\n' "$name" "$seconds" >> "$cpu_results"
  done
done
echo "load: $(uptime)"
python3 - "$cpu_results" "$ROUNDS" "$CPU_QUERIES" <<'PY'
import statistics, sys
cpu = {}
for line in open(sys.argv[1]):
    name, seconds = line.split('\t')
    cpu.setdefault(name, []).append(float(seconds))
print(f'CPU time of one request (median over {sys.argv[2]} alternated rounds of the median of {int(sys.argv[3]):,})')
for name, values in cpu.items():
    c = statistics.median(values)
    ratio = f'{statistics.median(cpu["db-lib"]) / c:.2f}x db-lib' if 'db-lib' in cpu and name != 'db-lib' else ''
    print(f'{name:16} {c * 1e6:8.1f} us {ratio}')
PY
