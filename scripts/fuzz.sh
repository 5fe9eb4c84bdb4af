#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz, fuzzes each for the budget (seconds, default 30),
# then runs every corpus as regression inputs. New crashes land in build-fuzz/findings/<target>/.
# FUZZ_RUNS=N fuzzes each target for N inputs from the fixed seed FUZZ_SEED (default 1) instead
# (at most 60 s each), so that a run is repeatable (CI). Targets named in FUZZ_SKIP (blank-
# separated) are only replayed, not fuzzed (a finding still open). FUZZ_DEADLINE (seconds since
# 1970) shortens the per-target budget so that fuzzing ends about three minutes before it; below
# two seconds a target gets the repeatable FUZZ_RUNS run (default 2000) instead.
set -euo pipefail
budget="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
fuzzdir="$root/testing/fuzz"
build="$root/build-fuzz"

# clang and its runtimes, installed only when missing.
mapfile -t wanted < <(grep -v '^\s*#' "$here/fuzz-packages.txt" | sed 's/\s.*//' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVORN_FUZZ=ON -DVORN_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_targets

targets=()
for src in "$fuzzdir"/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
if [ -n "${FUZZ_DEADLINE:-}" ] && [ -z "${FUZZ_RUNS:-}" ]; then
  share=$(( (FUZZ_DEADLINE - $(date +%s) - 180) / ${#targets[@]} ))
  [ "$share" -lt "$budget" ] && budget=$share
  [ "$budget" -lt 2 ] && FUZZ_RUNS=2000
fi
# The profile and configuration writers sync every file: on tmpfs that costs nothing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR="/dev/shm/vorn-fuzz-$$"; else export TMPDIR="$build/tmp"; fi
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
status=0
for t in "${targets[@]}"; do
  bin="$build/bin/${t}_fuzz"
  dict=()
  [ -f "$fuzzdir/dict/$t.dict" ] && dict=(-dict="$fuzzdir/dict/$t.dict")
  # New inputs go to a scratch corpus; the committed seeds are only read.
  work="$build/work/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  if [[ " ${FUZZ_SKIP:-} " == *" $t "* ]]; then echo "fuzz: $t replayed only"; continue; fi
  limits=(-max_total_time="$budget")
  [ -n "${FUZZ_SEED:-}" ] && limits+=(-seed="$FUZZ_SEED")
  if [ -n "${FUZZ_RUNS:-}" ]; then
    limits=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}" -max_total_time=60)
    rm -rf "$work" && mkdir -p "$work"
    echo "fuzz: $t for $FUZZ_RUNS inputs from seed ${FUZZ_SEED:-1}"
  else
    echo "fuzz: $t for ${budget}s"
  fi
  if ! "$bin" "${dict[@]}" "${limits[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$findings/" "$work" "$fuzzdir/corpus/$t" >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED, see $build/$t.log and $findings/"
    status=1
  fi
done
for t in "${targets[@]}"; do
  echo "fuzz: $t corpus as regression inputs"
  if ! "$build/bin/${t}_fuzz" -runs=0 "$fuzzdir/corpus/$t" >"$build/$t.corpus.log" 2>&1; then
    echo "fuzz: $t corpus FAILED, see $build/$t.corpus.log"
    status=1
  fi
done
rm -rf "$TMPDIR"
[ $status -eq 0 ] && echo "fuzz: all clean"
exit $status
