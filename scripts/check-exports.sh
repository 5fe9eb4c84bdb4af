#!/usr/bin/env bash
# Compares the interface each shared library exports with its committed list in scripts/exports/.
# The interface is every strong defined dynamic symbol (T, D, B, R) except the C++ internals of the
# project's own namespaces (qfit::, qshape::, ..., vorn::<library>::), which only tests reach.
# Usage: check-exports.sh <bin folder> [--update]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?usage: check-exports.sh <bin folder> [--update]}"
update="${2:-}"
internal='^_ZN?K?(4qfit|6qshape|4qaim|5qconf|5qfeat|5qlink|6qdrive|4vorn(6qdrive|4core|4qmem|4qfit|6qshape|4qaim|5qconf|5qfeat|5qlink|10qlinkproto|6qstore))'
status=0
for list in "$here"/exports/*.txt; do
  lib="$(basename "$list" .txt)"
  so="$bin/$lib.so"
  [ -f "$so" ] || { echo "check-exports: $so is missing"; status=1; continue; }
  now="$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBR]$/ {print $3}' | grep -E -v "$internal" | sort -u)"
  if [ "$update" = "--update" ]; then
    printf '%s\n' "$now" > "$list"
  elif ! diff -u "$list" <(printf '%s\n' "$now") > /tmp/check-exports.$$ ; then
    echo "check-exports: $lib exports differ from scripts/exports/$lib.txt:"
    cat /tmp/check-exports.$$
    status=1
  fi
done
rm -f /tmp/check-exports.$$
exit $status
