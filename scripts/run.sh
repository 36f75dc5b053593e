#!/usr/bin/env bash
# Sets everything up (see setup.sh), builds the release and starts Lumarel.
# Usage: scripts/run.sh [FILE-OR-FOLDER]   (the first start shows the welcome document)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY); start it in a desktop session, or under xvfb-run" >&2
  exit 1
fi
# Without a session bus, settings live in memory: GTK's dialogs then start without warnings.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ]; then
  export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
fi
exec build/release/md_desktop/lumarel "$@"
