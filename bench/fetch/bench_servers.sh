# bench_servers.sh - sourced by the fetch benchmark scripts: their scratch
# folder, the loopback servers they start, and the cleanup of both at exit.
#
#   bench_setup NAME          a scratch folder $work (/tmp/NAME.XXXXXX); it and
#                             every server started go when the script exits
#   bench_blast NAME ARGS...  starts tls_blast_server.py in clear (--encrypt
#                             off) with the extra arguments, as bench_start
#                             does ($server_on applies when set)
#   bench_start NAME CMD...   starts a server in the background, its output in
#                             $work/NAME.out and $work/NAME.err (call it in the
#                             script's own shell, not in $(...), so that its
#                             process id reaches the cleanup)
#   bench_testserver ARGS...  starts the loopback test server (python3 -m
#                             testserver --port 0 ARGS, from the source
#                             tree) as bench_start does, and sets $port
#                             once it listens; exits 1 when it does not
#                             start within a minute
#   bench_place               $server_on and $client_on: command prefixes that
#                             put the servers on the first CPU the script may
#                             use and the clients on the third and fourth
#                             (two: the exports' receive thread beside the
#                             caller's; the second is left empty, as
#                             neighbouring CPU numbers may share a core);
#                             empty with fewer than four CPUs or PIN=0. Left
#                             to the scheduler, a client process that lands
#                             beside the sending server runs its whole life
#                             40-60% slower (db-lib and the exports alike), and
#                             a median over a few rounds then follows that
#                             draw rather than the code
#   bench_ready NAME [FIELD]  waits for the server's "ready" line and prints
#                             its port (or the value of FIELD=, e.g.
#                             stream_bytes); exits 1 when it does not come
#   bench_dblib               $dblib: dblib_fetch of the bench build ($build;
#                             built with the benchmarks when freetds-dev is
#                             installed); exits 2 when it is missing
#   bench_printer NAME PORT SQL  $printer: the command line of the command-line
#                             client NAME as a user runs it, printing the
#                             result of SQL from the server on PORT to its
#                             standard output: dbxsql (aligned text, its
#                             default; $build/dbxsql, which loads $build's
#                             library), dbxsql-tsv (dbxsql --tsv) or tsql
#                             (FreeTDS; the batch and "go" on its standard
#                             input); $printer_in: the file the caller gives
#                             as its standard input; exits 2 when the client is
#                             missing. Both read the password from where they
#                             take it (DBXSQL_PASSWORD, which it exports; -P)
#   bench_printed FILE        the rows a command-line client wrote to FILE:
#                             its lines whose first field is a number (a row
#                             of the blast result starts with its id; the
#                             header, the separator, the count "(N rows
#                             affected)" and tsql's prompts and locale lines
#                             do not), the same count for every client
#   bench_run NAME ROWS CMD...  one client process under /usr/bin/time (on
#                             $client_on when bench_place set it) that
#                             prints "rows N seconds S"; appends
#                             "NAME<tab>seconds<tab>user system peak-KB" to
#                             $results (bench_results.py reads it); exits 1
#                             when it fails or reads another count than ROWS
bench_pids=()
bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2> /dev/null || true; done
  [ -z "${work:-}" ] || rm -rf "$work"
}

bench_setup() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap bench_cleanup EXIT
}

bench_blast() {
  local name=$1 on=()
  shift
  [ -z "${server_on+x}" ] || on=("${server_on[@]}")
  bench_start "$name" "${on[@]}" python3 "$(dirname "${BASH_SOURCE[0]}")/tls_blast_server.py" --encrypt off "$@"
}

bench_start() {
  local name=$1
  shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  bench_pids+=($!)
}

bench_testserver() {
  local root _
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  (cd "$root" && PYTHONPATH=. exec python3 -m testserver --port 0 "$@") > "$work/testserver.out" \
    2> "$work/testserver.err" &
  bench_pids+=($!)
  port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$work/testserver.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the test server did not start" >&2; cat "$work/testserver.err" >&2; exit 1; }
}

bench_place() {
  server_on=()
  client_on=()
  [ "${PIN:-1}" != 0 ] && command -v taskset > /dev/null || return 0
  local server_cpu client_cpus
  read -r server_cpu client_cpus < <(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], ",".join(map(str, c[2:4])) if len(c) >= 4 else "")')
  [ -n "$client_cpus" ] || return 0
  server_on=(taskset -c "$server_cpu")
  client_on=(taskset -c "$client_cpus")
  echo "placement: servers on CPU $server_cpu, clients on CPUs $client_cpus"
}

bench_ready() {
  local name=$1 field=${2:-port} value="" _
  for _ in $(seq 900); do
    grep -q '^ready' "$work/$name.out" && break
    sleep 0.2
  done
  value=$(sed -n "s/^ready.* $field=\\([0-9]*\\).*/\\1/p" "$work/$name.out")
  [ -n "$value" ] || { echo "$name: the server did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
  echo "$value"
}

bench_dblib() {
  dblib="$build/bench/fetch/dblib_fetch"
  [ -x "$dblib" ] || { echo "$dblib is missing: install freetds-dev and build the benchmarks again" >&2; exit 2; }
}

bench_printer() {
  local name=$1 port=$2 sql=$3
  case $name in
    dbxsql | dbxsql-tsv)
      [ -x "$build/dbxsql" ] || { echo "$build/dbxsql is missing: build the dbxsql target" >&2; exit 2; }
      export DBXSQL_PASSWORD=x
      printer=("$build/dbxsql" -S "127.0.0.1,$port" -U sa -e "$sql")
      [ "$name" = dbxsql ] || printer+=(--tsv)
      printer_in=/dev/null ;;
    tsql)
      command -v tsql > /dev/null || { echo "tsql is missing (apt-get install freetds-bin)" >&2; exit 2; }
      printer_in="$work/tsql.in"
      printf '%s\ngo\nexit\n' "$sql" > "$printer_in"
      printer=(tsql -H 127.0.0.1 -p "$port" -U sa -P x) ;;
    *) echo "unknown client $name" >&2; exit 2 ;;
  esac
}

bench_printed() {
  LC_ALL=C awk '$1 ~ /^[0-9]+$/ { n++ } END { print n + 0 }' "$1"
}

bench_run() {
  local name=$1 rows=$2 out on=()
  shift 2
  [ -z "${client_on+x}" ] || on=("${client_on[@]}")
  out=$(/usr/bin/time -o "$work/time" -f '%U %S %M' "${on[@]}" "$@" 2> "$work/client.err") ||
    { echo "$name failed:" >&2; cat "$work/client.err" >&2; exit 1; }
  # rows N seconds S
  set -- $out
  [ "${2:-}" = "$rows" ] || { echo "$name read ${2:-no} rows, not $rows" >&2; exit 1; }
  printf '%s\t%s\t%s\n' "$name" "$4" "$(tail -1 "$work/time")" >> "$results"
}
