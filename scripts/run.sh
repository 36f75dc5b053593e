#!/usr/bin/env bash
# Sets everything up (see setup.sh), builds the release and starts Lumarel.
# Usage: scripts/run.sh [FILE-OR-FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
if [ -x build/release/md_desktop/lumarel ]; then
  exec build/release/md_desktop/lumarel "$@"
fi
# Until the desktop window is built: render a document with the command-line renderer.
doc="${1:-resources/WELCOME.md}"
if [ -x build/release/render_md/cli/render_md ]; then
  exec build/release/render_md/cli/render_md "$doc"
fi
echo "run: nothing to run yet" >&2
exit 1
