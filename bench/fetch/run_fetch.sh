#!/usr/bin/env bash
# run_fetch.sh - the driver's fetch, through its internal record set and
# through the library's exported functions, beside FreeTDS db-lib (every
# column bound) and the raw socket read, in one run on the benchmarks'
# streaming server.
#
# usage: bench/fetch/run_fetch.sh BUILD_DIR [ROWS ...]   (default rows: 1000000 100000)
# env:   RUNS (default 3), PACKET (default 4096), NBCROW (1: rows as NBCROW tokens),
#        PIN (default 1; 0 leaves placement to the scheduler)
#
# For each ROWS, bench/fetch/tls_blast_server.py (in clear) streams the rows,
# and a round runs the four clients of the bench build, each as a process of
# its own under /usr/bin/time, in an order that rotates between rounds:
# raw_fetch ("raw": packet headers and the final DONE only, the floor),
# dblib_fetch -b ("dblib-bind"), fetch_bench ("driver": the record set,
# forward-only) and fetch_dbx_bench ("exports": libdbexpjvo40.so loaded with
# dlopen, the reader read row by row through the typed getters). Each client
# times the query from sending it to the last row (connect and login
# outside). Printed per ROWS: each client's median, least and most seconds,
# rows/s, its median over raw's, and its peak resident set; then the ratios
# of each driver path's rows/s to db-lib's and raw's, and of the exports
# path's to the record set's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_fetch.sh BUILD_DIR [ROWS ...]}" && pwd)
shift
raw="$build/bench/fetch/raw_fetch"
client="$build/bench/fetch/fetch_bench"
exports="$build/bench/fetch/fetch_dbx_bench"
for c in "$raw" "$client" "$exports"; do
  [ -x "$c" ] || { echo "$c is missing: configure with -DJVO_BENCH=ON and build the benchmarks" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
. "$here/bench_servers.sh"
bench_dblib
RUNS=${RUNS:-3}
PACKET=${PACKET:-4096}
SQL='select * from blast'
[ $# -gt 0 ] || set -- 1000000 100000
bench_place
bench_setup fetchbench
out="$work/table.txt"
echo "load: $(uptime)"
for rows in "$@"; do
  extra=()
  [ "${NBCROW:-0}" = 1 ] && extra=(--nbcrow)
  bench_blast "server$rows" --rows "$rows" --max-seconds 3600 "${extra[@]}"
  port=$(bench_ready "server$rows")
  wire=$(bench_ready "server$rows" stream_bytes)
  results="$work/results$rows.tsv"
  : > "$results"
  names=(raw dblib-bind driver exports)
  for round in $(seq "$RUNS"); do
    for k in 0 1 2 3; do
      name=${names[$(((k + round) % 4))]}
      case $name in
        raw) bench_run raw "$rows" "$raw" "$port" "$SQL" "$PACKET" ;;
        dblib-bind) bench_run dblib-bind "$rows" "$dblib" -b "$port" "$SQL" "$PACKET" ;;
        driver) bench_run driver "$rows" "$client" "$port" "$SQL" "$PACKET" ;;
        exports) bench_run exports "$rows" "$exports" "$port" "$SQL" "$PACKET" ;;
      esac
    done
  done
  python3 - "$results" "$rows" "$wire" "$RUNS" "$here" <<'PY' | tee -a "$out"
import sys
sys.path.insert(0, sys.argv[5])
import bench_results
secs, cpu, rss = bench_results.read(sys.argv[1])
rows, wire, runs = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f'{rows:,} rows ({wire / 1e6:.1f} MB of tokens), median of {runs} runs')
print('| client | median s | min-max s | rows/s | x raw | peak RSS MB |')
print('|---|---:|---:|---:|---:|---:|')
raw = bench_results.median(secs['raw'], 4)
for name in ('raw', 'dblib-bind', 'driver', 'exports'):
    m = bench_results.median(secs[name], 4)
    print(f'| {name} | {m:.4f} | {min(secs[name]):.4f}-{max(secs[name]):.4f} | {rows / m:,.0f} | '
          f'{m / raw:.2f} | {max(rss[name]) / 1e6:.1f} |')
print()
PY
done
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
