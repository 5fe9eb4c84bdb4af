#!/usr/bin/env bash
# Compares the dynamic symbols libqbridge defines with its committed list (--update rewrites the list).
# Usage: check_exports.sh <libqbridge.so> <list> [--update]
set -euo pipefail
so="$1"
list="$2"
now="$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u)"
if [ "${3:-}" = "--update" ]; then
  printf '%s\n' "$now" > "$list"
  exit 0
fi
diff -u "$list" <(printf '%s\n' "$now")
