#!/usr/bin/env bash
# Runs a command on its own X server (Xvfb on a free display) under the openbox window manager,
# with a D-Bus session of its own, as a desktop session would, without touching the user's.
# Usage: run_gui.sh COMMAND [ARGS...]
set -euo pipefail
. "$(dirname "$0")/session_bus.sh"
tmp="$(mktemp -d /tmp/lumarel-gui-XXXXXX)"
# Ends what is left of the command's process group: services the session bus started on demand
# (a desktop portal that Chromium asked for, say) outlive the bus, some ignore SIGTERM, and as
# long as one runs it holds the test's output open and the test never ends.
end_group() {
  [ -n "${cmd:-}" ] || return 0
  kill -TERM -- "-$cmd" 2>/dev/null || return 0
  for _ in $(seq 20); do kill -0 -- "-$cmd" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL -- "-$cmd" 2>/dev/null || true
}
cleanup() {
  end_group
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# -displayfd: the server picks a free display number and writes it to the descriptor.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1920x1400x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
if [ ! -s "$tmp/display" ]; then echo "run_gui: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$tmp/display")"

# No key autorepeat: on a loaded machine a key's release can come late enough to repeat it.
xset r off

export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm=$!
# Wait until the window manager owns the screen.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
# A session bus of its own: a program under test that asks for the running instance meets only
# the ones this run started.
# Job control gives it a process group of its own, which the bus's services join.
set -m
dbus-run-session --config-file="$(session_bus_config "$tmp/bus")" -- "$@" &
cmd=$!
set +m
rc=0
wait "$cmd" || rc=$?
end_group
exit "$rc"
