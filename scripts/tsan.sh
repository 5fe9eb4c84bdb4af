#!/usr/bin/env bash
# Builds the test programs of the threaded libraries with ThreadSanitizer (-DVORN_SANITIZE=thread)
# in ${TSAN_BUILD_DIR:-build-tsan} and runs them: the camera control and stream client, the older
# controller's driver, the media engine's player, queue and sync tests and the platform's message
# loop. Programs: the arguments (test program names), else the list below. TSAN_STEP=build only
# builds, TSAN_STEP=test only runs what was built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$root/build-tsan}"
step="${TSAN_STEP:-all}"
bash "$root/scripts/setup.sh"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# CI: unity builds, lld, and only the line tables ThreadSanitizer's reports need.
debug=-g ci=()
if [ "${CI:-}" = true ]; then
  debug=-g1 ci=(-DVORN_UNITY=ON)
  command -v ld.lld >/dev/null && ci+=(-DVORN_LINKER=lld)
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${gen[@]}" -DVORN_SANITIZE=thread -DVORN_BENCHMARKS=OFF "${ci[@]}" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $debug -DNDEBUG" >/dev/null
cmake -S "$root" -B "$build" >/dev/null

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  # Whole labels, then single programs of labels that are mostly single-threaded.
  targets="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
  for l in control client qdrive; do
    programs+=($(sed -n "s/^\(${l}_[a-z0-9_]*\): phony$/\1/p" <<<"$targets" | grep -v '_NOT_BUILT$' || true))
  done
  programs+=(engine_player_audio engine_player_draw engine_player_input engine_player_render
             engine_msg_queue engine_sync engine_audio_in engine_audio_out platform_message)
fi
if [ "$step" != test ]; then
  cmake --build "$build" --parallel "$(nproc)" --target "${programs[@]}"
fi
[ "$step" = build ] && exit 0
source "$root/scripts/phase.sh"
ctest_costs "$build" tsan
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
# Only the programs built here carry their labels; the others are placeholders without labels.
ctest -L '^(control|client|qdrive|engine|platform)$' -LE demo --output-on-failure \
  --parallel "$(( $(nproc) * 2 ))" --timeout 600
