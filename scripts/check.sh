#!/usr/bin/env bash
# The checks CI runs after the test suite: the tests of the libraries that read controller
# replies, parameter and exchange files, geometry-database records and network input under
# AddressSanitizer and UBSan, then every fuzz target over its corpus plus a repeatable run of
# fresh inputs. The sanitizer part is trimmed to those libraries to fit CI's time on two cores
# (a fresh clone, two cores, no compiler cache: about 16 minutes for the sanitizer build and
# tests, 5 for the fuzz build and runs); `scripts/sanitize.sh` with no arguments also covers the
# engine's decoders (fuzzed here), the shapes and the programs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/sanitize.sh" qlink qconf admfiles control client qstore
FUZZ_RUNS="${FUZZ_RUNS:-2000}" bash "$here/fuzz.sh"
