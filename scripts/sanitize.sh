#!/usr/bin/env bash
# Builds the tests of the libraries that read outside input (files, controller replies, network,
# bitstreams) with AddressSanitizer and UndefinedBehaviorSanitizer in the checks' clang tree
# (build-asan, shared with the fuzz targets: scripts/asan-tree.sh) and runs them.
# Labels: the arguments, else the list below. SANITIZE_STEP=build only builds (with the targets of
# SANITIZE_EXTRA_TARGETS too), SANITIZE_STEP=test only runs what was built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/asan-tree.sh"
labels=("$@")
[ ${#labels[@]} -gt 0 ] || labels=(qlink qconf admfiles engine control client qstore qshape qtune qrange qsight stg)
step="${SANITIZE_STEP:-all}"
build="$(asan_tree)"

if [ "$step" != test ]; then
  # Only the test programs of those labels (with what they run beside them) are built.
  # The target list is read whole first: grep -q quitting early would break ninja's pipe, and
  # under pipefail a label whose target was found would count as absent.
  present=()
  targets="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
  for l in "${labels[@]}"; do
    if grep -q "^tests_$l:" <<<"$targets"; then present+=("tests_$l"); else echo "sanitize: no tests carry the label $l"; fi
  done
  [ ${#present[@]} -gt 0 ] || { echo "sanitize: no tests carry the labels ${labels[*]}"; exit 1; }
  # shellcheck disable=SC2086
  cmake --build "$build" --parallel "$(nproc)" --target "${present[@]}" ${SANITIZE_EXTRA_TARGETS:-}
fi
[ "$step" = build ] && exit 0
regex="^($(IFS='|'; echo "${labels[*]}"))\$"
source "$root/scripts/phase.sh"
ctest_costs "$build" asan
cd "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest -L "$regex" -LE demo --output-on-failure --parallel "$(( $(nproc) * 2 ))" --timeout 600
