#!/bin/bash
# Real-window benchmark: Lumarel beside Debian's ghostwriter (a Qt Markdown editor with a
# QtWebEngine preview), in the same run, on the same X server, with real keys.
#
#   bench/window/run.sh [BUILD_DIR]      (default build/release; a build without sanitizers)
#
# Measured from outside both programs, on the screen's pixels (paintwatch.c):
#   spawn → window on screen, spawn → first document painted (the welcome document, or an
#   empty window for ghostwriter), spawn with a 400 KB and a 5 MB document → document painted,
#   and in split view (editor beside the preview) for 50 KB, 400 KB and 5 MB documents:
#   keystroke → character painted in the editor, keystroke → preview painted.
# Keys are X key events sent through XTest (what xdotool sends). Each figure is the median of
# RUNS (default 5). ghostwriter is installed here with apt-get, only to compare with.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build/release}
app=$build/md_desktop/lumarel
runs=${RUNS:-5}
[ -x "$app" ] || { echo "no program at $app (build it: scripts/setup.sh release)" >&2; exit 2; }
if ! command -v ghostwriter >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ghostwriter >/dev/null || exit 2
fi
work=$(mktemp -d /tmp/lumarel-window-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cc -O2 -o "$work/paintwatch" "$src/bench/window/paintwatch.c" -lX11 -lXtst || exit 2
pw="$work/paintwatch"
mkdir -p "$work/docs"
for size in 50000 400000 5000000; do
  python3 "$src/bench/markdown/gen_docs.py" $size > "$work/docs/doc$size.md"
done

# An X server of its own with a window manager, unless one is given.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do [ -e /tmp/.X11-unix/X$n ] || break; done
  Xvfb :$n -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  export DISPLAY=:$n
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  sleep 1
fi
xset r off 2>/dev/null
# No accessibility bus and no desktop settings daemon on this display.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# QtWebEngine refuses its sandbox as root.
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
W=1400 H=900

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

# A fresh home for one start of either program.
fresh_home() {
  local h="$work/home.$1"
  rm -rf "$h"
  mkdir -p "$h/local" "$h/config" "$h/.cache/at-spi"
  echo "$h"
}

window_of() {  # class
  xdotool search --sync --onlyvisible --class "$1" 2>/dev/null | head -n1
}

# Starts one program ($1 = lumarel|ghostwriter, $2 = document or empty), prints "first last".
spawn_once() {
  local h; h=$(fresh_home "$1")
  local cmd
  if [ "$1" = lumarel ]; then cmd=("$app" ${2:+"$2"}); else cmd=(ghostwriter ${2:+"$2"}); fi
  HOME="$h" LOCALAPPDATA="$h/local" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" \
    "$pw" spawn 0 0 1600 1000 700 60000 -- "${cmd[@]}"
  local w; w=$(window_of "$1")
  [ -n "$w" ] && xdotool windowclose "$w" 2>/dev/null
  pkill_own "$1"
}

# Ends the benchmark's own program by its process id.
pkill_own() {
  local p
  for p in $(pgrep -u "$(id -u)" -x "$1"); do
    if tr '\0' ' ' < /proc/$p/environ 2>/dev/null | grep -q "HOME=$work/"; then kill "$p" 2>/dev/null; fi
  done
  sleep 0.5
}

row() {  # label lumarel-figure ghostwriter-figure
  printf '| %s | %s | %s |\n' "$1" "$2" "$3"
}

startup() {  # program document → "first-median last-median"
  local firsts=() lasts=()
  for _ in $(seq "$runs"); do
    read -r f l < <(spawn_once "$1" "${2:-}")
    firsts+=("$f"); lasts+=("$l")
  done
  echo "$(printf '%s\n' "${firsts[@]}" | median) $(printf '%s\n' "${lasts[@]}" | median)"
}

# Split view of one document, then keys: prints "editor-median preview-median".
typing() {  # program document
  local h; h=$(fresh_home "$1.typing")
  if [ "$1" = lumarel ]; then
    HOME="$h" LOCALAPPDATA="$h/local" XDG_CONFIG_HOME="$h/config" "$app" "$2" >/dev/null 2>&1 &
  else
    HOME="$h" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" ghostwriter "$2" >/dev/null 2>&1 &
  fi
  local w; w=$(window_of "$1")
  xdotool windowmove --sync "$w" 0 0 windowsize --sync "$w" $W $H windowactivate --sync "$w" 2>/dev/null
  sleep 3
  local ex ey pxl
  if [ "$1" = lumarel ]; then
    xdotool key ctrl+e; sleep 2
    # Editor: the left half of the content (after the tree); preview: the right half.
    ex=300 ey=110 pxl=760
  else
    # ghostwriter shows its preview with Ctrl+P.
    xdotool key ctrl+p; sleep 3
    ex=40 ey=60 pxl=$((W / 2 + 40))
  fi
  xdotool mousemove $((ex + 60)) $((ey + 40)) click 1; sleep 0.5
  xdotool key ctrl+Home; sleep 1
  local eds=() pvs=()
  for _ in $(seq "$runs"); do
    eds+=("$("$pw" key x $ex $ey 360 60 5000)")
    sleep 1.5
    pvs+=("$("$pw" key y $pxl 80 360 500 30000)")
    sleep 1.5
  done
  [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/$1.$(basename "$2").png"
  xdotool key ctrl+z ctrl+z 2>/dev/null
  pkill_own "$1"
  echo "$(printf '%s\n' "${eds[@]}" | median) $(printf '%s\n' "${pvs[@]}" | median)"
}

echo "| | Lumarel | ghostwriter |"
echo "|---|---:|---:|"
read -r lf ll < <(startup lumarel)
read -r gf gl < <(startup ghostwriter)
row "spawn → window on screen" "$lf ms" "$gf ms"
row "spawn → first document painted" "$ll ms" "$gl ms (empty document)"
for size in 400000 5000000; do
  read -r _ ll < <(startup lumarel "$work/docs/doc$size.md")
  read -r _ gl < <(startup ghostwriter "$work/docs/doc$size.md")
  row "open $((size / 1000)) KB (spawn → painted)" "$ll ms" "$gl ms"
done
for size in 50000 400000 5000000; do
  read -r le lp < <(typing lumarel "$work/docs/doc$size.md")
  read -r ge gp < <(typing ghostwriter "$work/docs/doc$size.md")
  row "keystroke → editor painted, $((size / 1000)) KB" "$le ms" "$ge ms"
  row "keystroke → preview painted, $((size / 1000)) KB" "$lp ms" "$gp ms"
done
