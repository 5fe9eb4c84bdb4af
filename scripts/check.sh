#!/usr/bin/env bash
# The checks CI runs after the test suite, each a phase of CI's table (scripts/phase.sh):
# one clang tree (build-asan) with AddressSanitizer, UBSan and libFuzzer's coverage builds the
# tests of the libraries that read controller replies, parameter and exchange files, geometry-
# database records, network input and media bitstreams together with every fuzz target; those
# tests run; the threaded libraries' tests run under ThreadSanitizer (build-tsan); every fuzz
# target is fuzzed (12 s each from a fixed seed, as many side by side as there are cores) and
# its corpus replayed. `scripts/sanitize.sh` with no arguments also covers the shapes and the
# programs.
# Under CI (VORN_CI_START set by .ci/run) the run is boxed to VORN_CI_LIMIT minutes (default 85,
# below CI's hard limit of 90): a phase starts only when its estimate below (cold minutes on two
# cores: a fresh clone, no compiler cache; keep them at the README's measured figures) still
# fits, every phase left out is named, and fuzzing shortens to end in time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/phase.sh"
labels=(qlink qconf admfiles control client qstore engine stg com)

status=0
# run <name> <estimate minutes> <command...>
run() {
  local name="$1" est="$2"; shift 2
  if ! phase_fits "$est"; then
    phase_skip "$name" "its ${est} min do not fit the time box"
    return 0
  fi
  phase "$name" "$@" || status=1
}

run "asan+fuzz build" 10 env SANITIZE_STEP=build SANITIZE_EXTRA_TARGETS=fuzz_targets bash "$here/sanitize.sh" "${labels[@]}"
run "asan tests" 4 env SANITIZE_STEP=test bash "$here/sanitize.sh" "${labels[@]}"
run "tsan build" 3 env TSAN_STEP=build bash "$here/tsan.sh"
run "tsan tests" 2 env TSAN_STEP=test bash "$here/tsan.sh"
# 12 s of fuzzing per target from a fixed seed; under CI the budget shrinks to end within the box.
deadline=""
[ -n "${VORN_CI_START:-}" ] && deadline=$((VORN_CI_START + ${VORN_CI_LIMIT:-85} * 60 - 120))
run "fuzzing" 4 env FUZZ_STEP=fuzz FUZZ_SEED="${FUZZ_SEED:-1}" FUZZ_DEADLINE="$deadline" bash "$here/fuzz.sh" "${FUZZ_SECONDS:-12}"
run "corpus replay" 1 env FUZZ_STEP=replay bash "$here/fuzz.sh"
exit $status
