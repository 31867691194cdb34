#!/usr/bin/env bash
# Fails when the library names a shared library outside the C/C++ runtime.
set -euo pipefail
lib=$1
allowed='^(libstdc\+\+\.so\.6|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2)$'
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
echo "NEEDED: $(echo $needed)"
bad=0
for n in $needed; do
  if ! [[ $n =~ $allowed ]]; then
    echo "not allowed: $n"
    bad=1
  fi
done
exit $bad
