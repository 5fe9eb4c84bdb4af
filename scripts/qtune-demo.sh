#!/usr/bin/env bash
# Demo of Qtune against the simulated tracker controller: the unattended TAC road. A fresh work
# folder (cal.ini with MenuOption 5, qlink.ini, a nominal configuration file, an empty report
# database made by QtuneMakeDb); kinematic errors injected into the simulated tracker; the real
# Qtune code run against it on the virtual clock, controller and scene operator in the same
# process (qtune_demo_run), the clicks from a driver script: start-up check, pointing menu, TAC
# part 0 (the operator carries the target to each position by himself, the script presses
# Continue at the two mirror stages), after-TAC "save and finish", closing check, exit. It prints
# the injected, start and recovered values, the backsight errors before and after and the report
# number, and fails when a value misses the injected one by more than 1 % of it (the recovered
# values come within about 0.1 %).
#
#   bash scripts/qtune-demo.sh [index=value ...]   unattended (default errors: 0=3e-5 4=-2e-5
#                                                  19=1.5e-5 22=2.5e-5)
#   bash scripts/qtune-demo.sh --show [index=value ...]
#                                                  the same road on the X11 display in real time
#                                                  against simtcu-server (its scene operator
#                                                  carries the target); click through it yourself
#
# Qtune's folder (cal.ini, the run log) is $BUILD_DIR/qtune-demo/prog, its data folder (the report
# database) $BUILD_DIR/qtune-demo/data.
# QTUNE_DEMO_NO_BUILD=1 uses the programs already built (the test qtune_demo).
# QTUNE_DEMO_SPOIL=F gives the simulated head the injected values times 1 + F while they are
# still checked against the injected ones: QTUNE_DEMO_SPOIL=0.05 shows the demo failing.
set -euo pipefail
stage() { echo "qtune-demo: $*"; }  # one line per stage, as it starts
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"

show=0
if [ "${1:-}" = "--show" ]; then
  show=1
  shift
fi
errors=()
for a in "$@"; do
  case "$a" in
    [0-9]*=*) errors+=("$a") ;;
    *) echo "usage: $0 [--show] [index=value ...]" >&2; exit 2 ;;
  esac
done
if [ "$show" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "qtune-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

if [ "${QTUNE_DEMO_NO_BUILD:-0}" != 1 ]; then
  demo_build simtcu-server Qtune QtuneEnglish QtuneMakeDb qtune_demo_run
fi

work="${QTUNE_DEMO_WORK:-$build/qtune-demo}"
stage "preparing the folders and the report database in $work"
rm -rf "$work"
mkdir -p "$work/windows" "$work/prog" "$work/run" "$work/data"
export VORN_WINDIR="$work/windows" VORN_PROGDIR="$work/prog" VORN_DATADIR="$work/data"
unset VORN_UI_SCRIPT VORN_UI_LOG
ln -s "$build/bin/QtuneEnglish.so" "$work/prog/QtuneEnglish.so"
cp "$root/qtune/res/VORNQTUNE.HLP" "$work/prog/"
"$build/bin/QtuneMakeDb" "$work/data/Qtune.mdb"
printf '[Gen]\nUser=demo\nTNum=7\n[Pointing]\nMenuOption=5\n[Languages]\nSelectedLanguage=English\n' \
  >"$work/prog/cal.ini"
echo "model = 7300 ; kinematic model" >"$work/windows/S10234.cfg"
printf '[TRACKER]\nTEMPCOMP_ON=0\nS10234=%s\n' "$work/windows/S10234.cfg" >"$work/windows/qlink.ini"

cd "$work/run"
if [ "$show" = 1 ]; then
  # The simulated controller with the TAC scene; it ends when its input pipe closes.
  stage "starting the simulated controller with the TAC scene"
  start_server qtune-demo --tac-scene "${errors[*]:-}"
  echo "simulated controller on 127.0.0.1:$port"
  stage "running Qtune on the display; waiting for it to close"
  "$build/bin/Qtune" 127.0.0.1
  exit 0
fi

cat >"$work/run.script" <<SCRIPT
clock virtual
box 61311 yes
box 61273 yes
wait 212
png "$work/start-check.png"
wait 164
click 1051
wait 155
click 1036
click 1050
expect 1053 text "TAC"
png "$work/pointing-menu.png"
click 1029
wait 131
until 1031 enabled
click 1031
until 1031 enabled
click 1031
wait 173
png "$work/after-tac.png"
click 1028
wait 155
click 1044
wait 164
click 1044
SCRIPT
code=0
stage "running Qtune against the simulated controller by a driver script (start check, TAC, report); waiting for it to end"
VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/qtune_demo_run" "${errors[@]}" || code=$?
stage "Qtune ended (exit code $code); checking what it left"
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
if command -v sqlite3 >/dev/null; then
  echo "reports in the database: $(sqlite3 "$work/data/Qtune.mdb" "SELECT COUNT(*) FROM PT_Comp" 2>/dev/null || echo '?')"
fi
echo "pictures: $work/start-check.png $work/pointing-menu.png $work/after-tac.png"
[ "$code" = 0 ] && echo "qtune-demo: passed" || echo "qtune-demo: FAILED (exit code $code)"
exit "$code"
