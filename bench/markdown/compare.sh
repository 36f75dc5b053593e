#!/bin/sh
# Side-by-side timing of parse + HTML on generated documents of about 50 KB, 400 KB and 5 MB:
# our engine (md_convert), cmark-gfm (Debian binary, GitHub extensions on; this version has no footnotes) and md4c (GitHub
# dialect, through md4c_driver). Whole processes with hyperfine, then in-process means.
# Usage: bench/markdown/compare.sh BUILD_DIR   (a build without sanitizers is the fair one)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: compare.sh BUILD_DIR}
ours="$build/bench/markdown/md_convert"
md4c="$build/bench/markdown/md4c_driver"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmark="cmark-gfm --unsafe -e table -e strikethrough -e tasklist -e autolink"
for size in 50000 400000 5000000; do
  python3 "$here/gen_docs.py" "$size" > "$work/doc$size.md"
done
for size in 50000 400000 5000000; do
  doc="$work/doc$size.md"
  hyperfine --warmup 3 --min-runs 10 -N --export-markdown "$work/result$size.md" \
    -n "lumarel ($size B)" "$ours $doc" \
    -n "cmark-gfm ($size B)" "$cmark $doc" \
    -n "md4c ($size B)" "$md4c $doc" >/dev/null
  cat "$work/result$size.md"
  echo
done
echo "In-process mean per conversion (no process start, no output written):"
for size in 50000 400000 5000000; do
  n=$((200000000 / size / 10 + 3))
  printf '%8s B  lumarel: ' "$size"; "$ours" -n "$n" "$work/doc$size.md" 2>&1
  printf '%8s B  md4c:    ' "$size"; "$md4c" -n "$n" "$work/doc$size.md" 2>&1
done
