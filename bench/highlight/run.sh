#!/bin/sh
# Whole-process comparison of full conversion (all features, code highlighting on) of a ~50 KB
# and a ~400 KB document: render_md's converter, render_md itself (page with the stylesheet and
# embedded fonts written), Python-Markdown + Pygments, markdown-it + highlight.js.
# Usage: bench/highlight/run.sh BUILD_DIR   (a Release build without sanitizers is the fair one)
set -eu
# Debian's Python, where python3-markdown and python3-pygments are installed.
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work/state" HOME="$work"
for size in 50000 399000; do
  python3 "$here/gen_doc.py" "$size" > "$work/doc$size.md"
done
for size in 50000 399000; do
  doc="$work/doc$size.md"
  hyperfine --warmup 2 --min-runs 10 -N --export-markdown "$work/result$size.md" \
    -n "render_body ($size chars)" "$build/bench/highlight/render_body_file $doc" \
    -n "render_md --no-open ($size chars)" "$build/render_md/cli/render_md --no-open $doc" \
    -n "Python-Markdown + Pygments ($size chars)" "/usr/bin/python3 $here/pymd.py $doc" \
    -n "markdown-it + highlight.js ($size chars)" "node $here/mdit.mjs $doc" >/dev/null
  cat "$work/result$size.md"
  echo
done
