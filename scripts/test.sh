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

export CCACHE_DIR=${CCACHE_DIR:-$root/.ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "=== plain build"
build build/ci-plain
(cd build/ci-plain && ctest -j "$jobs" --output-on-failure --timeout 600)

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/ci-asan -DJVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build/ci-asan && ctest -j "$jobs" --output-on-failure --timeout 900 -LE "packaging|peer")

echo "=== ThreadSanitizer (label: threads)"
build build/ci-tsan -DJVO_TSAN=ON
(cd build/ci-tsan && ctest -j "$jobs" --output-on-failure --timeout 900 -L threads --no-tests=ignore)
