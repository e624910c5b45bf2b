#!/usr/bin/env bash
# Takes the picture of the windowed example for the README (docs/images/window-example.png):
# runs out/examples/window/window.exe under Wine on an Xvfb display of its own, waits for its
# window (test_tool.exe window), grabs the screen (xwd), cuts out the window's client area
# (ImageMagick's convert), then closes the window. Needs a build (scripts/build.sh).
#
#   scripts/window-screenshot.sh [OUTPUT.png]
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
wine_without_aslr "$0" "$@" # Wine's starts fail now and then with randomisation
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/docs/images/window-example.png}
exe="$root/out/examples/window/window.exe"
test_tool="$root/out/win/tests/support/test_tool.exe"
for f in "$exe" "$test_tool"; do
  [ -f "$f" ] || { echo "window-screenshot: $f is missing: run scripts/build.sh" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$work"' EXIT

xvfb_start 800x600x24
export DISPLAY=$xvfb_display

wine "$exe" --status 0 2>/dev/null &
app=$!
read -r _ left top right bottom < <(wine "$test_tool" window "Ombrix window example" 60000 | grep '^client ' | tr -d '\r')
sleep 1 # the controls paint after the window shows
# Xvfb runs no window manager, so nothing draws the window's frame and title bar: the picture
# is its client area, with a thin line to mark the edge.
xwd -root -silent -display "$DISPLAY" > "$work/screen.xwd"
/usr/bin/convert "$work/screen.xwd" -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
  -bordercolor '#7a7a7a' -border 1 -strip "$output"
wine "$test_tool" window "Ombrix window example" 10000 close > /dev/null
wait "$app"
echo "$output"
