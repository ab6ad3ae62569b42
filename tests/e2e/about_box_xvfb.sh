#!/usr/bin/env bash
# Shows the About box under a virtual display, keeps a screenshot, checks that the server beside
# it answers, presses Enter and expects the window gone and its program ended. Exits 77 (skipped) when the virtual display cannot start.
# With a host program, also runs HOST --about and closes its box with a click on OK.
# Usage: about_box_xvfb.sh PROGRAM ARTIFACT_DIR [HOST]
set -euo pipefail
program=$1 artifacts=$2 host=${3:-}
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

# Starts a program that shows the box; sets window to the box's window.
show_box() {
  "$@" >"$work/program.out" &
  program_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^About\.\.\.$' | head -n1) || {
    echo "FAIL: $1 showed no window named 'About...'"; exit 1; }
  local count
  count=$(xdotool search --onlyvisible --name '^About\.\.\.$' | wc -l)
  if [[ $count -ne 1 ]]; then echo "FAIL: $count windows named 'About...'"; exit 1; fi
  echo "window $window on $DISPLAY"
}

# Expects the window gone and its program ended well, after what $1 says was done.
expect_closed() {
  for _ in $(seq 100); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$program_pid" 2>/dev/null; then echo "FAIL: the program still runs after $1"; exit 1; fi
  local status=0
  wait "$program_pid" || status=$?
  program_pid=""
  if [[ $status -ne 0 ]]; then echo "FAIL: the program exited with $status after $1"; exit 1; fi
  if xdotool search --onlyvisible --name '^About\.\.\.$' >/dev/null 2>&1; then
    echo "FAIL: the window is still shown after $1"; exit 1
  fi
  echo "$1 closed the About box"
}

show_box "$program"
# Client area 2940 x 2355 twips at 3270, 2745 on the screen, at 15 twips a pixel (no window
# manager here to move it).
geometry=$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=' | tr '\n' ' ')
if [[ "$geometry" != "X=218 Y=183 WIDTH=196 HEIGHT=157 " ]]; then
  echo "FAIL: the window's geometry is $geometry"; exit 1
fi
sleep 1  # let it draw before the picture is taken
xwd -silent -id "$window" -out "$work/about.xwd"
convert "xwd:$work/about.xwd" "$artifacts/about_box.png"
xwd -silent -root -out "$work/screen.xwd"
convert "xwd:$work/screen.xwd" "$artifacts/about_box_screen.png"
echo "screenshots: $artifacts/about_box.png, $artifacts/about_box_screen.png"
# OK is a plain button: beside its caption, right of the middle, its face is one colour (no
# glyph). The button is 65 x 21 pixels at 124, 132; this is its right third inside the border.
colours=$(convert "xwd:$work/about.xwd" -crop 17x13+168+136 +repage -unique-colors -format '%w' info:)
if [[ "$colours" != 1 ]]; then
  echo "FAIL: $colours colours beside OK's caption: something is drawn there"; exit 1
fi

# The server runs beside the box: a client is greeted and answered.
port=$(awk '$1 == "port" {print $2}' "$work/program.out")
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'NOOP\r\nQUIT\r\n' >&5
replies=$(timeout 10 cat <&5 | tr -d '\r')
exec 5<&-
expected=$'220-Zarvel SMTP OCX v1.0\n220-eMail: mail@smtp.invalid\n220 SMTP Server ready\n250 Ok\n221 Goodbye'
if [[ "$replies" != "$expected" ]]; then
  echo "FAIL: the server beside the box answered:"; echo "$replies"; exit 1
fi
echo "the server answered while the box was shown"

xdotool windowfocus --sync "$window" key Return
expect_closed "Enter"

if [[ -n "$host" ]]; then
  show_box "$host" --about
  # OK's middle: 1860 + 975 / 2, 1980 + 315 / 2 twips, at 15 twips a pixel.
  xdotool mousemove --sync --window "$window" 156 142 click 1
  expect_closed "a click on OK in $(basename "$host") --about"
fi
