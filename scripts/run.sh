#!/usr/bin/env bash
# Builds and runs the main job against the embedded simulated tracker controller.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
BUILD_DIR="$build" bash "$root/scripts/build.sh" >/dev/null
exec "$build/bin/vorn-mainjob" "$@"
