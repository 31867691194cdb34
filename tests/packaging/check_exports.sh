#!/usr/bin/env bash
# check_exports.sh <library> <folder of the export sources>
# Fails when the library exports a symbol that is not one of its own entry
# points (internal classes and helpers stay hidden), and when it exports no
# entry point although the export folder holds their sources (anything beside
# library.cpp). Before the exports exist it says that it checked nothing.
set -euo pipefail
lib=$1
exports_dir=$2
allowed='^(DBXLoader_|DBXDriver_|DBXConnection_|DBXCommand_|DBXReader_|DBXRow_|DBXWritableRow_|DBXParameterRow_|DBXBase_|getSQLDriver)'
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}')
bad=0
entries=0
for s in $exported; do
  case "$s" in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  if [[ $s =~ $allowed ]]; then
    entries=$((entries + 1))
  else
    echo "unexpected export: $s"
    bad=1
  fi
done
sources=$(find "$exports_dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.c' \) ! -name library.cpp | wc -l)
if ((entries == 0)); then
  if ((sources > 0)); then
    echo "no entry point exported, though $exports_dir holds $sources export source file(s)"
    bad=1
  else
    echo "nothing checked: the library has no entry points yet ($exports_dir holds only library.cpp)"
  fi
else
  echo "$entries entry point(s) exported, nothing else"
fi
exit $bad
