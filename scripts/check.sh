#!/usr/bin/env bash
# The checks CI runs after the test suite: the tests of the libraries that read controller
# replies, parameter and exchange files, geometry-database records and network input under
# AddressSanitizer and UBSan, then every fuzz target over its corpus plus 20 s of fuzzing. The
# sanitizer part is trimmed to those libraries, and the media engine's when there is time, to
# fit CI's time on two cores (a fresh clone, two cores, no compiler cache: about 16 minutes for
# the sanitizer build and tests, 25 more for the engine's, 5 for the fuzz build and runs);
# `scripts/sanitize.sh` with no arguments also covers the shapes and the programs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/sanitize.sh" qlink qconf admfiles control client qstore
# The media engine's tests (its decoders are fuzzed below too) when the run has the time: within
# its first 40 minutes, or always outside CI.
if [ -z "${VORN_CI_START:-}" ] || [ $(($(date +%s) - VORN_CI_START)) -le $((40 * 60)) ]; then
  bash "$here/sanitize.sh" engine
else
  echo "check: the media engine's sanitizer tests left out: past 40 minutes of the run"
fi
# 20 s of fuzzing per target from a fixed seed; under CI (VORN_CI_START set by .ci/run) the
# budget shrinks so that the whole run ends within 80 minutes.
deadline=""
[ -n "${VORN_CI_START:-}" ] && deadline=$((VORN_CI_START + 80 * 60))
FUZZ_SEED="${FUZZ_SEED:-1}" FUZZ_DEADLINE="$deadline" bash "$here/fuzz.sh" "${FUZZ_SECONDS:-20}"
