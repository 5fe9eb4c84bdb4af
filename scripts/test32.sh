#!/usr/bin/env bash
# Builds the i386 tree build32 (toolchain cmake/i386.cmake: the folders of cmake/i386_tree.cmake)
# and runs all its tests. Installs g++-multilib and the GoogleTest sources when missing (no
# foreign architecture). The tests run directly where the kernel runs 32-bit programs (a probe
# compiles and runs one), else under qemu-i386 (Debian qemu-user, installed only then);
# VORN_I386_EMULATOR=1 runs them under qemu-i386 anyway.
# Usage: scripts/test32.sh [ctest arguments...]   (VORN_JOBS: parallel jobs, default nproc)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build32"
jobs="${VORN_JOBS:-$(nproc)}"

need() {  # installs the Debian packages named that are missing
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "test32: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

need g++-multilib libgtest-dev googletest cmake ninja-build

# Does this kernel run i386 programs?
mkdir -p "$build/probe"
printf 'int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n' > "$build/probe/probe.c"
gcc -m32 "$build/probe/probe.c" -o "$build/probe/probe32"
native=0
if "$build/probe/probe32" 2>/dev/null; then native=1; fi

emulator=""
if [ "$native" -eq 0 ] || [ "${VORN_I386_EMULATOR:-0}" = "1" ]; then
  need qemu-user
  emulator="$(command -v qemu-i386)"
  "$emulator" "$build/probe/probe32" || { echo "test32: qemu-i386 does not run the probe"; exit 1; }
  echo "test32: tests run under $emulator"
else
  echo "test32: tests run natively"
fi

# CI: as scripts/build.sh does for the release tree (quick test programs, unity builds, -g1).
ci=()
if [ "${CI:-}" = true ]; then
  ci=(-DVORN_QUICK_TESTS=ON -DVORN_UNITY=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" "${ci[@]}" >/dev/null
cmake --build "$build" --parallel "$jobs"
if [ $# -eq 0 ]; then set -- -j "$jobs"; fi
source "$root/scripts/phase.sh"
ctest_costs "$build" i386
ctest --test-dir "$build" --output-on-failure "$@"
