#!/usr/bin/env bash
# Configures and builds the whole tree into ${BUILD_DIR:-build}. Extra arguments go to cmake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# CI compiles the test programs' own sources at -O1 without debug information, the libraries and
# programs as unity builds with line tables only (-g1: the same code as -g), and links with lld
# when installed (cmake/Vorn.cmake, CMakeLists.txt).
if [ "${CI:-}" = true ]; then
  command -v ld.lld >/dev/null && set -- -DVORN_LINKER=lld "$@"
  set -- -DVORN_QUICK_TESTS=ON -DVORN_UNITY=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" "${gen[@]}" "$@" >/dev/null
else
  cmake -S "$root" -B "$build" "$@" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
