#!/usr/bin/env bash
# Demo of Qtune against the simulated tracker controller on loopback: an empty report database
# made by QtuneMakeDb, the start-up check (report database, login, firmware version, ambient
# temperature, kinematic model), then the main menu: its help line, the pointing menu with the
# TAC run type picked, and the exit questions.
#
#   bash scripts/qtune-demo.sh          unattended, by a driver script (virtual clock)
#   bash scripts/qtune-demo.sh --show   on the X11 display: click through it yourself (boxes take
#                                       their default buttons)
#
# The controller's port is $VORN_TCU_PORT when set, else a free one. Qtune's folder (cal.ini,
# the database, the run log) is $BUILD_DIR/qtune-demo/prog.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

show=0
case "${1:-}" in
  "") ;;
  --show) show=1 ;;
  *) echo "usage: $0 [--show]" >&2; exit 2 ;;
esac
if [ "$show" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "qtune-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

bash "$root/scripts/setup.sh"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target simtcu-server Qtune QtuneEnglish QtuneMakeDb >/dev/null

work="$build/qtune-demo"
rm -rf "$work"
mkdir -p "$work/windows" "$work/prog" "$work/run"
export VORN_WINDIR="$work/windows" VORN_PROGDIR="$work/prog"
unset VORN_UI_SCRIPT VORN_UI_LOG
ln -s "$build/bin/QtuneEnglish.so" "$work/prog/QtuneEnglish.so"
cp "$root/qtune/res/VORNQTUNE.HLP" "$work/prog/"
"$build/bin/QtuneMakeDb" "$work/prog/Qtune.mdb"
printf '[Gen]\nUser=demo\nTNum=7\n[Pointing]\nMenuOption=5\n[Languages]\nSelectedLanguage=English\n' \
  >"$work/prog/cal.ini"
echo "model = 7300 ; kinematic model" >"$work/windows/S10234.cfg"
printf '[TRACKER]\nTEMPCOMP_ON=0\nS10234=%s\n' "$work/windows/S10234.cfg" >"$work/windows/qlink.ini"

# The simulated controller (with Qtune's controller state); it ends when its input pipe closes.
mkfifo "$work/server.in"
"$build/bin/simtcu-server" --port "${VORN_TCU_PORT:-0}" --aim-errors 0 \
  <"$work/server.in" >"$work/server.out" 2>&1 &
server=$!
exec 3>"$work/server.in"
stop_server() {
  exec 3>&- || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
trap stop_server EXIT
for _ in $(seq 50); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/^port //p' "$work/server.out")"
[ -n "$port" ] || { echo "qtune-demo: the simulator did not start:" >&2; cat "$work/server.out" >&2; exit 1; }
export VORN_TCU_PORT="$port"
echo "simulated controller on 127.0.0.1:$port"

cd "$work/run"
if [ "$show" = 1 ]; then
  "$build/bin/Qtune" 127.0.0.1
  exit 0
fi

cat >"$work/run.script" <<SCRIPT
box 61311 yes
box 61273 yes
wait 212
png "$work/start-check.png"
wait 164
hover 1051
expect 1047 string 61298
png "$work/main-menu.png"
click 1051
wait 155
click 1036
expect 1048 enabled 1
click 1050
expect 1053 text "TAC"
png "$work/pointing-menu.png"
click 1044
wait 164
click 1044
SCRIPT
code=0
VORN_UI_SCRIPT="$work/run.script" VORN_UI_LOG="$work/ui.log" "$build/bin/Qtune" 127.0.0.1 || code=$?
echo "Qtune ended with exit code $code"
if command -v sqlite3 >/dev/null; then
  echo "report database $work/prog/Qtune.mdb, tables:"
  sqlite3 "$work/prog/Qtune.mdb" "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'" |
    tr '\n' ' '
  echo
fi
if [ -s "$work/ui.log" ]; then
  echo "boxes shown:"
  cat "$work/ui.log"
fi
echo "pictures: $work/start-check.png $work/main-menu.png $work/pointing-menu.png"
exit "$code"
