#!/usr/bin/env bash
# The running application on a virtual X display with a tray host: clicking
# the tray item opens the status popover, and clicking the popover's denoise
# switch reaches AppState (its observer stores the setting and rebuilds the
# pipeline, which the log shows). Screenshots of the screen before and after
# the switch go to the screenshot folder.
# Usage: popover-under-xvfb.sh <hushcaster binary> <screenshot folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$1
shots=$2
mkdir -p "$shots"
for tool in Xvfb trayer xdotool xwd; do
  command -v $tool >/dev/null && continue
  echo "popover-under-xvfb: $tool missing; skipped"
  exit 77
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME"

display=:$((90 + RANDOM % 800))
Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
export DISPLAY=$display
trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x303030 \
  >"$work/trayer.log" 2>&1 &
sleep 1
QT_QPA_PLATFORM=xcb "$bin" --quit-after 8 >"$work/x.log" 2>&1 &
app=$!
sleep 2
shot() { xwd -root -silent -out "$work/screen.xwd" && /usr/bin/python3 "$here/xwd-to-png.py" "$work/screen.xwd" "$1"; }

tray=$(xdotool search --class trayer | while read -r w; do
  xdotool getwindowgeometry --shell "$w"; done | awk -F= '/^X=/{x=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2; if (w > 16) print x + w / 2, h / 2}' | tail -1)
[[ -n $tray ]] || { echo "popover-under-xvfb: no tray window"; exit 1; }
xdotool mousemove $tray click 1
sleep 1
# The popover: the application's 340-wide window that is now mapped.
geometry=$(xdotool search --onlyvisible --pid $app 2>/dev/null | while read -r w; do
  xdotool getwindowgeometry --shell "$w"; done | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{if (w == 340) print x, y}' | tail -1)
[[ -n $geometry ]] || { echo "popover-under-xvfb: clicking the tray item opened no popover"; exit 1; }
read -r px py <<<"$geometry"
shot "$shots/popover-under-xvfb-open.png"
# The denoise switch: 38 × 22 at the header's top right (20 points in, 18 down).
xdotool mousemove $((px + 340 - 20 - 19)) $((py + 18 + 11)) click 1
sleep 1
shot "$shots/popover-under-xvfb-denoise-off.png"
wait $app || { cat "$work/x.log"; echo "popover-under-xvfb: the application failed"; exit 1; }
log=$XDG_STATE_HOME/Hushcaster/general.log
grep -q "popover visible" "$log" || { echo "popover-under-xvfb: the popover never reported visible"; exit 1; }
grep -q "denoising=false" "$log" || { cat "$log"; echo "popover-under-xvfb: the switch did not reach AppState"; exit 1; }
grep -q '"Hushcaster.IsDenoising"\|Hushcaster.IsDenoising' "$XDG_CONFIG_HOME"/*/* 2>/dev/null ||
  grep -rq "IsDenoising" "$XDG_CONFIG_HOME" || { echo "popover-under-xvfb: the setting was not stored"; exit 1; }
echo "popover-under-xvfb: the tray click opened the popover and the switch turned denoising off"
