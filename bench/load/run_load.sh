#!/usr/bin/env bash
# run_load.sh - what loading libdbexpjvo40.so costs a process that makes no
# call: the instructions of one dlopen and dlclose (callgrind, whole
# program: deterministic, the same on any machine of the same build), the
# part of them that the library's own initialisation runs, and the heap
# memory one load and unload cycle leaves behind (memcheck, three cycles).
#
# usage: bench/load/run_load.sh BUILD_DIR
#
# BUILD_DIR is a tree configured with -DJVO_BENCH=ON (load_cost built) or
# any tree with the library: load_cost is then compiled here from its
# source. Needs valgrind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_load.sh BUILD_DIR}" && pwd)
library="$build/libdbexpjvo40.so"
[ -f "$library" ] || { echo "$library is missing: build the dbexpjvo40 target" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program="$build/bench/load/load_cost"
if [ ! -x "$program" ]; then
  program="$work/load_cost"
  cc -O2 -o "$program" "$here/load_cost.c" -ldl
fi

valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$program" "$library" 1 2> "$work/cg.log"
total=$(sed -n 's/^summary: *//p' "$work/cg.out")
init=$(callgrind_annotate --inclusive=yes "$work/cg.out" 2> /dev/null |
  awk '/dl-init.c:_dl_init /{ gsub(",", "", $1); print $1; exit }')
# The same program without loading anything: the process's own share.
valgrind --tool=callgrind --callgrind-out-file="$work/cg0.out" "$program" "$library" 0 2> /dev/null
empty=$(sed -n 's/^summary: *//p' "$work/cg0.out")

valgrind --leak-check=full "$program" "$library" 3 2> "$work/mc.log"
lost=$(awk '/definitely lost:/{ gsub(",", "", $4); d = $4 } /indirectly lost:/{ gsub(",", "", $4); i = $4 }
            END { print d + i }' "$work/mc.log")

printf 'instructions, whole program, one dlopen and dlclose: %s\n' "$total"
printf 'instructions of the same program loading nothing:    %s\n' "$empty"
printf 'instructions of the load (the difference):           %s\n' "$((total - empty))"
printf "instructions of the library's initialisation:        %s\n" "${init:-unknown}"
printf 'heap bytes left behind per load and unload:          %s\n' "$((lost / 3))"
