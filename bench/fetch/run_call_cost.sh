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
#
# usage: bench/fetch/run_call_cost.sh BUILD_DIR   (configured with -DJVO_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_call_cost.sh BUILD_DIR}" && pwd)
client="$build/bench/fetch/call_cost"
[ -x "$client" ] || { echo "$client is missing: configure with -DJVO_BENCH=ON, build call_cost" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
work=$(mktemp -d /tmp/callcost.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2> /dev/null && wait "$server" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$here/../.." && PYTHONPATH=. exec python3 -m testserver --port 0) > "$work/server.out" 2> "$work/server.err" &
server=$!
port=
for _ in $(seq 600); do
  port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$work/server.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the test server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
total() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --log-file="$work/vg.log" "$client" "$port" "$@" \
    > /dev/null
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | head -1
}
for what in ${WHAT:-int32 count select1 skiprows keptrest}; do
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
