#!/usr/bin/env bash
# Times the HTML, EPUB and PDF export of a generated 400 KB document (or the file given).
# Usage: bench/export/run.sh [BUILD_DIR] [DOC.md]   (use an unsanitised release build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
doc="${2:-}"
if [ -z "$doc" ]; then
  doc="$(mktemp --suffix=.md)"
  trap 'rm -f "$doc"' EXIT
  python3 "$here/../markdown/gen_docs.py" 400000 > "$doc"
fi
echo "document: $doc ($(stat -c %s "$doc") bytes)"
LUMAREL_BENCH_DOC="$doc" "$build/bench/export/export_bench"
