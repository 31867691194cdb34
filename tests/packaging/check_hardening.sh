#!/usr/bin/env bash
# Fails unless the library is linked with full RELRO: a GNU_RELRO segment and
# immediate binding (BIND_NOW in FLAGS, or NOW in FLAGS_1).
set -euo pipefail
lib=$1
bad=0
if ! readelf -lW "$lib" | grep -q 'GNU_RELRO'; then
  echo "no GNU_RELRO segment"
  bad=1
fi
dynamic=$(readelf -dW "$lib")
if ! grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
  echo "not bound at load (no BIND_NOW / NOW):"
  grep -E 'FLAGS' <<<"$dynamic" || true
  bad=1
fi
[ "$bad" = 0 ] && echo "full RELRO, bound at load"
exit $bad
