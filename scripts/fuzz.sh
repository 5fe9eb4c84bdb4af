#!/usr/bin/env bash
# Builds the libFuzzer targets in the checks' clang tree (build-asan, shared with the sanitizer
# tests: scripts/asan-tree.sh), fuzzes each for the budget (seconds, default 30), as many targets
# at a time as there are cores, then runs every corpus as regression inputs. New crashes land in
# build-asan/findings/<target>/.
# FUZZ_RUNS=N fuzzes each target for N inputs from the fixed seed FUZZ_SEED (default 1) instead
# (at most 60 s each), so that a run is repeatable (CI). Targets named in FUZZ_SKIP (blank-
# separated) are only replayed, not fuzzed (a finding still open). FUZZ_DEADLINE (seconds since
# 1970) shortens the per-target budget so that fuzzing ends about three minutes before it; below
# two seconds a target gets the repeatable FUZZ_RUNS run (default 2000) instead. FUZZ_STEP=build,
# fuzz or replay does only that step (default all three).
set -euo pipefail
budget="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
fuzzdir="$root/testing/fuzz"
step="${FUZZ_STEP:-all}"
source "$here/asan-tree.sh"
build="$(asan_tree)"
if [ "$step" = all ] || [ "$step" = build ]; then
  cmake --build "$build" --parallel "$(nproc)" --target fuzz_targets
fi
[ "$step" = build ] && exit 0

targets=()
for src in "$fuzzdir"/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
jobs="${FUZZ_JOBS:-$(nproc)}"
if [ -n "${FUZZ_DEADLINE:-}" ] && [ -z "${FUZZ_RUNS:-}" ]; then
  rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
  share=$(( (FUZZ_DEADLINE - $(date +%s) - 180) / rounds ))
  [ "$share" -lt "$budget" ] && budget=$share
  [ "$budget" -lt 2 ] && FUZZ_RUNS=2000
fi
# The profile and configuration writers sync every file: on tmpfs that costs nothing. Each target
# has its own temporary folder, since targets run side by side.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp="/dev/shm/vorn-fuzz-$$"; else tmp="$build/tmp"; fi
rm -rf "$tmp"
mkdir -p "$tmp"
failed="$tmp/failed"
: >"$failed"

fuzz_one() {
  local t="$1" bin="$build/bin/${1}_fuzz" dict=() limits work findings
  [ -f "$fuzzdir/dict/$t.dict" ] && dict=(-dict="$fuzzdir/dict/$t.dict")
  # New inputs go to a scratch corpus; the committed seeds are only read.
  work="$build/work/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings" "$tmp/$t"
  limits=(-max_total_time="$budget")
  [ -n "${FUZZ_SEED:-}" ] && limits+=(-seed="$FUZZ_SEED")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    limits=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}" -max_total_time=60)
    rm -rf "$work" && mkdir -p "$work"
    echo "fuzz: $t for $FUZZ_RUNS inputs from seed ${FUZZ_SEED:-1}"
  else
    echo "fuzz: $t for ${budget}s"
  fi
  if ! TMPDIR="$tmp/$t" "$bin" "${dict[@]}" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$findings/" "$work" "$fuzzdir/corpus/$t" >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED, see $build/$t.log and $findings/"
    echo "$t" >>"$failed"
  fi
}

replay_one() {
  local t="$1"
  mkdir -p "$tmp/$t"
  echo "fuzz: $t corpus as regression inputs"
  if ! TMPDIR="$tmp/$t" "$build/bin/${t}_fuzz" -runs=0 "$fuzzdir/corpus/$t" >"$build/$t.corpus.log" 2>&1; then
    echo "fuzz: $t corpus FAILED, see $build/$t.corpus.log"
    echo "$t" >>"$failed"
  fi
}

# Runs "$1 <target>" for every target, $jobs at a time.
each_target() {
  local fn="$1" t running=0
  for t in "${targets[@]}"; do
    if [ "$fn" = fuzz_one ] && [[ " ${FUZZ_SKIP:-} " == *" $t "* ]]; then echo "fuzz: $t replayed only"; continue; fi
    if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    "$fn" "$t" &
    running=$((running + 1))
  done
  wait || true
}

[ "$step" = replay ] || each_target fuzz_one
[ "$step" = fuzz ] || each_target replay_one
status=0
[ -s "$failed" ] && status=1
rm -rf "$tmp"
[ $status -eq 0 ] && echo "fuzz: all clean"
exit $status
