#!/usr/bin/env bash
# Installs what is missing on a fresh Debian machine, configures, builds and
# runs every test: a plain build (with the packaging checks), a clang build
# under AddressSanitizer + UndefinedBehaviorSanitizer (the oracle and peer
# tests included, and every libFuzzer target run over its seed corpus), and
# the thread tests under clang's ThreadSanitizer. Ends with "ci: N passed, N failed,
# N skipped" and exits non-zero on any failure, any skipped test, any
# sanitizer report, any compiler warning of the project's code, a step that
# finds no test to run, or a failed set-up step.
#
# A test whose peer tool (python3, openssl, tsql, tedious, ...) is missing
# fails. JVO_ALLOW_MISSING_PEERS=1 (a developer's quick local run) turns such
# a test into a skip and a failed set-up step into a warning; the run then
# goes through every step, lists what it skipped, and still exits non-zero.
# JVO_JOBS sets the parallel build jobs (default: the number of processors)
# and JVO_TEST_JOBS the parallel tests (default: twice JVO_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JVO_JOBS:-$(nproc)}
# Tests run two to a core: many of them spend much of their time waiting on a
# peer (the Python test server, openssl, python3-tds, a time-out), so a core
# per test leaves the cores idle (measured on two cores: the sanitizer tests
# 562 s at four jobs; docs/ci-timing.md). JVO_TEST_JOBS overrides.
test_jobs=${JVO_TEST_JOBS:-$((jobs * 2))}
allow_missing=0
if [ "${JVO_ALLOW_MISSING_PEERS:-}" = 1 ]; then
  allow_missing=1
  echo "ci: JVO_ALLOW_MISSING_PEERS=1: a missing peer is a skip, not a failure (a skipped test still fails the run)"
fi
setup_failed() {  # setup_failed <what>: fatal, or a warning under the opt-out
  if ((allow_missing)); then
    echo "ci: WARNING: $1; continuing because JVO_ALLOW_MISSING_PEERS=1" >&2
  else
    echo "ci: $1 (JVO_ALLOW_MISSING_PEERS=1 goes on without the missing peers)" >&2
    echo "ci: 0 passed, 1 failed, 0 skipped"
    exit 1
  fi
}

# --- packages: the union of scripts/apt/*.txt -----------------------------
. scripts/apt_packages.sh
t_setup=$SECONDS
jvo_install_apt_packages || setup_failed "installing the packages of scripts/apt failed"
# Extra set-up steps of test peers (npm packages and the like). Each fails on
# its own unless JVO_ALLOW_MISSING_PEERS=1.
for s in scripts/setup/*.sh; do
  [ -e "$s" ] || continue
  bash "$s" || setup_failed "set-up step $s failed"
done

# The compiler cache lives outside the checkout, so later runs from another
# clone reuse it; paths inside the checkout are hashed relative to it.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
# The libraries precompile their common headers: the cache may reuse results
# compiled with a precompiled header (it hashes the header file itself).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}
# Every tree is built with -Werror (JVO_WERROR): a compiler warning of the
# project's own code, gcc's or clang's, fails the run.
configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DJVO_WERROR=ON \
    "$@" >/dev/null
}

# Each step's wall time, printed as a table at the end (docs/ci-timing.md
# keeps the measured figures).
step_names=()
step_secs=()
timed() {  # timed <label> <command...>: runs the command and records its time
  local label=$1 t0=$SECONDS; shift
  "$@"
  step_names+=("$label"); step_secs+=($((SECONDS - t0)))
}
step_table() {
  local i
  ((${#step_names[@]})) || return 0
  echo "ci: step times (s):"
  for i in "${!step_names[@]}"; do printf '  %6d  %s\n' "${step_secs[$i]}" "${step_names[$i]}"; done
  printf '  %6d  %s\n' "$SECONDS" "total"
}

step_names+=("set-up (packages, peers)"); step_secs+=($((SECONDS - t_setup)))

passed=0
failed=0
skipped=0
skipped_names=()
summary() { step_table; echo "ci: $passed passed, $failed failed, $skipped skipped"; }
junit_count() {  # junit_count <file> <attribute>: a count of the report's testsuite element
  sed -n '/<testsuite[[:space:]]/,/>/p' "$1" | grep -oE "(^|[[:space:]])$2=\"[0-9]+\"" | head -1 | tr -dc 0-9 || true
}
# run_ctest <dir> <ctest args...>: runs the tests, adds to the totals from
# ctest's JUnit report (a GTEST_SKIP, a Python suite that skipped a test, a
# test that could not run: all count as skipped, never as passed); stops the
# run when a test failed or the selection holds no test.
run_ctest() {
  local dir=$1; shift
  local log=$dir/ctest-output.txt junit=$root/$dir/ctest-junit.xml
  rm -f "$junit"
  set +e
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --no-tests=error --output-junit "$junit" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local total=0 nfail=0 nskip=0 ndis=0
  if [ -f "$junit" ]; then
    total=$(junit_count "$junit" tests); nfail=$(junit_count "$junit" failures)
    nskip=$(junit_count "$junit" skipped); ndis=$(junit_count "$junit" disabled)
    total=${total:-0}; nfail=${nfail:-0}; nskip=${nskip:-0}; ndis=${ndis:-0}
  fi
  passed=$((passed + total - nfail - nskip - ndis))
  failed=$((failed + nfail))
  skipped=$((skipped + nskip + ndis))
  local names
  names=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' "$log")
  [ -z "$names" ] || while IFS= read -r n; do skipped_names+=("$dir: $n"); done <<<"$names"
  if [ "$rc" -ne 0 ] || [ "$total" -eq 0 ]; then
    [ "$total" -ne 0 ] || echo "ci: no test ran in $dir ($*)"
    ((nfail > 0)) || failed=$((failed + 1))
    summary
    exit 1
  fi
}

# seed_costs <dir> <cost file>: gives a tree without a timing of its own
# (a first run) the tests' times of another run, so that ctest starts the
# longest tests first and the cores stay busy to the end; only the order of
# the tests changes.
seed_costs() {
  local data=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$2" ] && [ ! -s "$data" ] || return 0
  mkdir -p "$(dirname "$data")"
  grep -v '^#' "$2" >"$data" || true
}

echo "=== plain build"
timed "plain: build" build build/ci-plain
seed_costs build/ci-plain .ci/test-costs.txt
timed "plain: tests" run_ctest build/ci-plain --timeout 600

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer (clang; the peer and oracle tests, the fuzz targets' seeds)"
# Everything but the packaging checks and the Python-only suites (label
# python), which run no code of ours. -g1 keeps the line tables and function
# names that the sanitizers' stack traces show, without the full debug
# information that would slow every compile and link. The libFuzzer targets
# are built in this tree too (JVO_FUZZ, clang), so the libraries are compiled
# once for both; each runs once over every input of its seed corpus (label
# fuzz) in the same ctest run as the tests.
CC=clang CXX=clang++ timed "asan: build" build build/ci-asan -DJVO_SANITIZE=ON -DJVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
seed_costs build/ci-asan build/ci-plain/Testing/Temporary/CTestCostData.txt
timed "asan: tests, fuzz seeds" run_ctest build/ci-asan --timeout 900 -LE "packaging|python"

echo "=== ThreadSanitizer (label: threads)"
# Only the threaded test programs are built here (with the libraries and the
# driver library that they load). At -O1, the least optimisation that
# ThreadSanitizer wants: the tree is built only for these tests, and -O1
# compiles it in a quarter less time than -O2 for a few seconds more of tests
# (docs/ci-timing.md). With clang, whose ThreadSanitizer build of this tree
# takes a third less compile time than GCC's; GCC builds the plain tree.
CC=clang CXX=clang++ configure build/ci-tsan -DJVO_TSAN=ON -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
mapfile -t mt_targets < <(ninja -C build/ci-tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*_mt_tests\): .*/\1/p' | grep -v '^cmake_' | sort -u)
if ((${#mt_targets[@]} == 0)); then
  echo "ci: no threaded test program (*_mt_tests) to build under ThreadSanitizer"
  failed=$((failed + 1))
  summary
  exit 1
fi
timed "tsan: build" cmake --build build/ci-tsan -j "$jobs" --target "${mt_targets[@]}"
seed_costs build/ci-tsan build/ci-plain/Testing/Temporary/CTestCostData.txt
timed "tsan: tests" run_ctest build/ci-tsan --timeout 900 -L threads

if ((skipped > 0)); then
  echo "ci: skipped tests (a skip fails the run):"
  printf '  %s\n' "${skipped_names[@]}"
  ((allow_missing)) && echo "ci: JVO_ALLOW_MISSING_PEERS=1 was set: missing peers were skipped instead of failing"
fi
summary
((skipped == 0))
