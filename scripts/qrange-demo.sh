#!/usr/bin/env bash
# Demo of Qrange, the distance-meter compensation, against the simulated controller's
# distance-meter bench on loopback. The bench's carriage walks by itself: out to each set
# distance when a point's measurement starts, home again after the point is taken. Qrange homes,
# measures the home point and the home mirror, the 12 points from 5 to 6 m and the coarse-range
# point at 11 m with closure checks after the 7th and the last, runs Qspread and Qcyclic, and
# writes the fitted parameters to the controller.
#
#   bash scripts/qrange-demo.sh          unattended, by a driver script; prints the fitted and
#                                        the true parameters and fails (exit 3) when one misses
#                                        its bound (below)
#   bash scripts/qrange-demo.sh --show   on the X11 display in real time: click through it
#                                        yourself (press Closure Check once the carriage is home)
#
# Bounds of the fitted against the bench's true values (the fit comes within a tenth of them):
# amplitudes 0.1 %, phases 1 mrad, offset 0.05 um (against the true offset less 2 pi m A1, m the
# whole cycles in the home distance, modulo the cycle: compensation/qrange/README.md), relative
# scale error 1 %, coarse scale and offset 1e-6 relative. The parameters must also have been
# written to the controller ("Parameters written to the tracker." in the history log).
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. Settings, exchange files and
# logs go to fresh folders under $BUILD_DIR/qrange-demo ($QRANGE_DEMO_WORK when set).
# QRANGE_DEMO_NO_BUILD=1 uses the programs already built (the test qrange_demo).
# QRANGE_DEMO_SPOIL=F puts a solver beside Qrange that runs Qcyclic and then makes the
# first-order amplitude 1 + F times the fitted one: QRANGE_DEMO_SPOIL=0.05 shows the demo failing.
set -euo pipefail
stage() { echo "qrange-demo: $*"; }  # one line per stage, as it starts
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

if [ "${QRANGE_DEMO_NO_BUILD:-0}" != 1 ]; then
  demo_build simtcu-server Qrange QrangeEnglish Qspread Qcyclic
fi
spoil="${QRANGE_DEMO_SPOIL:-0}"

work="${QRANGE_DEMO_WORK:-$build/qrange-demo}"
rm -rf "$work"
mkdir -p "$work/windows" "$work/data" "$work/run" "$work/prog"
export VORN_WINDIR="$work/windows" VORN_DATADIR="$work/data" VORN_PROGDIR="$work/prog"
unset VORN_UI_SCRIPT VORN_UI_LOG
# The program's folder: the language library and the two solvers.
ln -s "$build/bin/QrangeEnglish.so" "$work/prog/QrangeEnglish.so"
ln -s "$build/bin/Qspread" "$work/prog/Qspread"
if [ "$spoil" = 0 ]; then
  ln -s "$build/bin/Qcyclic" "$work/prog/Qcyclic"
else
  cat >"$work/prog/Qcyclic" <<SOLVER
#!/bin/sh
"$build/bin/Qcyclic" || exit \$?
awk -v f="$spoil" 'NR == 3 { printf "%.17g\\n", \$1 * (1 + f); next } { print }' "\$VORN_DATADIR/results.adm" >"\$VORN_DATADIR/results.tmp" &&
  mv "\$VORN_DATADIR/results.tmp" "\$VORN_DATADIR/results.adm"
SOLVER
  chmod +x "$work/prog/Qcyclic"
  echo "spoiled: the first-order amplitude is made 1 + $spoil times what Qcyclic fitted"
fi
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
stage "starting the simulated controller with the distance-meter bench"
start_server qrange-demo --adm-bench 12,5.0,6.0,11.0
echo "simulated controller with the distance-meter bench on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  stage "running Qrange on the display; waiting for it to close"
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
  stage "running Qrange by a driver script (home, mirror, 13 points, two closure checks, Qcyclic); waiting for it to end"
  VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/Qrange" 127.0.0.1
fi
stage "Qrange ended; comparing the fitted parameters with the bench's true ones"

echo "results log $VORN_DATADIR/admresults.log:"
cat "$VORN_DATADIR/admresults.log" 2>/dev/null || echo "(none)"
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
# Fitted (results.adm, in file order) against the bench's truth, each within its bound.
code=0
if [ -f "$VORN_DATADIR/results.adm" ]; then
  truth="$(sed -n 's/^adm-true //p' "$work/server.out")"
  home=1.5  # the bench's home distance (m), simtcu's default
  awk -v truth="$truth" -v home="$home" '
    BEGIN {
      n = split(truth, t, " ")
      for (i = 1; i < n; i += 2) tv[t[i]] = t[i + 1]
      pi = atan2(0, -1)
      bad = 0
    }
    { r[NR] = $1 }
    function abs(x) { return x < 0 ? -x : x }
    function check(name, fitted, want, bound, unit) {
      ok = abs(fitted - want) <= bound
      if (!ok) bad = 1
      printf "%-32s %20.9g %20.9g  +-%-10.3g %s %s\n", name, fitted, want, bound, unit, ok ? "ok" : "MISSED"
    }
    END {
      if (NR != 15) { print "results.adm holds " NR " lines, not 15"; exit 3 }
      cycle = r[1]
      m = int(home * 1e6 / cycle)
      a2 = tv["A2"] - 2 * pi * m * tv["A1"]
      a2 -= cycle * int(a2 / cycle)
      if (a2 < 0) a2 += cycle
      printf "%-32s %20s %20s  %-12s\n", "", "fitted", "true", "bound"
      check("offset A2 less 2 pi m A1", r[2], a2, 0.05, "um")
      check("first-order amplitude", r[3], tv["A3"], 1e-3 * tv["A3"], "um")
      check("first-order phase", r[4], tv["A4"], 1e-3, "rad")
      check("second-order amplitude", r[5], tv["A5"], 1e-3 * tv["A5"], "um")
      check("second-order phase", r[6], tv["A6"], 1e-3, "rad")
      check("coarse scale B1 x 1e6", r[7], tv["B1"] * 1e6, 1e-6 * tv["B1"] * 1e6, "")
      check("coarse offset B2 x 1e6", r[8], tv["B2"] * 1e6, 1e-6 * tv["B2"] * 1e6, "")
      rse = -tv["A1"] / (cycle / (2 * pi))
      check("relative scale error", r[9], rse, 1e-2 * abs(rse), "")
      exit bad ? 3 : 0
    }' "$VORN_DATADIR/results.adm" || code=3
else
  echo "no results.adm"
  code=3
fi
if ! grep -q "Parameters written to the tracker." "$VORN_DATADIR/admhist.log" 2>/dev/null; then
  echo "the parameters were not written to the controller"
  code=3
fi
[ -f "$work/results.png" ] && echo "picture: $work/results.png"
[ "$code" = 0 ] && echo "qrange-demo: passed" || echo "qrange-demo: FAILED (exit code $code)"
exit "$code"
