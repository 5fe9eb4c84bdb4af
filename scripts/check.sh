#!/usr/bin/env bash
# The checks CI runs after the test suite: the tests of the libraries that read controller
# replies, parameter and exchange files and network input under AddressSanitizer and UBSan, then
# every fuzz target over its corpus plus a repeatable run of fresh inputs. The sanitizer part is
# trimmed to those libraries to fit CI's time on two cores; `scripts/sanitize.sh` with no
# arguments also covers the engine, the geometry database, the shapes and the programs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/sanitize.sh" qlink qconf admfiles control
# qstore_records has an open finding (testing/fuzz/README.md): replayed, not fuzzed.
FUZZ_RUNS="${FUZZ_RUNS:-2000}" FUZZ_SKIP="${FUZZ_SKIP:-qstore_records}" bash "$here/fuzz.sh"
