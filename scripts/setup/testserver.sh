#!/usr/bin/env bash
# Installs tedious (the Node.js client used as a test peer of testserver/) into
# a local folder. Idempotent; does nothing when it is already there, and only
# warns when npm is missing (the tedious test then skips itself).
set -euo pipefail
dir="$(cd "$(dirname "$0")/../.." && pwd)/tests/testserver/node"
if [ -f "$dir/node_modules/tedious/package.json" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "testserver setup: npm not found, the tedious peer test will be skipped" >&2
  exit 0
fi
mkdir -p "$dir"
cd "$dir"
[ -f package.json ] || echo '{"name":"testserver-peers","private":true}' > package.json
npm install --no-audit --no-fund --loglevel=error tedious@19 >/dev/null \
  || echo "testserver setup: npm install tedious@19 failed, the tedious peer test will be skipped" >&2
