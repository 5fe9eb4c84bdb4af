#!/usr/bin/env bash
# Demo of qkine against the simulated tracker controller on loopback. Unattended, qkine reads a
# model file of known values (truth.cfg), logs in, writes the model to the controller and makes
# it keep it, changes "AST" behind the service lock (master code) to 0.0000125, writes and saves
# again, clears its model, reads the controller's model back and writes it to recovered.cfg, then
# runs the Test Tracker checks (standard, off centre, backsight) into measure.csv. Every row of
# recovered.cfg (what the controller holds) must equal the truth (AST the typed value) within
# 1e-10, one unit of the file's last decimal; else the demo fails (exit 3).
#
#   bash scripts/qkine-demo.sh          unattended, by a driver script (virtual clock)
#   bash scripts/qkine-demo.sh --show   on the X11 display: click through it yourself (boxes and
#                                       file dialogs are windows to answer)
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. qkine's settings go to a
# fresh Windows folder (FACTORY=1 shows "Test Tracker"), so it uses the built-in address
# 127.0.0.1 and the model file tc7310.cfg there. What ran is kept in $BUILD_DIR/qkine-demo
# ($QKINE_DEMO_WORK when set). QKINE_DEMO_NO_BUILD=1 uses the programs already built (the test
# qkine_demo). QKINE_DEMO_SPOIL=F makes the value typed for AST 1 + F times the intended one:
# QKINE_DEMO_SPOIL=0.05 shows the demo failing.
set -euo pipefail
stage() { echo "qkine-demo: $*"; }  # one line per stage, as it starts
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
  echo "qkine-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

if [ "${QKINE_DEMO_NO_BUILD:-0}" != 1 ]; then
  demo_build simtcu-server qkine QkineRes
fi

work="${QKINE_DEMO_WORK:-$build/qkine-demo}"
rm -rf "$work"
mkdir -p "$work/windows" "$work/run"
export VORN_WINDIR="$work/windows"
unset VORN_UI_SCRIPT VORN_UI_LOG
printf '[USER]\nFACTORY=1\n' >"$VORN_WINDIR/qkine.ini"

# The simulated controller; it ends when its input pipe closes (or on the trap's signal).
stage "starting the simulated controller"
start_server qkine-demo
echo "simulated controller on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  stage "running qkine on the display; waiting for it to close"
  "$build/bin/qkine"
  exit 0
fi

# The truth: a model file of known values (file units; the angles in radians, the offset row
# shifted by 5.428 on the controller). AST is changed to $ast by hand.
keys=(azimuth_beam_tx azimuth_beam_ty azimuth_beam_rx azimuth_beam_ry elevation_beam_tx elevation_beam_tz
  elevation_beam_rx elevation_beam_rz upstream_quadcell_tx upstream_quadcell_ty upstream_quadcell_tz
  upstream_quadcell_rz downstream_quadcell_tx downstream_quadcell_ty downstream_quadcell_rz axis_offset
  axis_nonsquareness tx ty rx ry ast act cal_temp diff_azimuth_beam_tx diff_azimuth_beam_ty
  diff_azimuth_beam_rx diff_azimuth_beam_ry diff_elevation_beam_tx diff_elevation_beam_tz
  diff_elevation_beam_rx diff_elevation_beam_rz diff_upstream_quadcell_tx diff_upstream_quadcell_ty
  diff_axis_nonsquareness diff_tx diff_ty diff_rx diff_ry)
ast=0.0000125
typed="$(awk -v a="$ast" -v f="${QKINE_DEMO_SPOIL:-0}" 'BEGIN { printf "%.10f", a * (1 + f) }')"
[ "${QKINE_DEMO_SPOIL:-0}" = 0 ] || echo "spoiled: AST is typed as $typed instead of $ast"
{
  printf 'configfile = file.cfg\nmodel = 7300\n; level sensor parameters\nlevel_resolution = 16\n'
  printf 'level_scale = 0.0\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\n'
  printf '; Kinematic model parameters that exist in the TCU\n'
  for i in "${!keys[@]}"; do
    case "${keys[$i]}" in
      upstream_quadcell_tz) v=0.0125 ;;
      upstream_quadcell_rz) v=0.0000200 ;;
      downstream_quadcell_rz) v=-0.0000350 ;;
      cal_temp) v=20.5 ;;
      *) v="$(awk -v i="$i" 'BEGIN { printf "%.7f", (i % 2 ? -1 : 1) * (i + 1) * 1.5e-6 }')" ;;
    esac
    printf '%s = %s\n' "${keys[$i]}" "$v"
  done
} >"$work/run/truth.cfg"

cat >"$work/run.script" <<SCRIPT
wait 102
type 1037 "$work/run/truth.cfg"
click 1039
click 1007
expect 1010 text "Logged in"
click 1042
click 1063
select 1041 21
dblclick 1041
wait 134
type 1070 "5071"
click 1
wait 135
type 1072 "$typed"
click 1
wait 102
click 1042
click 1063
click 1043
click 1038
type 1037 "$work/run/recovered.cfg"
click 1040
png "$work/main.png"
click 1049
wait 130
type 1045 "$work/run/measure.csv"
click 1046
click 1047
click 1048
png "$work/test-tracker.png"
click 2
wait 102
click 1011
click 2
SCRIPT
code=0
stage "running qkine by a driver script (login, write the model, read it back, test the tracker); waiting for it to end"
VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/qkine" || code=$?
stage "qkine ended (exit code $code); comparing the model read back with the truth"
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
echo "measure.csv:"
cat "$work/run/measure.csv" 2>/dev/null || echo "(none)"
# The controller's model as read back (recovered.cfg) against the truth, row by row.
rows() { sed -n '/exist in the TCU/,$p' "$1" | sed 1d; }
if [ -f "$work/run/recovered.cfg" ]; then
  awk -v ast="$ast" '
    function abs(x) { return x < 0 ? -x : x }
    NR == FNR { want[$1] = $3; order[++n] = $1; next }
    { got[$1] = $3 }
    END {
      want["ast"] = ast
      bad = 0
      printf "%-28s %16s %16s\n", "row", "controller", "truth"
      for (i = 1; i <= n; ++i) {
        k = order[i]
        ok = (k in got) && abs(got[k] - want[k]) <= 1e-10
        if (!ok) bad = 1
        printf "%-28s %16s %16.10f %s\n", k, (k in got) ? got[k] : "(missing)", want[k], ok ? "ok" : "MISSED"
      }
      if (n != 39) { print "the truth holds " n " rows"; bad = 1 }
      exit bad ? 3 : 0
    }' <(rows "$work/run/truth.cfg") <(rows "$work/run/recovered.cfg") || code=3
else
  echo "no recovered.cfg"
  code=3
fi
echo "pictures: $work/main.png $work/test-tracker.png"
[ "$code" = 0 ] && echo "qkine-demo: passed (39 rows within 1e-10)" || echo "qkine-demo: FAILED (exit code $code)"
exit "$code"
