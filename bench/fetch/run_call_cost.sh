#!/bin/bash
# run_call_cost.sh - the instructions one exported call costs (the call lock,
# the handle's lookup and the read), counted by callgrind over call_cost at
# 100,000 and 200,000 calls: DBXRow_GetInt32 of an int column of a fetched
# row and DBXReader_GetColumnCount. Counts do not depend on the load.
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
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --log-file="$work/vg.log" "$client" "$port" "$1" "$2" \
    > /dev/null
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/cg.out" | head -1
}
for what in int32 count; do
  one=$(total 100000 "$what")
  two=$(total 200000 "$what")
  case $what in
    int32) name=DBXRow_GetInt32 ;;
    count) name=DBXReader_GetColumnCount ;;
  esac
  echo "$name: $(((two - one) / 100000)) instructions a call"
done
