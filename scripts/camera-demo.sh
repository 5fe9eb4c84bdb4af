#!/usr/bin/env bash
# Demo of the camera viewer: the viewer control ZeltCtrl (in Qstream, registered in a fresh
# Windows folder) hosted by zeltview against the simulated camera (QSP dialogue, web side,
# talk-back sink) on loopback.
#
#   bash scripts/camera-demo.sh          unattended: one process (camera-demo) holds the camera
#                                        and the host on the virtual clock; it connects, renders
#                                        the control's window to PNG pictures, talks from a WAV
#                                        file (VORN_SOUND_CAPTURE=wav:), pans, and prints what the
#                                        camera received; exit 0 when all of it arrived
#   bash scripts/camera-demo.sh --show   simcamera-server and zeltview in real time on the X11
#                                        display; close the window to end (CAMERA_DEMO_SHOW_FOR=MS
#                                        ends it after MS milliseconds); then the camera's log
#
# Exit codes: 0 passed, 1 a program failed, 2 bad arguments, 3 something did not reach the
# camera, 4 Connect failed.
# The camera's password is made up per run and travels in $VORN_CAMERA_PASSWORD (user admin),
# never on a command line. Work files go to $BUILD_DIR/camera-demo ($CAMERA_DEMO_WORK when set);
# CAMERA_DEMO_NO_BUILD=1 uses the programs already built (the tests camera_demo, camera_demo_show).
set -euo pipefail
stage() { echo "camera-demo: $*"; }  # one line per stage, as it starts
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

show=0
case "${1:-}" in
  "") ;;
  --show) show=1 ;;
  *) echo "usage: $0 [--show]" >&2; exit 2 ;;
esac
if [ "$show" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "camera-demo: --show needs an X11 display (\$DISPLAY is not set)" >&2
  exit 2
fi

if [ "${CAMERA_DEMO_NO_BUILD:-0}" != 1 ]; then
  demo_build Qstream comsrv-register camera-demo zeltview-bin simcamera-server
fi

work="${CAMERA_DEMO_WORK:-$build/camera-demo}"
rm -rf "$work"
mkdir -p "$work/windows" "$work/media" "$work/out"
export VORN_WINDIR="$work/windows" TZ=UTC VORN_CAMERA_USER=admin
VORN_CAMERA_PASSWORD="$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"
export VORN_CAMERA_PASSWORD
unset VORN_UI_SCRIPT VORN_UI_LOG

stage "registering Qstream in the fresh Windows folder $VORN_WINDIR"
"$build/bin/comsrv-register" "$build/bin/libQstream.so"

stage "making the speech to talk with ($work/talk.wav)"
if ! { espeak-ng -w "$work/speech.wav" "the camera demo talks back" 2>/dev/null &&
       sox "$work/speech.wav" -r 8000 -c 1 -b 16 "$work/talk.wav" 2>/dev/null; }; then
  sox -n -r 8000 -c 1 -b 16 "$work/talk.wav" synth 3 sine 300-900
fi
export VORN_SOUND_CAPTURE="wav:$work/talk.wav" VORN_SOUND_DEVICE="${VORN_SOUND_DEVICE:-null}"

cd "$work"
if [ "$show" = 0 ]; then
  stage "running the camera and the host in one process on the virtual clock"
  code=0
  "$build/bin/camera-demo" --media-dir "$work/media" --out "$work/out" || code=$?
  exit "$code"
fi

stage "starting simcamera-server with the QSP dialogue and the web side"
mkfifo "$work/server.in"
"$build/bin/simcamera-server" --port 0 --user admin --qsp --media-dir "$work/media" --size 352x288 \
  --pictures 1500 <"$work/server.in" >"$work/server.out" 2>&1 &
server=$!
exec 3>"$work/server.in"
stop_server() {
  exec 3>&- || true
  wait "$server" 2>/dev/null || true
}
trap 'exec 3>&- 2>/dev/null || true; kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/^port //p' "$work/server.out")"
[ -n "$port" ] || { echo "camera-demo: the camera did not start:" >&2; cat "$work/server.out" >&2; exit 1; }
echo "simulated camera on 127.0.0.1:$port"

stage "running zeltview on the display; waiting for its window to close"
args=(--show --port "$port" --size 362x358)
[ -n "${CAMERA_DEMO_SHOW_FOR:-}" ] && args+=(--for "$CAMERA_DEMO_SHOW_FOR")
code=0
"$build/bin/zeltview" "${args[@]}" 127.0.0.1 || code=$?
stop_server
trap - EXIT
stage "what the camera received"
grep -v '^port ' "$work/server.out" || true
if [ "$code" = 0 ] && ! grep -q '^qsp requests:.* SETUP' "$work/server.out"; then
  echo "camera-demo: the camera saw no SETUP"
  code=3
fi
[ "$code" = 0 ] && echo "camera-demo: passed" || echo "camera-demo: FAILED (exit code $code)"
exit "$code"
