#!/usr/bin/env bash
# Demo of Qsight against the simulated tracker controller on loopback: the simulated head has
# known aim errors (about 1e-5) and a simulated operator who mounts and removes the aperture
# targets when asked; Qsight logs in, runs the routine aim compensation (test paths, two-face
# backsights, off-axis maps), solves, and writes the parameters to the configuration file and
# the controller. The recovered parameters are printed beside the true ones.
#
#   bash scripts/qsight-demo.sh          unattended, by a driver script (virtual clock)
#   bash scripts/qsight-demo.sh --show   on the X11 display in real time: answer the prompts
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. Qsight uses the built-in
# address 127.0.0.1. What ran is kept in $BUILD_DIR/qsight-demo.
set -euo pipefail
stage() { echo "qsight-demo: $*"; }  # one line per stage, as it starts
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"

show=0
case "${1:-}" in
  "") ;;
  --show) show=1 ;;
  *) echo "usage: $0 [--show]" >&2; exit 2 ;;
esac
if [ "$show" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "qsight-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

demo_build simtcu-server Qsight QsightRes

work="$build/qsight-demo"
rm -rf "$work"
mkdir -p "$work/windows" "$work/prog" "$work/run"
export VORN_WINDIR="$work/windows" VORN_PROGDIR="$work/prog"
unset VORN_UI_SCRIPT VORN_UI_LOG
ln -s "$build/bin/QsightRes.so" "$work/prog/QsightRes.so"

# Nine test-path directions beside the program; a nominal configuration file for the serial.
{
  echo 9
  for i in 0 1 2 3 4 5 6 7 8; do
    awk -v i="$i" 'BEGIN { printf "%.6f %.6f\n", -2.8 + 0.7 * i, 0.6 + 0.2 * i }'
  done
} >"$work/prog/cal.in"
{
  echo "model = 7300 ; kinematic model"
} >"$work/windows/S10234.cfg"
printf '[TRACKER]\nTEMPCOMP_ON=0\nS10234=%s\n' "$work/windows/S10234.cfg" >"$work/windows/qlink.ini"
printf '[Parameters]\nSamplesPerObservation=100\n' >"$work/run/cal.ini"

stage "starting the simulated controller with 11 aim errors and its operator"
start_server qsight-demo --aim-errors 11 --operator
echo "simulated controller on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  stage "running Qsight on the display; waiting for it to close"
  "$build/bin/Qsight"
else
  cat >"$work/run.script" <<SCRIPT
wait 103
click 1
wait 104
click 1
wait 104
click 1
wait 104
click 1
wait 104
click 1
wait 104
click 1
wait 103
click 1
SCRIPT
  stage "running Qsight by a driver script (nine test-path directions, two faces); waiting for it to end"
  VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/Qsight"
fi
stage "Qsight ended; comparing the recovered parameters with the true ones"

echo "RacRaw.dat: $work/run/RacRaw.dat"
echo "parameter                      true            recovered"
while read -r _ index value; do
  line="$(grep -v '^model' "$work/windows/S10234.cfg" | sed -n "$((index + 1))p" || true)"
  printf '%3d %-26s %14.8e  %s\n' "$index" "$(echo "$line" | cut -d= -f1)" "$value" \
    "$(echo "$line" | cut -d= -f2 | cut -d';' -f1)"
done < <(grep '^true ' "$work/server.out")
