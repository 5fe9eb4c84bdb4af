#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test in parallel; then the i386 tree
# (scripts/test32.sh) when that script is present. Each step is a phase of CI's table (scripts/phase.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
source "$root/scripts/phase.sh"
BUILD_DIR="$build" phase "release build" bash "$root/scripts/build.sh" "$@"
ctest_costs "$build" release
# Four tests per core: most of them wait on their peers (real sockets, grace periods of the
# virtual clock) rather than compute; at two per core the cores stood half idle.
phase "release tests" ctest --test-dir "$build" --output-on-failure --parallel "$(( $(nproc) * 4 ))" --timeout 300
if [ -f "$root/scripts/test32.sh" ]; then
  phase "i386 tree" bash "$root/scripts/test32.sh"
fi
