#!/usr/bin/env bash
# Runs JUnit test classes in the i386 Java VM with a fresh Windows folder in which the test COM
# servers are registered. Under an emulator (qemu-i386) the VM runs interpreted (-Xint).
# With QBRIDGE_XVFB=1 the VM gets a display of its own (Xvfb on a free display, -displayfd) when Xvfb is installed.
# Usage: run_java.sh <emulator or ""> <java> <classpath> <bin folder> <comsrv-register> <export list> class...
set -euo pipefail
emulator="$1" java="$2" cp="$3" bin="$4" register="$5" exports="$6"
shift 6
dir="$(mktemp -d /tmp/qbridge-java-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
export VORN_WINDIR="$dir"
run=()
flags=()
if [ -n "$emulator" ]; then
  run=("$emulator" -L /)
  flags=(-Xint)
fi
# The main classes by name (the i386 VM cannot list folders of a file system with 64-bit inodes).
(cd "${cp%%:*}" && find . -name '*.class' | sed 's|^\./||; s|\.class$||; s|/|.|g' | sort) > "$dir/classes.txt"
"${run[@]}" "$register" "$bin/comsrv_auto.so" "$bin/comsrv_lic.so" "$bin/comsrv_dual.so" >/dev/null
[ -f "$bin/comsrv_ctl.so" ] && "${run[@]}" "$register" "$bin/comsrv_ctl.so" >/dev/null
xvfb=""
if [ "${QBRIDGE_XVFB:-}" = 1 ] && command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$dir/display" 2>/dev/null &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$dir/display")"
fi
"${run[@]}" "$java" "${flags[@]}" -Xss2m -Djava.library.path="$bin" -Dqbridge.bin="$bin" \
  -Dqbridge.exports="$exports" -Dqbridge.classes="$dir/classes.txt" -XX:ErrorFile=/tmp/qbridge_hs_err_%p.log -cp "$cp" org.junit.runner.JUnitCore "$@"
