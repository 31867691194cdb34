#!/usr/bin/env bash
# run_fetch.sh - the driver's fetch beside db-lib (every column bound) and the
# raw socket read, in one run of the peer benchmark (../shared/peerbench).
#
# usage: bench/fetch/run_fetch.sh BUILD_DIR [ROWS ...]   (default rows: 1000000 100000)
# env:   PEERBENCH (default: ../shared/peerbench beside the repository), RUNS, PACKET, NBCROW (run.sh's)
#
# The peer benchmark is read-only here: it is copied to a scratch folder, its
# clients are built there (make: build-essential, freetds-dev), and its run.sh
# runs raw_fetch, dblib_fetch -b and BUILD_DIR/bench/fetch/fetch_bench round-robin.
# The table it prints is followed by the ratios of the driver's rows/s to
# db-lib's and raw's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_fetch.sh BUILD_DIR [ROWS ...]}" && pwd)
shift
client="$build/bench/fetch/fetch_bench"
[ -x "$client" ] || { echo "$client is missing: configure with -DJVO_BENCH=ON and build fetch_bench" >&2; exit 2; }
src=${PEERBENCH:-$repo/../shared/peerbench}
[ -f "$src/run.sh" ] || { echo "no peer benchmark at $src (set PEERBENCH)" >&2; exit 2; }
work=$(mktemp -d /tmp/fetchbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$src"/. "$work"/
chmod -R u+w "$work"
out="$work/table.txt"
CLIENTS="raw dblib-bind" EXTRA_CLIENT="driver=$client" "$work/run.sh" "$@" | tee "$out"
# Ratios of the driver's rows/s to db-lib's (every column bound) and raw's,
# from the medians of the table.
python3 - "$out" <<'PY'
import re, sys
section, medians = None, {}
for line in open(sys.argv[1]):
    m = re.match(r'^([\d,]+) rows', line)
    if m:
        section = m.group(1)
        continue
    f = [c.strip() for c in line.strip().strip('|').split('|')]
    if section and len(f) > 2 and f[0] in ('raw', 'dblib-bind', 'driver'):
        try:
            medians.setdefault(section, {})[f[0]] = float(f[1])
        except ValueError:
            pass
for section, m in medians.items():
    if 'driver' not in m:
        print(f'{section} rows: the driver has no result')
        continue
    parts = [f'{m[k] / m["driver"]:.2f}x {k}' for k in ('dblib-bind', 'raw') if k in m]
    print(f'{section} rows: driver rows/s = ' + ', '.join(parts))
PY
