#!/usr/bin/env bash
# Checks that libraries meant to need only the platform core (vorncore) do not link the window
# and socket half (vornplatform, and the dialog layer above it), and that their sources include
# no platform header outside the core.
# Usage: core_links.sh <library.so> <its source folder> [<library.so> <its source folder>]...
set -euo pipefail

# The public headers of vorncore (platform/CMakeLists.txt: handles, error numbers, quit flag,
# clock, folders).
core_headers='win/(clock|error|handles|heap|paths|quit|types)\.h|vorn/assert\.h'
# The other platform headers.
platform_headers='win/[A-Za-z_]+\.h|vorn/ui/[A-Za-z_]+\.h'
forbidden='^lib(vornplatform|vornui)\.so'

status=0
while [ $# -gt 0 ]; do
  so="$1"
  src="${2:?usage: core_links.sh <library.so> <source folder>...}"
  shift 2
  name="$(basename "$so")"
  [ -f "$so" ] || { echo "core_links: $so is missing"; status=1; continue; }
  needed="$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')"
  if ! grep -qx 'libvorncore.so' <<<"$needed"; then
    echo "core_links: $name does not link libvorncore.so"
    status=1
  fi
  if bad="$(grep -E "$forbidden" <<<"$needed")"; then
    echo "core_links: $name links $(tr '\n' ' ' <<<"$bad")"
    status=1
  fi
  # The whole closure the loader resolves, through the libraries it links.
  if bad="$(ldd "$so" | awk '{print $1}' | grep -E "$forbidden")"; then
    echo "core_links: $name loads $(tr '\n' ' ' <<<"$bad")"
    status=1
  fi
  for dir in "$src/include" "$src/src"; do
    [ -d "$dir" ] || continue
    while IFS= read -r line; do
      header="$(sed -E 's/.*#include *["<]([^">]+)[">].*/\1/' <<<"$line")"
      if grep -Eqx "$platform_headers" <<<"$header" && ! grep -Eqx "$core_headers" <<<"$header"; then
        echo "core_links: ${line%%:*} includes $header, which is not a core header"
        status=1
      fi
    done < <(grep -rEn '^ *# *include *["<](win|vorn/ui)/' "$dir" --include='*.h' --include='*.cpp' || true)
  done
done
[ $status -eq 0 ] && echo "core_links: only the core is linked"
exit $status
