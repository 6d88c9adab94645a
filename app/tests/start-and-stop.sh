#!/usr/bin/env bash
# Starts the application and lets it quit by itself: offscreen, passive and
# normal (no tray: the popover opens as a window; a second launch hands over
# to the running copy), and, when Xvfb, the
# trayer tray host, xdotool and xwd are installed, on a virtual X display
# where the tray host starts after the application (as at login): the item
# moves into the tray, where it is clicked, and a screenshot of the running
# application is taken. Every run must end with status 0 and no sanitizer or
# Qt fatal message; a bad --quit-after is refused at once.
# Usage: start-and-stop.sh <hushcaster-under-test binary> <screenshot folder>
# (the application's test entry: the application with --quit-after)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$1
shots=$2
mkdir -p "$shots"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# A home of its own: the run writes its settings and logs there.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME"

check_log() {
  if grep -E "QFATAL|Segmentation|AddressSanitizer|terminate called" "$1"; then
    echo "start-and-stop: $2 run failed"; return 1
  fi
}

# Waits (up to 20 s) until the command succeeds.
wait_for() {
  local what=$1; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  echo "start-and-stop: $what did not happen"; return 1
}

for bad in abc -1 0x10 1e9 nan inf "" 5s; do
  status=0
  QT_QPA_PLATFORM=offscreen timeout 20 "$bin" --uitest --quit-after "$bad" >"$work/bad.log" 2>&1 || status=$?
  [[ $status == 2 ]] && grep -q -- "--quit-after needs a number of seconds" "$work/bad.log" || {
    cat "$work/bad.log"; echo "start-and-stop: --quit-after \"$bad\" ended with $status"; exit 1; }
done
status=0
QT_QPA_PLATFORM=offscreen timeout 20 "$bin" --uitest --quit-after >"$work/bad.log" 2>&1 || status=$?
[[ $status == 2 ]] || { cat "$work/bad.log"; echo "start-and-stop: a bare --quit-after ended with $status"; exit 1; }

QT_QPA_PLATFORM=offscreen "$bin" --uitest --quit-after 1.5 >"$work/offscreen.log" 2>&1 || {
  cat "$work/offscreen.log"; echo "start-and-stop: offscreen run exited with $?"; exit 1; }
check_log "$work/offscreen.log" offscreen
# In a session without PipeWire (a runtime folder of its own, empty).
mkdir -m 0700 "$work/runtime"
XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen "$bin" --quit-after 2.5 >"$work/offscreen-normal.log" 2>&1 || {
  cat "$work/offscreen-normal.log"; echo "start-and-stop: offscreen normal run failed"; exit 1; }
check_log "$work/offscreen-normal.log" "offscreen normal"
grep -q "=== app launch v" "$XDG_STATE_HOME/Hushcaster/general.log" || {
  echo "start-and-stop: no launch line in the log"; exit 1; }
grep -q "no PipeWire daemon listens in this session" "$XDG_STATE_HOME/Hushcaster/general.log" || {
  echo "start-and-stop: the log does not say that no PipeWire runs"; exit 1; }
grep -q "popover visible" "$XDG_STATE_HOME/Hushcaster/general.log" || {
  echo "start-and-stop: without a tray the popover did not open as a window"; exit 1; }
# A second launch with the same settings hands over to the running copy,
# which brings its popover forward, and ends at once.
two=$work/home/.local/state-two
XDG_STATE_HOME=$two QT_QPA_PLATFORM=offscreen "$bin" --quit-after 30 >"$work/first.log" 2>&1 &
first=$!
wait_for "the first copy's popover" grep -qs "popover visible" "$two/Hushcaster/general.log"
status=0
XDG_STATE_HOME=$two QT_QPA_PLATFORM=offscreen timeout 20 "$bin" --quit-after 30 >"$work/second.log" 2>&1 || status=$?
[[ $status == 0 ]] || { cat "$work/second.log"; echo "start-and-stop: the second launch ended with $status"; exit 1; }
wait_for "the handover" grep -q "another launch handed over" "$two/Hushcaster/general.log"
kill -0 $first || { cat "$work/first.log"; echo "start-and-stop: the first copy did not outlive the second launch"; exit 1; }
[[ $(grep -c "=== app launch v" "$two/Hushcaster/general.log") == 1 ]] || {
  echo "start-and-stop: the second launch started a second copy"; exit 1; }
kill -TERM $first
wait $first || true
check_log "$work/first.log" "first of two"
# Run from its build folder, the program never adds itself to the login
# items; a copy elsewhere (as installed) adds itself on its first launch.
entry=$XDG_CONFIG_HOME/autostart/zip.Vellik.Hushcaster.desktop
[[ ! -e $entry ]] || { echo "start-and-stop: the build folder's program added itself to the login items"; exit 1; }
mkdir -p "$work/installed"
cp "$bin" "$work/installed/hushcaster"
export XDG_CONFIG_HOME=$work/home/.config-installed
entry=$XDG_CONFIG_HOME/autostart/zip.Vellik.Hushcaster.desktop
QT_QPA_PLATFORM=offscreen "$work/installed/hushcaster" --quit-after 2.5 >"$work/installed.log" 2>&1 || {
  cat "$work/installed.log"; echo "start-and-stop: the installed copy's run failed"; exit 1; }
grep -qxF "Exec=\"$work/installed/hushcaster\"" "$entry" || {
  echo "start-and-stop: the installed copy did not add itself to the login items"; exit 1; }
export XDG_CONFIG_HOME=$work/home/.config

for tool in Xvfb trayer xdotool xwd; do
  command -v $tool >/dev/null && continue
  echo "start-and-stop: $tool missing; the X run is skipped"
  exit 77
done
source "$here/x-display.sh"
start_xvfb "$work" || { echo "start-and-stop: Xvfb did not start"; exit 1; }
export XDG_STATE_HOME=$work/home/.local/state-x
log=$XDG_STATE_HOME/Hushcaster/general.log
QT_QPA_PLATFORM=xcb "$bin" --quit-after 20 >"$work/x.log" 2>&1 &
app=$!
wait_for "the fallback popover window" grep -q "popover visible" "$log" 2>/dev/null
grep -q "no system tray" "$log" || { echo "start-and-stop: a tray was found before there was one"; exit 1; }
# The tray host starts now; the item moves into it.
trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x303030 \
  >"$work/trayer.log" 2>&1 &
wait_for "the move into the tray" grep -q "system tray found" "$log"
tray_item() {
  tray=$(xdotool search --class trayer 2>/dev/null | while read -r w; do
    xdotool getwindowgeometry --shell "$w"; done | awk -F= '/^X=/{x=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2; if (w > 16) print x + w / 2, h / 2}' | tail -1)
  [[ -n $tray ]]
}
wait_for "the item in the tray" tray_item
shown=$(grep -c "popover visible" "$log")
# Click the item in the tray: the popover opens under it.
xdotool mousemove $tray click 1
wait_for "the popover from the tray" eval '(( $(grep -c "popover visible" "$log") > shown ))'
xwd -root -silent -out "$work/screen.xwd" && /usr/bin/python3 "$here/xwd-to-png.py" "$work/screen.xwd" "$shots/running-under-xvfb.png"
# Ended from outside: quitting by itself would make the test wait.
kill -TERM $app
status=0
wait $app || status=$?
[[ $status == 0 || $status == 143 ]] || { cat "$work/x.log"; echo "start-and-stop: X run ended with $status"; exit 1; }
check_log "$work/x.log" X
echo "start-and-stop: offscreen and X runs ended cleanly"
