#!/usr/bin/env bash
# Fails when the library exports a symbol that is not one of its own entry
# points (internal classes and helpers stay hidden).
set -euo pipefail
lib=$1
allowed='^(DBXLoader_|DBXDriver_|DBXConnection_|DBXCommand_|DBXReader_|DBXRow_|DBXWritableRow_|DBXParameterRow_|DBXBase_|getSQLDriver)'
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWu]$/ {print $3}')
bad=0
for s in $exported; do
  case "$s" in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  if ! [[ $s =~ $allowed ]]; then
    echo "unexpected export: $s"
    bad=1
  fi
done
exit $bad
