#!/usr/bin/env bash
# Builds the main job (its target and the libraries it links, nothing else) and runs it with the
# given arguments; without --host it runs against the embedded simulated tracker controller.
# The build's progress goes to stderr, the job's report to stdout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  echo "run: configuring $build" >&2
  cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
fi
echo "run: building vorn-mainjob (first time: a few minutes)" >&2
start=$SECONDS
cmake --build "$build" --target vorn-mainjob --parallel "$(nproc)" >&2
echo "run: built in $((SECONDS - start)) s" >&2
exec "$build/bin/vorn-mainjob" "$@"
