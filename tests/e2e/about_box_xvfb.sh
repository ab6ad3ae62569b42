#!/usr/bin/env bash
# Shows the About box under a virtual display, keeps a screenshot, presses Enter and expects the
# window gone and its program ended. Exits 77 (skipped) when the virtual display cannot start.
# Usage: about_box_xvfb.sh PROGRAM ARTIFACT_DIR [ARGS...]
set -euo pipefail
program=$1 artifacts=$2
shift 2
mkdir -p "$artifacts"

for tool in Xvfb xdotool xwd convert; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfb_pid="" program_pid=""
cleanup() {
  [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display number itself and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
  echo "skipped: Xvfb could not start:"; cat "$work/xvfb.log"
  exit 77
fi
export DISPLAY=":$(head -n1 "$work/display")"

"$program" "$@" &
program_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^About\.\.\.$' | head -n1) || {
  echo "FAIL: no window named 'About...' appeared"; exit 1; }
echo "window $window on $DISPLAY"
count=$(xdotool search --onlyvisible --name '^About\.\.\.$' | wc -l)
if [[ $count -ne 1 ]]; then echo "FAIL: $count windows named 'About...'"; exit 1; fi
sleep 1  # let it draw before the picture is taken
xwd -silent -id "$window" -out "$work/about.xwd"
convert "xwd:$work/about.xwd" "$artifacts/about_box.png"
xwd -silent -root -out "$work/screen.xwd"
convert "xwd:$work/screen.xwd" "$artifacts/about_box_screen.png"
echo "screenshots: $artifacts/about_box.png, $artifacts/about_box_screen.png"

xdotool windowfocus --sync "$window"
xdotool key Return

for _ in $(seq 100); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$program_pid" 2>/dev/null; then
  echo "FAIL: the program still runs after Enter"; exit 1
fi
status=0
wait "$program_pid" || status=$?
program_pid=""
if [[ $status -ne 0 ]]; then echo "FAIL: the program exited with $status"; exit 1; fi
if xdotool search --onlyvisible --name '^About\.\.\.$' >/dev/null 2>&1; then
  echo "FAIL: the window is still shown"; exit 1
fi
echo "Enter closed the About box"
