#!/usr/bin/env bash
# Demo of Qrange, the distance-meter compensation, against the simulated controller's
# distance-meter bench on loopback. The bench's carriage walks by itself: out to each set
# distance when a point's measurement starts, home again after the point is taken. Qrange homes,
# measures the home point and the home mirror, the 12 points from 5 to 6 m and the coarse-range
# point at 11 m with closure checks after the 7th and the last, runs Qspread and Qcyclic, and
# writes the fitted parameters to the controller.
#
#   bash scripts/qrange-demo.sh          unattended, by a driver script; prints the fitted and
#                                        the true parameters
#   bash scripts/qrange-demo.sh --show   on the X11 display in real time: click through it
#                                        yourself (press Closure Check once the carriage is home)
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. Settings, exchange files and
# logs go to fresh folders under $BUILD_DIR/qrange-demo.
set -euo pipefail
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
  echo "qrange-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

bash "$root/scripts/setup.sh"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target simtcu-server Qrange QrangeEnglish Qspread Qcyclic >/dev/null

work="$build/qrange-demo"
rm -rf "$work"
mkdir -p "$work/windows" "$work/data" "$work/run"
export VORN_WINDIR="$work/windows" VORN_DATADIR="$work/data"
unset VORN_UI_SCRIPT VORN_UI_LOG VORN_PROGDIR
cat >"$work/windows/S10234.cfg" <<'CFG'
model = 7300 ; kinematic model
level_scale = -0.05
level_scale_coeffC = 0.0
level_scale_tempC = 20.0
level_resolution = 1.0
CFG
printf '[TRACKER]\nTEMPCOMP_ON=0\nS10234=%s\n' "$work/windows/S10234.cfg" >"$work/windows/qlink.ini"
printf '[Languages]\nSelectedLanguage=English\n[Settings]\nNumberPoints=12\nMinRange=5.0\nMaxRange=6.0\nAutoStableDetect=1\nViewer=cat\n' \
  >"$work/windows/Qrange.ini"

# The simulated controller with its bench; it ends when its input pipe closes (or on the trap's signal).
start_server qrange-demo --adm-bench 12,5.0,6.0,11.0
echo "simulated controller with the distance-meter bench on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  "$build/bin/Qrange" 127.0.0.1
else
  cat >"$work/run.script" <<SCRIPT
clock virtual
wait 135
click 1030
wait 136
click 1
wait 102
until 1002 enabled
click 1002
until 1002 enabled
click 1002
wait 130
png "$work/results.png"
click 1
SCRIPT
  VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/Qrange" 127.0.0.1
fi

echo "results log $VORN_DATADIR/admresults.log:"
cat "$VORN_DATADIR/admresults.log" 2>/dev/null || echo "(none)"
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
# Fitted (results.adm, in file order) against the bench's truth.
if [ -f "$VORN_DATADIR/results.adm" ]; then
  mapfile -t r <"$VORN_DATADIR/results.adm"
  truth="$(sed -n 's/^adm-true //p' "$work/server.out")"
  tv() { awk -v k="$1" '{for (i = 1; i < NF; i += 2) if ($i == k) print $(i + 1)}' <<<"$truth"; }
  cycle="${r[0]}"
  printf '%-28s %18s %18s\n' "" "fitted" "true"
  printf '%-28s %18.6f %18s\n' "offset A2 (um, mod cycle)" "${r[1]}" \
    "$(awk -v a="$(tv A2)" -v c="$cycle" 'BEGIN { printf "%.6f", a - c * int(a / c) }')"
  printf '%-28s %18.6f %18.6f\n' "first-order amplitude (um)" "${r[2]}" "$(tv A3)"
  printf '%-28s %18.6f %18.6f\n' "first-order phase (rad)" "${r[3]}" "$(tv A4)"
  printf '%-28s %18.6f %18.6f\n' "second-order amplitude (um)" "${r[4]}" "$(tv A5)"
  printf '%-28s %18.6f %18.6f\n' "second-order phase (rad)" "${r[5]}" "$(tv A6)"
  printf '%-28s %18.3f %18.3f\n' "coarse scale B1 x 1e6" "${r[6]}" "$(awk -v b="$(tv B1)" 'BEGIN { print b * 1e6 }')"
  printf '%-28s %18.3f %18.3f\n' "coarse offset B2 x 1e6" "${r[7]}" "$(awk -v b="$(tv B2)" 'BEGIN { print b * 1e6 }')"
  echo "(the fitted offset also holds the whole cycles below point 0's phase and 2 pi m A1;"
  echo " see compensation/qrange/README.md)"
fi
[ -f "$work/results.png" ] && echo "picture: $work/results.png"
exit 0
