#!/usr/bin/env bash
# Installs tedious (the Node.js client used as a test peer of testserver/) into
# a local folder. Idempotent; does nothing when it is already there. npm comes
# from Debian's npm package when the machine has none (a NodeSource nodejs
# carries its own npm, and conflicts with Debian's). A step that fails ends the
# set-up with an error, unless JVO_ALLOW_MISSING_PEERS=1: then it warns, and the
# tedious tests skip themselves.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../.." && pwd)/tests/testserver/node"
if [ -f "$dir/node_modules/tedious/package.json" ]; then
  exit 0
fi
fail() {
  if [ "${JVO_ALLOW_MISSING_PEERS:-}" = 1 ]; then
    echo "testserver setup: $1; continuing because JVO_ALLOW_MISSING_PEERS=1 (the tedious tests will be skipped)" >&2
    exit 0
  fi
  echo "testserver setup: $1 (set JVO_ALLOW_MISSING_PEERS=1 to go on without the tedious peer)" >&2
  exit 1
}
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  echo "testserver setup: installing Debian's npm"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends npm \
    || fail "npm is missing and apt-get install npm failed"
fi
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{"name":"testserver-peers","private":true}' > package.json
npm install --no-audit --no-fund --loglevel=error tedious@19 >/dev/null \
  || fail "npm install tedious@19 failed"
[ -f "$dir/node_modules/tedious/package.json" ] || fail "npm install tedious@19 left no tedious"
