#!/usr/bin/env bash
# Shows the About box under a virtual display, keeps a screenshot, checks that the server beside
# it answers, presses Enter and expects the window gone and its program ended. Exits 77 (skipped) when the virtual display cannot start.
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

"$program" "$@" >"$work/program.out" &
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

# The server runs beside the box: a client is greeted and answered.
port=$(awk '$1 == "port" {print $2}' "$work/program.out")
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'NOOP\r\nQUIT\r\n' >&5
replies=$(timeout 10 cat <&5 | tr -d '\r')
exec 5<&-
expected=$'220-Zarvel SMTP OCX v1.0\n220-eMail: postmaster@smtpserver.invalid\n220 SMTP Server ready\n250 Ok\n221 Goodbye'
if [[ "$replies" != "$expected" ]]; then
  echo "FAIL: the server beside the box answered:"; echo "$replies"; exit 1
fi
echo "the server answered while the box was shown"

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
