# Sourced by the demo scripts: the build of the programs a demo needs, and the simulated
# controller on loopback, started from $build with its fifo and output in $work.

# demo_build TARGET...: installs what is missing, configures $build when it has no cache yet and
# builds the targets (the caller's `stage` says so first).
demo_build() {
  stage "building the programs it needs in $build"
  bash "$root/scripts/setup.sh"
  local gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" "${gen[@]}" >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target "$@" >/dev/null
}

# Stops the simulated controller: closes its input pipe, then ends it.
stop_server() {
  exec 3>&- || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

# start_server NAME [ARG...]: starts simtcu-server with the arguments; it ends when its input pipe
# closes (or on the exit trap's signal). Waits for its port, sets $port and exports it as
# VORN_TCU_PORT; exits with the server's output when it does not start (NAME heads the message).
start_server() {
  local name="$1"
  shift
  mkfifo "$work/server.in"
  "$build/bin/simtcu-server" --port "${VORN_TCU_PORT:-0}" "$@" <"$work/server.in" >"$work/server.out" 2>&1 &
  server=$!
  exec 3>"$work/server.in"
  trap stop_server EXIT
  for _ in $(seq 50); do
    grep -q '^port ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
  done
  port="$(sed -n 's/^port //p' "$work/server.out")"
  [ -n "$port" ] || { echo "$name: the simulator did not start:" >&2; cat "$work/server.out" >&2; exit 1; }
  export VORN_TCU_PORT="$port"
}
