#!/usr/bin/env bash
# Fails when a simulated-controller program needs the client library (a NEEDED entry libQlink32).
set -euo pipefail
status=0
for program in "$@"; do
  needed="$(readelf -d "$program" | awk '/\(NEEDED\)/ {print $NF}')"
  [ -n "$needed" ] || { echo "check_links: no NEEDED entries read from $program"; status=1; continue; }
  if grep -q 'Qlink32' <<<"$needed"; then
    echo "check_links: $program links Qlink32:"
    echo "$needed"
    status=1
  fi
done
exit $status
