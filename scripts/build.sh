#!/usr/bin/env bash
# Configures and builds the whole tree into ${BUILD_DIR:-build}. Extra arguments go to cmake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# CI compiles the test programs' own sources at -O1 without debug information (cmake/Vorn.cmake).
[ "${CI:-}" = true ] && set -- -DVORN_QUICK_TESTS=ON "$@"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" "${gen[@]}" "$@" >/dev/null
else
  cmake -S "$root" -B "$build" "$@" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
