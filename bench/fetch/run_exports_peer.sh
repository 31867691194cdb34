#!/usr/bin/env bash
# run_exports_peer.sh - the library's exported functions beside FreeTDS
# db-lib (every column bound), 1M rows of the benchmark server, in clear or
# over TLS: FetchAll False (forward-only) and FetchAll True (the option's
# default: the whole result read into memory before the first row).
#
# usage: bench/fetch/run_exports_peer.sh BUILD_DIR
# env:   ROUNDS (default 7),
#        ROWS (default 1000000), PACKET (default 4096), ENCRYPT (1: over TLS; default 0),
#        BASE (another build directory: its FetchAll=True runs as a fourth
#        client, "base FetchAll=True", for a side-by-side of two builds),
#        REPEAT (N: the later queries of one process instead of the first:
#        each client connects once, runs one untimed query, then N timed
#        ones on the same connection: db-lib as bench/fetch/dblib_repeat,
#        ours as fetch_dbx_bench repeat=N; the figures are then the median
#        wall and CPU time of one query of the process),
#        DEFAULTS (1: the simplest host instead of the two FetchAll clients:
#        fetch_dbx_bench "defaults", which gives the driver only the server,
#        database, user and password - FetchAll True, the default row set
#        size, packet size and number kinds - beside db-lib)
#
# bench/fetch/tls_blast_server.py sends the rows (10 columns of every common
# kind); with ENCRYPT=1 every client asks for
# encryption and the whole session travels in TLS records (the server's
# cipher suite is printed). BUILD_DIR/bench/fetch/dblib_fetch -b (built with
# the benchmarks: freetds-dev) asks for it through a
# freetds.conf of its own ("encryption = require"); fetch_dbx_bench through
# "Encrypt=True" with the server's certificate trusted. A round runs the
# three clients in an order that rotates between rounds, each as a process
# of its own under /usr/bin/time. Printed per client: the medians over ROUNDS
# of the time from sending the query to the last row (the client's own
# timer) and of the process's CPU time (user + system, every thread; connect
# and login included), and its peak resident set; then db-lib's median over
# each of ours, as printed (above 1: ours is faster). The server and the
# clients run on CPUs of their own (bench_place in bench_servers.sh; PIN=0
# leaves placement to the scheduler).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_exports_peer.sh BUILD_DIR}" && pwd)
exports="$build/bench/fetch/fetch_dbx_bench"
[ -x "$exports" ] || { echo "$exports is missing: configure with -DJVO_BENCH=ON, build fetch_dbx_bench" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
. "$here/bench_servers.sh"
ROUNDS=${ROUNDS:-7}
ROWS=${ROWS:-1000000}
PACKET=${PACKET:-4096}
ENCRYPT=${ENCRYPT:-0}
SQL='select * from blast'
bench_place
bench_setup exportspeer

bench_dblib
dblib=("$dblib" -b)
REPEAT=${REPEAT:-0}
repeat=()
if [ "$REPEAT" -gt 0 ]; then
  dblib=("$build/bench/fetch/dblib_repeat")
  [ -x "${dblib[0]}" ] || { echo "${dblib[0]} is missing: build dblib_repeat (freetds-dev)" >&2; exit 2; }
  repeat=("repeat=$REPEAT")
fi
ours=()
if [ "$ENCRYPT" = 1 ]; then
  printf '[global]\n\tencryption = require\n' > "$work/freetds.conf"
  dblib=(env FREETDSCONF="$work/freetds.conf" "${dblib[@]}")
  ours=(encrypt)
fi

bench_start server "${server_on[@]}" python3 "$here/tls_blast_server.py" --rows "$ROWS" -v --max-seconds 3600
port=$(bench_ready server)

results="$work/results.tsv"
: > "$results"
# run NAME COMMAND...: bench_run, or with REPEAT its form for a client that
# prints "queries N rows R median S min S cpu C" (one query's median wall
# and CPU time stand for the run's seconds and CPU).
run() {
  local name=$1 out on=()
  shift
  if [ "$REPEAT" -le 0 ]; then
    bench_run "$name" "$ROWS" "$@"
    return
  fi
  [ -z "${client_on+x}" ] || on=("${client_on[@]}")
  out=$(/usr/bin/time -o "$work/time" -f '%M' "${on[@]}" "$@" 2> "$work/client.err") ||
    { echo "$name failed:" >&2; cat "$work/client.err" >&2; exit 1; }
  set -- $out
  [ "${1:-}" = queries ] && [ "${4:-}" = "$ROWS" ] || { echo "$name: unexpected output: $out" >&2; exit 1; }
  printf '%s\t%s\t%s 0 %s\n' "$name" "$6" "${10}" "$(tail -1 "$work/time")" >> "$results"
}
client() {  # client INDEX: the command of the client
  case $1 in
    0) if [ "$REPEAT" -gt 0 ]; then run db-lib "${dblib[@]}" "$port" "$SQL" "$PACKET" "$REPEAT"
       else run db-lib "${dblib[@]}" "$port" "$SQL" "$PACKET"; fi ;;
    1) run FetchAll=False "$exports" "$port" "$SQL" "$PACKET" "${ours[@]}" "${repeat[@]}" ;;
    2) run FetchAll=True "$exports" "$port" "$SQL" "$PACKET" fetchall "${ours[@]}" "${repeat[@]}" ;;
    3) run "base FetchAll=True" "$base" "$port" "$SQL" "$PACKET" fetchall "${ours[@]}" "${repeat[@]}" ;;
    4) run defaults "$exports" "$port" "$SQL" "$PACKET" defaults "${ours[@]}" "${repeat[@]}" ;;
  esac
}
clients=3
if [ "${DEFAULTS:-0}" = 1 ]; then
  client() {  # db-lib and the simplest host only
    case $1 in
      0) if [ "$REPEAT" -gt 0 ]; then run db-lib "${dblib[@]}" "$port" "$SQL" "$PACKET" "$REPEAT"
         else run db-lib "${dblib[@]}" "$port" "$SQL" "$PACKET"; fi ;;
      1) run defaults "$exports" "$port" "$SQL" "$PACKET" defaults "${ours[@]}" "${repeat[@]}" ;;
    esac
  }
  clients=2
fi
if [ -n "${BASE:-}" ]; then
  base="$(cd "$BASE" && pwd)/bench/fetch/fetch_dbx_bench"
  [ -x "$base" ] || { echo "$base is missing" >&2; exit 2; }
  clients=4
fi

for k in $(seq 0 $((clients - 1))); do client "$k"; done  # untimed: the server's first answer, the page cache
: > "$results"
echo "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  for k in $(seq 0 $((clients - 1))); do client $(((k + round - 1) % clients)); done
done
echo "load: $(uptime)"
if [ "$ENCRYPT" = 1 ]; then
  echo "TLS: $(grep -c 'TLS:' "$work/server.err") sessions encrypted; $(grep -m1 'TLS:' "$work/server.err" | sed 's/^tls_blast_server: TLS: //')"
fi
python3 - "$here" "$results" "$ROUNDS" "$ROWS" "$ENCRYPT" "$REPEAT" <<'PY'
import statistics, sys
sys.path.insert(0, sys.argv[1])
import bench_results
results, rounds, rows, encrypt = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == '1'
secs, cpu, rss = bench_results.read(results)
# The medians as printed (four decimals); the ratios are of these figures.
med = lambda d, n: bench_results.median(d[n], 4)
repeat = int(sys.argv[6])
print(f'{rows:,} rows, {"over TLS" if encrypt else "in clear"}; median of {rounds} rounds'
      + (f'; each a process\'s median over {repeat} later queries (CPU: of one query)' if repeat else
         '; the first query of a fresh process (CPU: the whole process)'))
print(f'{"client":18} {"seconds":>8} {"CPU s":>8} {"peak RSS":>10}')
names = [n for n in ('db-lib', 'FetchAll=False', 'FetchAll=True', 'base FetchAll=True', 'defaults') if n in secs]
for n in names:
    print(f'{n:18} {med(secs, n):8.4f} {med(cpu, n):8.4f} {statistics.median(rss[n]) / 1e6:7.1f} MB')
for n in names[1:]:
    print(f'exports {n}: db-lib time / its time {med(secs, "db-lib") / med(secs, n):.2f}, '
          f'db-lib CPU / its CPU {med(cpu, "db-lib") / med(cpu, n):.2f}')
if 'FetchAll=True' in secs and 'FetchAll=False' in secs:
    print(f'FetchAll=True time / FetchAll=False time {med(secs, "FetchAll=True") / med(secs, "FetchAll=False"):.2f}')
if 'base FetchAll=True' in secs:
    print(f'base FetchAll=True / FetchAll=True: time {med(secs, "base FetchAll=True") / med(secs, "FetchAll=True"):.2f}, '
          f'CPU {med(cpu, "base FetchAll=True") / med(cpu, "FetchAll=True"):.2f}')
PY
