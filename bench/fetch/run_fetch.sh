#!/usr/bin/env bash
# run_fetch.sh - the driver's fetch, through its internal record set and
# through the library's exported functions, beside db-lib (every column
# bound) and the raw socket read, in one run of the peer benchmark
# (../shared/peerbench).
#
# usage: bench/fetch/run_fetch.sh BUILD_DIR [ROWS ...]   (default rows: 1000000 100000)
# env:   PEERBENCH (default: ../shared/peerbench beside the repository), RUNS, PACKET, NBCROW (run.sh's)
#
# The peer benchmark is read-only here: it is copied to a scratch folder, its
# clients are built there (make: build-essential, freetds-dev), and its run.sh
# runs raw_fetch, dblib_fetch -b, BUILD_DIR/bench/fetch/fetch_bench (row
# "driver": the record set) and BUILD_DIR/bench/fetch/fetch_dbx_bench (row
# "exports": libdbexpjvo40.so loaded with dlopen, the reader read row by row
# through the typed getters) round-robin. The scratch copy of run.sh is taught
# to take a second extra client (EXTRA_CLIENT2). The table it prints is
# followed by the ratios of each driver path's rows/s to db-lib's and raw's,
# and of the exports path's to the record set's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_fetch.sh BUILD_DIR [ROWS ...]}" && pwd)
shift
client="$build/bench/fetch/fetch_bench"
exports="$build/bench/fetch/fetch_dbx_bench"
for c in "$client" "$exports"; do
  [ -x "$c" ] || { echo "$c is missing: configure with -DJVO_BENCH=ON and build fetch_bench fetch_dbx_bench" >&2; exit 2; }
done
src=${PEERBENCH:-$repo/../shared/peerbench}
[ -f "$src/run.sh" ] || { echo "no peer benchmark at $src (set PEERBENCH)" >&2; exit 2; }
work=$(mktemp -d /tmp/fetchbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$src"/. "$work"/
chmod -R u+w "$work"
# run.sh takes one extra client; the copy takes EXTRA_CLIENT2 as well.
python3 - "$work/run.sh" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
block = '''if [ -n "${EXTRA_CLIENT:-}" ]; then
  CMD[${EXTRA_CLIENT%%=*}]=${EXTRA_CLIENT#*=}
  CLIENTS+=("${EXTRA_CLIENT%%=*}")
fi
'''
if text.count(block) != 1:
    sys.exit('run.sh of the peer benchmark changed: its EXTRA_CLIENT block is not where run_fetch.sh expects it')
more = '''if [ -n "${EXTRA_CLIENT2:-}" ]; then
  CMD[${EXTRA_CLIENT2%%=*}]=${EXTRA_CLIENT2#*=}
  CLIENTS+=("${EXTRA_CLIENT2%%=*}")
fi
'''
open(path, 'w').write(text.replace(block, block + more))
PY
out="$work/table.txt"
echo "load: $(uptime)"
CLIENTS="raw dblib-bind" EXTRA_CLIENT="driver=$client" EXTRA_CLIENT2="exports=$exports" "$work/run.sh" "$@" | tee "$out"
echo "load: $(uptime)"
# Ratios of rows/s from the medians of the table (median seconds, inverted):
# each driver path to db-lib (every column bound) and raw, and the exports
# path to the record set.
python3 - "$out" <<'PY'
import re, sys
section, medians = None, {}
for line in open(sys.argv[1]):
    m = re.match(r'^([\d,]+) rows', line)
    if m:
        section = m.group(1)
        continue
    f = [c.strip() for c in line.strip().strip('|').split('|')]
    if section and len(f) > 2 and f[0] in ('raw', 'dblib-bind', 'driver', 'exports'):
        try:
            medians.setdefault(section, {})[f[0]] = float(f[1])
        except ValueError:
            pass
for section, m in medians.items():
    parts = []
    for path, label in (('driver', 'internal'), ('exports', 'exports')):
        if path not in m:
            parts.append(f'{label}: no result')
            continue
        ratios = [f'{m[k] / m[path]:.2f}x {k}' for k in ('dblib-bind', 'raw') if k in m]
        parts.append(f'{label} rows/s = ' + ', '.join(ratios))
    if 'driver' in m and 'exports' in m:
        parts.append(f'exports/internal = {m["driver"] / m["exports"]:.2f}x')
    print(f'{section} rows: ' + '; '.join(parts))
PY
