#!/usr/bin/env bash
# cmake --install of the build folder puts exactly the library, its header
# and dbxsql under a fresh prefix, and the installed dbxsql loads the
# installed library (and fails to run without it).
#
# usage: check_install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_install.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
found=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
libdir=$(dirname "$(cd "$prefix" && find . -name libdbexpjvo40.so | sed 's|^\./||')")
expected=$(printf '%s\n' bin/dbxsql include/dbexpjvo40.h "$libdir/libdbexpjvo40.so" | sort)
if [ "$found" != "$expected" ]; then
  echo "installed files differ from the library, the header and dbxsql:" >&2
  echo "$found" >&2
  exit 1
fi
# Nothing listens on port 1: the installed library runs and reports the
# refused connection (a library that did not load is reported otherwise).
# Neither the build folder nor a library path is in reach.
out=$(cd / && env -u LD_LIBRARY_PATH DBXSQL_PASSWORD=x "$prefix/bin/dbxsql" -S 127.0.0.1,1 -U sa -e 'SELECT 1' 2>&1 || true)
case "$out" in
  *"Cannot connect to server on host '127.0.0.1'"*) ;;
  *) echo "the installed dbxsql did not run the installed library: $out" >&2; exit 1 ;;
esac
mv "$prefix/$libdir/libdbexpjvo40.so" "$prefix/moved.so"
out=$(cd / && env -u LD_LIBRARY_PATH DBXSQL_PASSWORD=x "$prefix/bin/dbxsql" -S 127.0.0.1,1 -U sa -e 'SELECT 1' 2>&1 || true)
case "$out" in
  *libdbexpjvo40.so*) ;;
  *) echo "without the installed library dbxsql should fail to load it: $out" >&2; exit 1 ;;
esac
echo "installed: $(echo $found)"
