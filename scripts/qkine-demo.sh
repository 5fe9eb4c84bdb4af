#!/usr/bin/env bash
# Demo of qkine against the simulated tracker controller on loopback: qkine writes a first model
# file, logs in, reads the controller's kinematic model, changes "AST" behind the service lock
# (master code), writes the model to the controller and makes it keep it, writes the model file
# again, then runs the Test Tracker checks (standard, off centre, backsight) into measure.csv.
#
#   bash scripts/qkine-demo.sh          unattended, by a driver script (virtual clock)
#   bash scripts/qkine-demo.sh --show   on the X11 display: click through it yourself (boxes and
#                                       file dialogs are windows to answer)
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. qkine's settings go to a
# fresh Windows folder (FACTORY=1 shows "Test Tracker"), so it uses the built-in address
# 127.0.0.1 and the model file tc7310.cfg there. What ran is kept in $BUILD_DIR/qkine-demo.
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
  echo "qkine-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

bash "$root/scripts/setup.sh"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target simtcu-server qkine QkineRes >/dev/null

work="$build/qkine-demo"
rm -rf "$work"
mkdir -p "$work/windows" "$work/run"
export VORN_WINDIR="$work/windows"
unset VORN_UI_SCRIPT VORN_UI_LOG
printf '[USER]\nFACTORY=1\n' >"$VORN_WINDIR/qkine.ini"

# The simulated controller; it ends when its input pipe closes (or on the trap's signal).
start_server qkine-demo
echo "simulated controller on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  "$build/bin/qkine"
  exit 0
fi

cat >"$work/run.script" <<SCRIPT
box "Overwrite existing file?" yes
wait 102
click 1040
click 1007
expect 1010 text "Logged in"
click 1038
select 1041 21
dblclick 1041
wait 134
type 1070 "5071"
click 1
wait 135
type 1072 "0.0000125"
click 1
wait 102
click 1042
click 1063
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
VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/qkine"

echo "model file $VORN_WINDIR/tc7310.cfg (the 39 rows):"
sed -n '/exist in the TCU/,$p' "$VORN_WINDIR/tc7310.cfg" | sed 1d | grep -E '^(ast|upstream_quadcell_tz|tx) '
echo "measure.csv:"
cat "$work/run/measure.csv"
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
echo "pictures: $work/main.png $work/test-tracker.png"
