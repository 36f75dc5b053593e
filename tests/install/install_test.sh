#!/usr/bin/env bash
# Installs the build into a temporary prefix (outside the build tree) and runs the installed
# programs from another folder: render_md renders a document with the installed fonts, and the
# desktop program boots under Xvfb (through run_gui.sh) with its welcome document, icon and page.
# Usage: install_test.sh BUILD_DIR RUN_GUI
set -euo pipefail
build="$1"
run_gui="$2"
tmp="$(mktemp -d /tmp/lumarel-install-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

share="$prefix/share"
for f in bin/lumarel bin/render_md share/lumarel/WELCOME.md share/lumarel/lumarel.ico \
         share/applications/lumarel.desktop share/icons/hicolor/scalable/apps/lumarel.svg \
         share/icons/hicolor/48x48/apps/lumarel.png; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/lumarel" ] && [ -x "$prefix/bin/render_md" ] || fail "programs are not executable"
fonts=$(ls "$share/lumarel/fonts/vollkorn"/*.ttf 2>/dev/null | wc -l)
[ "$fonts" -eq 4 ] || fail "expected the four Vollkorn faces, found $fonts"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$share/applications/lumarel.desktop" || fail "the desktop entry does not validate"
fi
grep -qx 'Exec=lumarel %f' "$share/applications/lumarel.desktop" || fail "desktop entry: Exec"
grep -qx 'Icon=lumarel' "$share/applications/lumarel.desktop" || fail "desktop entry: Icon"

# From another folder, with a home and state folder of its own.
work="$tmp/elsewhere"
mkdir -p "$work/home/Documents"
export HOME="$work/home" LOCALAPPDATA="$work/local"
cd "$work"
printf '# Installed\n\nRendered by the *installed* renderer.\n' >note.md
"$prefix/bin/render_md" note.md --no-open >"$tmp/render.out" 2>&1 || { cat "$tmp/render.out" >&2; fail "render_md failed"; }
page=$(ls "$LOCALAPPDATA"/tarnvale/note.*.html 2>/dev/null | head -n1)
[ -n "$page" ] || fail "render_md wrote no page"
grep -q '<em>installed</em>' "$page" || fail "the page lacks the document"
faces=$(grep -o 'data:font/ttf;base64' "$page" | wc -l)
[ "$faces" -eq 4 ] || fail "the page embeds $faces font faces, not 4"

# The desktop program: first start shows the installed welcome document; the window has its
# title and icon; Alt+F4 ends it with status 0.
"$run_gui" bash -c '
  set -u
  "$1/bin/lumarel" 2>"$2/lumarel.err" &
  pid=$!
  id=""
  for _ in $(seq 300); do
    id=$(xdotool search --all --onlyvisible --pid $pid --name "^Lumarel$" 2>/dev/null | head -n1)
    [ -n "$id" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ]; then echo "install_test: no window" >&2; cat "$2/lumarel.err" >&2; kill $pid 2>/dev/null; exit 1; fi
  # The page boots and reports its session (the welcome document as the one tab).
  for _ in $(seq 300); do grep -q WELCOME.md "$LOCALAPPDATA/tarnvale/session.json" 2>/dev/null && break; sleep 0.1; done
  xprop -id $id WM_CLASS _NET_WM_ICON | head -c 400 >"$2/props"
  xdotool windowactivate --sync $id key --clearmodifiers alt+F4
  for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill $pid; echo "install_test: lumarel did not close" >&2; exit 1; fi
  wait $pid
' _ "$prefix" "$tmp" || fail "the installed desktop program failed (status $?): $(cat "$tmp/lumarel.err" 2>/dev/null)"

grep -q 'WM_CLASS(STRING) = "lumarel", "Lumarel"' "$tmp/props" || fail "window class: $(cat "$tmp/props")"
grep -q '_NET_WM_ICON(CARDINAL) = ' "$tmp/props" || fail "the window has no icon"
grep -q "\"$share/lumarel/WELCOME.md\"" "$LOCALAPPDATA/tarnvale/session.json" ||
  fail "the welcome document was not the installed one: $(cat "$LOCALAPPDATA/tarnvale/session.json")"
pagefile=$(ls "$LOCALAPPDATA"/tarnvale/*.html | grep -v 'note\.' | head -n1)
# The desktop page links the installed faces instead of embedding them.
faces=$(grep -o "src:url(\"file://$share/lumarel/fonts/vollkorn/Vollkorn-[A-Za-z]*\.ttf\")" "$pagefile" | wc -l)
[ "$faces" -eq 4 ] || fail "the desktop page links $faces of the installed font faces, not 4"
echo "install_test: installed into a temporary prefix; render_md and lumarel run from $work"
