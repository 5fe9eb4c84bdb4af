#!/usr/bin/env bash
# Fails when a simulated-camera program links the client (a NEEDED entry libQstream, or the
# client's symbols MediaChannel_/MediaFrame_WriteHeader defined in it).
set -euo pipefail
status=0
for program in "$@"; do
  if readelf -d "$program" | grep -q 'Qstream'; then
    echo "check_links: $program needs Qstream"
    status=1
  fi
  if nm -C "$program" | grep -E ' [TtWw] vorn::control::' >/dev/null; then
    echo "check_links: $program holds client code (vorn::control)"
    status=1
  fi
done
exit $status
