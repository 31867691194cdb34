#!/usr/bin/env bash
# The demo: on a fresh Debian machine, as root (or with sudo), from the
# repository root:
#
#     bash scripts/demo.sh
#
# installs the Debian packages the demo uses (scripts/apt/demo.txt: a
# compiler, CMake, Ninja and Python; scripts/test.sh installs every list),
# builds the driver library and dbxsql, starts the
# bundled test server on loopback with an account made up for this run,
# and runs dbxsql with scripts/demo.sql: a table created, rows inserted, a
# select with parameters, a transaction rolled back and one committed, and
# an error. The script's last batch fails on purpose; the demo checks that
# dbxsql printed the server's message as sqlcmd does ("Msg 208, Level 16,
# ...") with exit code 1, and that everything before it ran.
# JVO_JOBS sets the parallel build jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JVO_JOBS:-$(nproc)}

# --- packages: what the demo uses (scripts/apt/demo.txt) ------------------
. scripts/apt_packages.sh
jvo_install_apt_packages scripts/apt/demo.txt

# --- build: the library and the tool only ---------------------------------
# The build's output goes to a log; progress is shown as it goes, and a
# failing step prints its output.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
build=$root/build-demo
echo "demo: configuring in $build"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DJVO_TESTS=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "demo: FAILED: configuring the build (the output above)" >&2
  exit 1
fi
echo "demo: building libdbexpjvo40.so and dbxsql with $jobs jobs (a first build takes many minutes on a small machine)"
# Ninja numbers its steps [done/total]: one line per tenth of the way,
# printed as the step ends. The lines are read by the shell itself, one at a
# time: awk reading a pipe (Debian's mawk) takes its input in large blocks
# and would show the progress minutes late.
log=$build/demo-build.log
progress() {
  local line step total p shown=-10 last=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    # Ninja may first check the build files in steps of their own, then
    # count the build's steps anew.
    if ((total != last)); then shown=-10 last=$total; fi
    ((total > 0 && step > 0)) || continue
    p=$((step * 100 / total))
    if ((p >= shown + 10 || step == total)); then
      echo "demo: build $p% ($step/$total steps)"
      shown=$p
    fi
  done
}
: >"$log"
if ! cmake --build "$build" -j "$jobs" --target dbexpjvo40 dbxsql 2>&1 | progress; then
  tail -n 60 "$log" >&2
  echo "demo: FAILED: the build (the last lines of its output above; all of it is in $log)" >&2
  exit 1
fi

# --- the test server on loopback -------------------------------------------
password="Demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkfifo "$work/banner"
PYTHONPATH=$root PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m testserver --host 127.0.0.1 --port 0 \
  --encryption not_supported --account "demo:$password" >"$work/banner" 2>"$work/server.log" &
server_pid=$!
port=""
if read -r -t 30 line <"$work/banner"; then
  port=$(printf '%s\n' "$line" | sed -n 's/^port=\([0-9]*\).*/\1/p')
fi
if [ -z "$port" ]; then
  echo "demo: the test server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "demo: test server on 127.0.0.1,$port"
echo "demo: DBXSQL_PASSWORD=... $build/dbxsql -S 127.0.0.1,$port -U demo -i scripts/demo.sql"
echo

# --- dbxsql ----------------------------------------------------------------
status=0
DBXSQL_PASSWORD=$password "$build/dbxsql" -S "127.0.0.1,$port" -U demo -i scripts/demo.sql >"$work/out.txt" 2>&1 \
  || status=$?
cat "$work/out.txt"
if [ "$status" -ne 1 ] || ! grep -q "^Msg 208, Level 16" "$work/out.txt" || ! grep -q "no_such_table" "$work/out.txt" \
  || ! grep -q "orders_left" "$work/out.txt" || grep -q "^dbxsql: " "$work/out.txt"; then
  echo "demo: FAILED (dbxsql exited with $status; expected 1 from the last batch alone)" >&2
  exit 1
fi
echo "demo: done (dbxsql printed the server's error of the last batch and exited with 1, as intended)"
