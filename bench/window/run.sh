#!/bin/bash
# Real-window benchmark: Lumarel beside Debian's ghostwriter (a Qt Markdown editor with a
# QtWebEngine preview), in the same run, on the same X server, with real keys.
#
#   bench/window/run.sh [BUILD_DIR]      (default build/release; a build without sanitizers)
#
# Measured from outside both programs (paintwatch.c), on the X server: spawn → window mapped
# (its window manager frame); on the screen's pixels: spawn → first document painted (the
#   welcome document, or an empty window for ghostwriter), the same for a bare WebKitGTK window
#   with one paragraph (floor.c: what any page of this engine takes), spawn with a 400 KB and a 5 MB
#   document → document painted, and in split view (editor beside the preview) for 50 KB,
#   400 KB and 5 MB documents:
#   keystroke → character painted in the editor, keystroke → preview painted (both read from
#   one key's watch of the two rectangles).
# Keys are X key events sent through XTest (what xdotool sends). Each figure is the median of
# RUNS (default 5) starts, or of 2 × RUNS keys. ghostwriter is installed here with apt-get, only
# to compare with. SHOTS=DIR keeps screenshots of the typing runs there (to check the rectangles).
# ONLY=typing or ONLY=startup runs one half; SIZES="5000000" types in those documents only;
# PEER=0 leaves ghostwriter out (its column shows "-"); KEEP=1 prints every start's figures.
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
trap 'kill $(jobs -p) 2>/dev/null; [ -n "${KEEP:-}" ] && cat "$work"/spawns.* >&2; rm -rf "$work"' EXIT
cc -O2 -o "$work/paintwatch" "$src/bench/window/paintwatch.c" -lX11 -lXtst || exit 2
pw="$work/paintwatch"
# The web engine's own floor: a bare WebKitGTK window showing one heading and one paragraph.
# shellcheck disable=SC2046
cc -O2 -o "$work/lumarel-floor" "$src/bench/window/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1) || exit 2
cat > "$work/floor.html" <<'PAGE'
<!doctype html><meta charset="utf-8"><title>Floor</title>
<style>body{margin:64px auto;max-width:820px;font:19px/1.5 serif;background:#fdfcf9;color:#1b1a17}</style>
<h1>Welcome</h1><p>One paragraph of text, set in the machine's serif face, to time how soon a web view
shows a page at all: its processes started, the page loaded, laid out and painted.</p>
PAGE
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

# A session bus of its own for each start, timed or typed in (ended with end_bus): without one
# GLib starts a bus for the whole X display, and a start would hand its document over to a
# program of an earlier run still on that bus, and end at once.
# Its services are the system's but for the desktop portals (session_bus.sh says why).
. "$src/tests/gui/session_bus.sh"
bus_conf=$(session_bus_config "$work/bus")
bus_pid=
fresh_bus() {
  local out; out=$(dbus-daemon --config-file="$bus_conf" --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS; DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
  bus_pid=$(echo "$out" | sed -n 2p)
}
end_bus() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  bus_pid=
  unset DBUS_SESSION_BUS_ADDRESS
}

# A fresh home for one start of either program.
fresh_home() {
  local h="$work/home.$1"
  rm -rf "$h"
  mkdir -p "$h/local" "$h/config" "$h/.cache/at-spi"
  echo "$h"
}

window_of() {  # class
  timeout 60 xdotool search --sync --onlyvisible --class "$1" 2>/dev/null | head -n1
}

# Starts one program ($1 = lumarel|ghostwriter, $2 = document or empty), prints "first last".
spawn_once() {
  fresh_bus
  local h; h=$(fresh_home "$1")
  # Lumarel's read view has no caret (nor has the floor's page): its screen counts as painted
  # once it stayed unchanged for 2 s (its window is blank for up to a second before the page
  # shows). Its view's scroll bar fades out a few seconds after the start: the watch leaves out
  # the window's right edge (the default width is 1240). ghostwriter's caret blinks every 500 ms:
  # its screen counts as still after 450 ms unchanged.
  local cmd quiet=2000 width=1200
  case "$1" in
    lumarel) cmd=("$app" ${2:+"$2"}) ;;
    lumarel-floor) cmd=("$work/lumarel-floor" "$work/floor.html") ;;
    *) cmd=(ghostwriter ${2:+"$2"}) quiet=450 width=1600 ;;
  esac
  HOME="$h" LOCALAPPDATA="$h/local" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" \
    "$pw" spawn 0 0 "$width" 1000 "$quiet" 60000 -- "${cmd[@]}" | tee -a "$work/spawns.$1"
  local w; w=$(window_of "$1")
  [ -n "$w" ] && xdotool windowclose "$w" 2>/dev/null
  pkill_own "$1"
  end_bus
}

# Ends the benchmark's own program by its process id, and waits until it is gone (a program
# still closing a large document would otherwise lie over the next one's window).
pkill_own() {
  local p pids=()
  for p in $(pgrep -u "$(id -u)" -x "$1"); do
    if tr '\0' ' ' 2>/dev/null < /proc/$p/environ | grep -q "HOME=$work/"; then
      kill "$p" 2>/dev/null && pids+=("$p")
    fi
  done
  for _ in $(seq 100); do
    local alive=0
    # An ended program whose parent never reaps it stays a zombie: it is gone all the same.
    for p in "${pids[@]}"; do
      kill -0 "$p" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$p/stat" 2>/dev/null && alive=1
    done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  [ ${#pids[@]} -gt 0 ] && kill -9 "${pids[@]}" 2>/dev/null
  sleep 0.5
}

row() {  # label lumarel-figure ghostwriter-figure
  printf '| %s | %s | %s |\n' "$1" "$2" "$3"
}

startup() {  # program document → "first-median last-median"
  local firsts=() lasts=()
  for _ in $(seq "$runs"); do
    # The whole start, its window closed and its program gone, before the next one.
    read -r f l <<< "$(spawn_once "$1" "${2:-}")"
    firsts+=("$f"); lasts+=("$l")
  done
  echo "$(printf '%s\n' "${firsts[@]}" | median) $(printf '%s\n' "${lasts[@]}" | median)"
}

# The client area's top left corner of a window, as "X Y".
origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF} END {print x, y}'
}

# Split view of one document (editor beside the preview, the caret at the start of the first
# line), then keys: "x" and BackSpace by turns, so that the text and the caret come back to where
# they were. For each key, one watch of two rectangles: the first line of the editor to the right
# of the caret (so the caret's blinking is not seen; the typed character moves the whole line) and
# the first lines of the preview. Prints "editor-median preview-median".
typing() {  # program document
  local h; h=$(fresh_home "$1.typing")
  local doc="$h/$(basename "$2")"
  cp "$2" "$doc"
  fresh_bus
  if [ "$1" = lumarel ]; then
    HOME="$h" LOCALAPPDATA="$h/local" XDG_CONFIG_HOME="$h/config" "$app" "$doc" >/dev/null 2>&1 &
  else
    HOME="$h" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" ghostwriter "$doc" >/dev/null 2>&1 &
  fi
  local w; w=$(window_of "$1")
  xdotool windowmove --sync "$w" 0 0 windowsize --sync "$w" $W $H windowactivate --sync "$w" 2>/dev/null
  local ox oy; read -r ox oy < <(origin "$w")
  # Rectangles in the window (x y w h): the editor's first line, the preview's first lines, and
  # where the editor is clicked to take the focus.
  local ed pv click
  if [ "$1" = lumarel ]; then
    ed="270 110 400 30" pv="830 110 550 170" click="400 300"
    "$pw" still "$ox" "$oy" $W $H 1000 60000 >/dev/null
    xdotool key ctrl+e
  else
    # ghostwriter shows its preview beside the editor from its first start.
    ed="240 55 360 30" pv="790 45 590 150" click="400 300"
  fi
  local -a e p c
  read -r -a e <<<"$ed"; read -r -a p <<<"$pv"; read -r -a c <<<"$click"
  e[0]=$((e[0] + ox)) e[1]=$((e[1] + oy)) p[0]=$((p[0] + ox)) p[1]=$((p[1] + oy))
  "$pw" still "${p[@]}" 1000 60000 >/dev/null
  xdotool mousemove $((c[0] + ox)) $((c[1] + oy)) click 1
  sleep 0.3
  xdotool key ctrl+Home
  "$pw" still "${p[@]}" 1000 60000 >/dev/null
  "$pw" still "${e[@]}" 500 10000 >/dev/null
  [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/$1.$(basename "$2").before.png"
  local eds=() pvs=() k ed_ms pv_ms
  for _ in $(seq "$runs"); do
    for k in x BackSpace; do
      read -r ed_ms pv_ms < <("$pw" key "$k" 30000 "${e[@]}" "${p[@]}")
      eds+=("$ed_ms"); pvs+=("$pv_ms")
      "$pw" still "${p[@]}" 1000 60000 >/dev/null
      "$pw" still "${e[@]}" 500 10000 >/dev/null
      [ -n "${SHOTS:-}" ] && [ "$k" = x ] && import -window root "$SHOTS/$1.$(basename "$2").typed.png"
    done
  done
  pkill_own "$1"
  end_bus
  echo "$(printf '%s\n' "${eds[@]}" | median) $(printf '%s\n' "${pvs[@]}" | median)"
}

echo "| | Lumarel | ghostwriter |"
echo "|---|---:|---:|"
if [ "${ONLY:-}" != typing ]; then
  gf=- gl=-
  read -r lf ll < <(startup lumarel)
  [ "${PEER:-1}" = 0 ] || read -r gf gl < <(startup ghostwriter)
  row "spawn → window mapped" "$lf ms" "$gf ms"
  row "spawn → first document painted" "$ll ms" "$gl ms (empty document)"
  read -r _ fl < <(startup lumarel-floor)
  row "bare WebKitGTK window, one paragraph (spawn → painted)" "$fl ms" "-"
  for size in 400000 5000000; do
    read -r _ ll < <(startup lumarel "$work/docs/doc$size.md")
    [ "${PEER:-1}" = 0 ] || read -r _ gl < <(startup ghostwriter "$work/docs/doc$size.md")
    row "open $((size / 1000)) KB (spawn → painted)" "$ll ms" "$gl ms"
  done
fi
if [ "${ONLY:-}" != startup ]; then
  for size in ${SIZES:-50000 400000 5000000}; do
    read -r le lp < <(typing lumarel "$work/docs/doc$size.md")
    ge=- gp=-
    [ "${PEER:-1}" = 0 ] || read -r ge gp < <(typing ghostwriter "$work/docs/doc$size.md")
    row "keystroke → editor painted, $((size / 1000)) KB" "$le ms" "$ge ms"
    row "keystroke → preview painted, $((size / 1000)) KB" "$lp ms" "$gp ms"
  done
fi
