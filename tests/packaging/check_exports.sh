#!/usr/bin/env bash
# check_exports.sh <library> <folder of the export sources> <public header>
# The library exports exactly the functions its public header declares
# (DBXJVO_API): the entry functions and the DBX families, unmangled, and
# nothing else (internal classes and helpers stay hidden). Before the
# exports exist it says that it checked nothing.
set -euo pipefail
export LC_ALL=C
lib=$1
exports_dir=$2
header=${3:-}
allowed='^(DBXLoader_|DBXDriver_|DBXConnection_|DBXCommand_|DBXReader_|DBXRow_|DBXWritableRow_|DBXParameterRow_|DBXBase_|getSQLDriver)'
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort || true)
bad=0
for s in $exported; do
  if ! [[ $s =~ $allowed ]]; then
    echo "unexpected export: $s"
    bad=1
  fi
done
sources=$(find "$exports_dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.c' \) ! -name library.cpp | wc -l)
entries=$(echo "$exported" | grep -c . || true)
if ((entries == 0)); then
  if ((sources > 0)); then
    echo "no entry point exported, though $exports_dir holds $sources export source file(s)"
    bad=1
  else
    echo "nothing checked: the library has no entry points yet ($exports_dir holds only library.cpp)"
  fi
  exit $bad
fi
if [[ -n $header ]]; then
  declared=$(grep -oE 'DBXJVO_API[[:space:]]+[A-Za-z0-9_]+[[:space:]]+[A-Za-z0-9_]+\(' "$header" |
    sed -E 's/.*[[:space:]]([A-Za-z0-9_]+)\($/\1/' | sort)
  missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
  extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
  for s in $missing; do
    echo "declared in the header but not exported: $s"
    bad=1
  done
  for s in $extra; do
    echo "exported but not declared in the header: $s"
    bad=1
  done
fi
echo "$entries entry point(s) exported"
exit $bad
