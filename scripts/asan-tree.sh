# The checks' one clang tree (sourced by scripts/sanitize.sh and scripts/fuzz.sh): AddressSanitizer,
# UBSan and libFuzzer's coverage (-DVORN_FUZZ=ON) in every library at -O1, so that the sanitizer
# tests and the fuzz targets share one compile. `asan_tree` installs clang when missing
# (scripts/fuzz-packages.txt), configures ${ASAN_BUILD_DIR:-build-asan} and prints its path.
asan_tree() {
  local root here build
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  root="$(dirname "$here")"
  build="${ASAN_BUILD_DIR:-$root/build-asan}"
  bash "$here/setup.sh" >&2
  local wanted missing=() p
  mapfile -t wanted < <(grep -v '^\s*#' "$here/fuzz-packages.txt" | sed 's/\s.*//' | grep -v '^$')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "asan tree: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # A tree configured otherwise (an older gcc sanitizer tree) is configured afresh.
  if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^VORN_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi
  local gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  # CI: unity builds, lld, and only the line tables the sanitizers' reports need; the test
  # programs' own sources at -O0 without the fuzzer's coverage (the libraries keep both), and
  # without the precompiled header: clang's is named by an absolute path that the compiler cache
  # cannot relate to another clone, so every test source missed the cache of earlier runs.
  local debug=-g ci=()
  if [ "${CI:-}" = true ]; then
    debug=-gline-tables-only ci=(-DVORN_UNITY=ON "-DVORN_TEST_OPTIONS=-O0;-fno-sanitize=fuzzer-no-link" -DVORN_TEST_PCH=OFF)
    command -v ld.lld >/dev/null && ci+=(-DVORN_LINKER=lld)
  fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${gen[@]}" -DVORN_FUZZ=ON -DVORN_BENCHMARKS=OFF "${ci[@]}" \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG" >/dev/null
  else
    cmake -S "$root" -B "$build" >/dev/null
  fi
  echo "$build"
}
