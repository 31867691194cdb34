#!/usr/bin/env bash
# Installs what is missing on a fresh Debian machine, configures, builds and
# runs every test: a plain build (with the packaging checks), a build under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the thread tests under
# ThreadSanitizer. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# --- packages: the union of scripts/apt/*.txt -----------------------------
mapfile -t pkgs < <(cat scripts/apt/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Extra set-up steps of test peers (npm packages and the like).
for s in scripts/setup/*.sh; do
  [ -e "$s" ] && bash "$s"
done

# The compiler cache lives outside the checkout, so later runs from another
# clone reuse it; paths inside the checkout are hashed relative to it.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}
configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "$@" >/dev/null
}

passed=0
failed=0
run_ctest() {  # run_ctest <dir> <ctest args...>; adds to the totals, fails on failure
  local dir=$1; shift
  local log=$dir/ctest-output.txt
  set +e
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line total nfail
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
  fi
  if [ "$rc" -ne 0 ]; then
    echo "ci: $passed passed, $((failed > 0 ? failed : 1)) failed"
    exit "$rc"
  fi
}

echo "=== plain build"
build build/ci-plain
run_ctest build/ci-plain --timeout 600

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/ci-asan -DJVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
run_ctest build/ci-asan --timeout 900 -LE "packaging|peer"

echo "=== ThreadSanitizer (label: threads)"
# Only the threaded test programs are built here.
configure build/ci-tsan -DJVO_TSAN=ON
mapfile -t mt_targets < <(ninja -C build/ci-tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*_mt_tests\): .*/\1/p' | grep -v '^cmake_' | sort -u)
if ((${#mt_targets[@]})); then
  cmake --build build/ci-tsan -j "$jobs" --target "${mt_targets[@]}"
fi
run_ctest build/ci-tsan --timeout 900 -L threads --no-tests=ignore

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  echo "=== libFuzzer targets (clang, short runs on the seed corpora)"
  CC=clang CXX=clang++ build build/ci-fuzz -DJVO_FUZZ=ON -DJVO_TESTS=OFF
  run_ctest build/ci-fuzz -L fuzz --no-tests=ignore
fi

echo "ci: $passed passed, $failed failed"
