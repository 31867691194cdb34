#!/bin/bash
# run_call_cost.sh - the instructions one exported call costs (the call lock,
# the handle's lookup and the read), counted by callgrind over call_cost at
# 100,000 and 200,000 calls: DBXRow_GetInt32 of an int column of a fetched
# row and DBXReader_GetColumnCount; and one request (select1: SELECT 1
# executed, read and its reader closed, 2,000 and 4,000 times) and a row
# that a reader's close passes over (skiprows, FetchAll=False: one row of
# 5,000 and of 10,000 read, the reader closed, ten times) and a row of a
# rest kept and taken for another command's request (keptrest: 200 and 400
# rows after a first result of one row, ten times; and once more twenty
# times at 200 rows, for what such a round costs besides its rows: the
# second command's request with the rest's session tokens taken first, the
# commands made, run and closed). Counts do not depend on the load.
# Then three works that grow with their size, each at two sizes, the
# second twice the first, with the growth of the cost from the one to the
# other (2.00: linear, 4.00: quadratic): a wide result (wide: 4,096 and
# 8,192 int columns, one row, opened three times on one command), many
# parameters (params: 1,000 and 2,000 int parameters of a prepared
# command, its values set and executed; a figure an execution, over four)
# and a long FROM list (fromlist: 213 and 426 tables in the FROM lists of
# one UNION ALL statement, the first two executions of a new command).
# Each is the process with the work less the process without it (the same
# call_cost, TIMES 0). Beside them db-lib's for the same statement
# (BUILD_DIR/bench/fetch/dblib_repeat, every column bound, at most 64; its
# queries after its first, untimed one): the wide result three times, the
# statement of the FROM list twice; and for params, which db-lib sends only
# with a procedure call, dblib_params: the statement as sp_executesql's
# with its N int parameters, a figure a call (five calls less one, over
# four).
#
# usage: bench/fetch/run_call_cost.sh BUILD_DIR   (configured with -DJVO_BENCH=ON)
# env:   WHAT (default "int32 count select1 skiprows keptrest wide params
#        fromlist")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_call_cost.sh BUILD_DIR}" && pwd)
client="$build/bench/fetch/call_cost"
[ -x "$client" ] || { echo "$client is missing: configure with -DJVO_BENCH=ON, build call_cost" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
. "$here/bench_servers.sh"
bench_setup callcost
# The wide results: the test server answers a batch that holds /*wideN*/
# with N int columns.
faults=()
for n in 4096 8192; do faults+=(--fault "kind=columns,size=$n,name=c,count=1000000,match=/*wide$n*/"); done
bench_testserver "${faults[@]}"
total() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --log-file="$work/vg.log" "$client" "$port" "$@" \
    > /dev/null
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | head -1
}
peer="$build/bench/fetch/dblib_repeat"
[ -x "$peer" ] || peer=
peer_params="$build/bench/fetch/dblib_params"
[ -x "$peer_params" ] || peer_params=
# peer SQL QUERIES: the instructions of db-lib's process that runs SQL
# QUERIES times after its first; with SQL "params N", dblib_params's that
# calls sp_executesql with N parameters QUERIES times.
peer() {
  local cmd=("$peer" "$port" "$1" 4096 "$2")
  [ "${1%% *}" = params ] && cmd=("$peer_params" "$port" "${1#params }" "$2")
  DBLIB_PASSWORD='Loopback#1' valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --log-file="$work/vg.log" \
    "${cmd[@]}" > /dev/null
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | head -1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# growing WHAT N1 N2 TIMES UNIT: the work at both sizes, ours and db-lib's.
growing() {
  local what=$1 times=$4 unit=$5 n ours first=0 firstpeer=0 sql dblib queries per=1
  [ "$what" = params ] && per=$times
  for n in "$2" "$3"; do
    ours=$((($(total "$n" "$what" "$times") - $(total "$n" "$what" 0)) / per))
    sql='' dblib=''
    case $what in
      wide) sql="SELECT 1 /*wide$n*/" queries=3 ;;
      fromlist)
        sql=$(for ((i = 0; i < n; i++)); do printf '%sSELECT a FROM fl%d t%d' "$([ $i -gt 0 ] && echo ' UNION ALL ')" $i $i; done)
        queries=2 ;;
    esac
    [ "$what" = params ] && [ -n "$peer_params" ] &&
      dblib=$((($(peer "params $n" $((times + 1))) - $(peer "params $n" 1)) / times))
    [ -n "$peer" ] && [ -n "$sql" ] && dblib=$(($(peer "$sql" $((queries + 1))) - $(peer "$sql" 1)))
    printf '%s %s: %s instructions %s' "$what" "$n" "$ours" "$unit"
    [ -n "$dblib" ] && printf ', db-lib %s (ours over it %s)' "$dblib" "$(ratio "$ours" "$dblib")"
    [ "$first" -gt 0 ] && printf ', growth %s' "$(ratio "$ours" "$first")"
    [ -n "$dblib" ] && [ "$firstpeer" -gt 0 ] && printf ' (db-lib %s)' "$(ratio "$dblib" "$firstpeer")"
    echo
    first=$ours firstpeer=${dblib:-0}
  done
}
for what in ${WHAT:-int32 count select1 skiprows keptrest wide params fromlist}; do
  case $what in
    wide) growing wide 4096 8192 3 "(three opens)"; continue ;;
    params) growing params 1000 2000 4 "an execution"; continue ;;
    fromlist)
      "$client" "$port" 426 fromtables > /dev/null
      growing fromlist 213 426 1 "(a new command's first two executions)"
      continue ;;
  esac
  n=100000
  [ "$what" = select1 ] && n=2000
  [ "$what" = skiprows ] && n=5000
  [ "$what" = keptrest ] && n=200
  one=$(total "$n" "$what")
  two=$(total $((2 * n)) "$what")
  case $what in
    int32) name=DBXRow_GetInt32 ;;
    count) name=DBXReader_GetColumnCount ;;
    select1) name="SELECT 1 (execute, read, close)" ;;
    skiprows) name="a row a reader's close passes over" ;;
    keptrest) name="a row of a kept rest (taken for another command's request, then closed)" ;;
  esac
  per=$n
  [ "$what" = skiprows ] || [ "$what" = keptrest ] && per=$((10 * n))
  echo "$name: $(((two - one) / per)) instructions a call"
  if [ "$what" = keptrest ]; then
    twenty=$(total "$n" keptrest 20)
    echo "a round of a kept rest besides its rows: $(((twenty - one) / 10 - n * (two - one) / per)) instructions"
  fi
done
