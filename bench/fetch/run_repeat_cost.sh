#!/bin/bash
# run_repeat_cost.sh - the work a host repeats on one connection, ours
# (repeat_cost, through the exported functions) beside FreeTDS db-lib's
# (dblib_calls) in one run, on the test server: instructions counted by
# callgrind over the whole process, every thread; a unit is (the run at 2N
# less the run at N) / N, which leaves out loading, connect and login.
# Counts do not depend on the load. Printed, each with db-lib's figure and
# ours over it (below 1: cheaper than db-lib):
#   insert         a prepared INSERT of an int and a 20-byte text, an
#                  execution (db-lib: sp_executesql with the same values)
#   proc           a procedure call of one input and two outputs, the
#                  outputs read
#   varchar        the INSERT with a text of each size of SIZES bytes of
#                  UTF-8 in each KIND (ascii, eacute, omega), an execution
#   batch          one batch of K results (SELECT i AS v; K times), every
#                  result read, at each K of BATCH, with the growth from one
#                  K to the next (a K twice the last: 2.00 is linear)
#   memory         the heap in use after the connect and one query, and
#                  what each of MEMORY commands that ran SELECT 1 and read
#                  it to its end adds (no callgrind: mallinfo2 in process)
#
# usage: bench/fetch/run_repeat_cost.sh BUILD_DIR   (configured with -DJVO_BENCH=ON)
# env:   WHAT (default "insert proc varchar batch memory"), N (default 100),
#        SIZES (default "1000 4000"), KINDS (default "ascii eacute omega"),
#        BATCH (default "50 100 200"), MEMORY (default 100)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_repeat_cost.sh BUILD_DIR}" && pwd)
ours="$build/bench/fetch/repeat_cost"
peer="$build/bench/fetch/dblib_calls"
[ -x "$ours" ] || { echo "$ours is missing: configure with -DJVO_BENCH=ON, build repeat_cost" >&2; exit 2; }
[ -x "$peer" ] || peer=
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
n=${N:-100}
. "$here/bench_servers.sh"
bench_setup repeatcost
bench_testserver
export DBLIB_PASSWORD='Loopback#1'
# count PROGRAM ARGS...: the instructions of the whole process.
count() {
  local program=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --log-file="$work/vg.log" "$program" "$port" "$@" \
    > /dev/null || { echo "$program $* failed" >&2; cat "$work/vg.log" >&2; exit 1; }
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | head -1
}
# unit PROGRAM MODE N ARGS...: one unit of the work, (2N run - N run) / N.
unit() {
  local program=$1 mode=$2 k=$3
  shift 3
  echo $((($(count "$program" "$mode" $((2 * k)) "$@") - $(count "$program" "$mode" "$k" "$@")) / k))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# line NAME OURS DBLIB: a printed line.
line() {
  printf '%-34s %12s' "$1" "$2"
  if [ -n "$3" ]; then printf ' %12s %7s\n' "$3" "$(ratio "$2" "$3")"; else printf '\n'; fi
}
printf '%-34s %12s %12s %7s\n' "" "ours" "db-lib" "ours/db-lib"
for what in ${WHAT:-insert proc varchar batch memory}; do
  case $what in
    insert) line "prepared INSERT, an execution" "$(unit "$ours" insert "$n")" \
      "$([ -n "$peer" ] && unit "$peer" insert "$n")" ;;
    proc)
      "$ours" "$port" setup 0 > /dev/null
      line "procedure call, an execution" "$(unit "$ours" proc "$n")" "$([ -n "$peer" ] && unit "$peer" proc "$n")" ;;
    varchar)
      for kind in ${KINDS:-ascii eacute omega}; do
        for size in ${SIZES:-1000 4000}; do
          line "VARCHAR $kind $size bytes, an execution" "$(unit "$ours" varchar "$n" "$kind" "$size")" \
            "$([ -n "$peer" ] && unit "$peer" varchar "$n" "$kind" "$size")"
        done
      done ;;
    batch)
      first=0 firstpeer=0
      for k in ${BATCH:-50 100 200}; do
        o=$(unit "$ours" batch 1 "$k")
        p=$([ -n "$peer" ] && unit "$peer" batch 1 "$k" || true)
        line "a batch of $k results" "$o" "$p"
        if [ "$first" -gt 0 ]; then
          printf '  growth from the last K: ours %s' "$(ratio "$o" "$first")"
          [ -n "$p" ] && [ "$firstpeer" -gt 0 ] && printf ', db-lib %s' "$(ratio "$p" "$firstpeer")"
          echo
        fi
        first=$o firstpeer=${p:-0}
      done ;;
    memory)
      m=${MEMORY:-100}
      read -r _ conn _ all _ each < <("$ours" "$port" memory "$m")
      theirs=$([ -n "$peer" ] && "$peer" "$port" memory 0 | awk '{ print $2 }' || true)
      line "heap of a connection (bytes)" "$conn" "$theirs"
      echo "  and $m commands that read SELECT 1 to its end: $all bytes, $each a command" ;;
  esac
done
