#!/usr/bin/env bash
# Demo of the older tracker's service tools against the simulated older controller on loopback:
# qflash loads a generated firmware image (2.6.0 onto the simulator's 2.5.1), then Qtherm reads
# the temperature-input configuration, sets the new air-sensor style on jacks 0, 2, 4 and 6,
# writes it and makes the controller keep it. Unattended, it then compares what the simulated
# controller received with the truth, allowing no difference: the stored image byte for byte
# equal to image.dat, the air-sensor style 1 on jacks 0, 2, 4, 6 and 0 elsewhere, the material
# styles 0, and the configuration kept (savecfg); else it fails (exit 3).
#
#   bash scripts/service-demo.sh          unattended, by driver scripts (virtual clock)
#   bash scripts/service-demo.sh --show   on the X11 display: click "Install Firmware", then
#                                         configure the jacks in Qtherm yourself (boxes and
#                                         file dialogs are windows to answer)
#
# The controller's command port is $VORN_OTCU_PORT when set, else a free one. The programs'
# settings go to a fresh Windows folder, so they use the built-in address 127.0.0.1. What ran
# is kept in $BUILD_DIR/service-demo ($SERVICE_DEMO_WORK when set; logs, pictures of the
# dialogs, what each controller received in received-<revision>). SERVICE_DEMO_NO_BUILD=1 uses
# the programs already built (the test service_demo). SERVICE_DEMO_SPOIL=1 makes Qtherm's
# script select jack 6 alone (no Shift): the demo then fails.
set -euo pipefail
stage() { echo "service-demo: $*"; }  # one line per stage, as it starts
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
  echo "service-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

if [ "${SERVICE_DEMO_NO_BUILD:-0}" != 1 ]; then
  demo_build simotcu-server qflash qflashRes Qtherm QthermRes
fi

work="${SERVICE_DEMO_WORK:-$build/service-demo}"
rm -rf "$work"
mkdir -p "$work/start" "$work/windows" "$work/received-2.5.1" "$work/received-2.6.0"
export VORN_WINDIR="$work/windows"
unset VORN_UI_SCRIPT VORN_UI_LOG

# The simulated older controller; it ends when its input pipe closes (or on the trap's signal).
server=""
start_server() {  # DUMP-FOLDER [simotcu-server options...]
  local dump="$1"
  shift
  rm -f "$work/server.in"
  mkfifo "$work/server.in"
  VORN_OTCU_DUMP="$dump" "$build/bin/simotcu-server" --port "$port" "$@" <"$work/server.in" >"$work/server.out" 2>&1 &
  server=$!
  exec 3>"$work/server.in"
  for _ in $(seq 50); do
    grep -q '^port ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
  done
  port="$(sed -n 's/^port //p' "$work/server.out")"
  [ -n "$port" ] || { echo "service-demo: the simulator did not start:" >&2; cat "$work/server.out" >&2; exit 1; }
  export VORN_OTCU_PORT="$port"
}
stop_server() {
  exec 3>&- || true
  [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  server=""
}
trap stop_server EXIT
port="${VORN_OTCU_PORT:-0}"
stage "starting the simulated older controller (firmware 2.5.1)"
start_server "$work/received-2.5.1"
echo "simulated older controller on 127.0.0.1:$port (firmware 2.5.1)"

# The start folder of qflash: the image, and "Qtherm", which qflash offers to run afterwards.
# The simulated controller does not boot what it stores, so Qtherm runs after a simulated
# reboot instead of in qflash's place: unattended, qflash's script declines the offer (a
# hand-off would also keep qflash's driver script); with --show there is no offer.
{ printf '%-19s' "2.6.0 DEMO"; head -c $((742500 - 19)) /dev/zero | tr '\0' '\125'; } >"$work/start/image.dat"
[ "$show" = 1 ] || ln -s "$build/bin/Qtherm" "$work/start/Qtherm"
cd "$work/start"

reboot_server() {
  stage "restarting the simulated controller as firmware 2.6.0 (the reboot)"
  stop_server
  start_server "$work/received-2.6.0" --revision 2.6.0
  echo "simulated controller restarted on port $port as firmware 2.6.0"
}

if [ "$show" = 1 ]; then
  echo "qflash: press \"Install Firmware\" (the address and image.dat are filled in)."
  stage "running qflash on the display; waiting for it to close"
  "$build/bin/qflash"
  reboot_server
  echo "Qtherm: select jacks (Shift and Ctrl work), choose the sensor styles, write."
  stage "running Qtherm on the display; waiting for it to close"
  "$build/bin/Qtherm" 127.0.0.1
  exit 0
fi

cat >"$work/qflash.script" <<SCRIPT
clock virtual
box "May I close the shutter?" yes
box "configure the temperature inputs now?" no
box * ok
wait 102
expect 1020 text "State"
click 1018
SCRIPT
cat >"$work/qtherm.script" <<SCRIPT
clock virtual
box "has not been written" yes
box * ok
wait 102
expect 1005 enabled 0
click 1002
click 1013$([ "${SERVICE_DEMO_SPOIL:-0}" = 1 ] || echo " shift")
expect 1004 enabled 1
click 1015
expect 1005 enabled 1
png "$work/qtherm.png"
click 1
SCRIPT

echo "qflash: installing $work/start/image.dat"
stage "running qflash by a driver script; waiting for the image to be sent and the program to end"
VORN_UI_SCRIPT="$work/qflash.script" VORN_UI_LOG="$work/qflash.log" "$build/bin/qflash"
sed 's/^/  /' "$work/qflash.log"
reboot_server
echo "Qtherm 127.0.0.1: jacks 0, 2, 4, 6 to the new air-sensor style"
stage "running Qtherm by a driver script; waiting for it to write the settings and end"
VORN_UI_SCRIPT="$work/qtherm.script" VORN_UI_LOG="$work/qtherm.log" "$build/bin/Qtherm" 127.0.0.1
sed 's/^/  /' "$work/qtherm.log"
stage "Qtherm ended; stopping the simulated controller"
stop_server

# What the controllers received against the truth.
code=0
check() {  # WHAT GOT WANT
  if [ "$2" = "$3" ]; then
    printf '  %-34s %-12s ok\n' "$1" "$2"
  else
    printf '  %-34s %-12s MISSED (want %s)\n' "$1" "$2" "$3"
    code=3
  fi
}
echo "received, against the truth:"
image="$work/received-2.5.1/_admin_image.dat"
check "firmware image equal to image.dat" "$(cmp -s "$image" "$work/start/image.dat" && echo yes || echo no)" yes
state="$work/received-2.6.0/state.txt"
for n in 1 2 3 4 5 6 7 8; do
  want=$(( n % 2 ))  # jacks 0, 2, 4, 6 are inputs 1, 3, 5, 7
  check "air sensor style, jack $((n - 1))" "$(awk -v k="AIR_TEMP_$n.COMP_TYPE" '$1 == k { print $2 }' "$state")" "$want"
  check "material sensor style, jack $((n - 1))" "$(awk -v k="MAT_TEMP_$n.COMP_TYPE" '$1 == k { print $2 }' "$state")" 0
done
check "configuration kept (savecfg)" "$(awk '$1 == "savecfg" { print ($2 > 0) ? "yes" : "no" }' "$state")" yes
echo "logs and $work/qtherm.png kept in $work"
[ "$code" = 0 ] && echo "service-demo: passed" || echo "service-demo: FAILED (exit code $code)"
exit "$code"
