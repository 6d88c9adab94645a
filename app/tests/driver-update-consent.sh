#!/usr/bin/env bash
# The driver update as the user answers it, on a Linux desktop with
# PipeWire (run beside a private PipeWire by private-pipewire.sh) and a
# virtual X display: the system has an older signed driver installed and
# the helper's service enabled (helper-test-system: its units, its signed
# program started as root on the first connection to its socket, the
# signing authority), and the application, signed as the application and
# run as nobody with the build folder out of its sight, ships a newer one.
# The application (the test entry, told where the system lies and which
# audio server to keep) starts the audio server, cleans a microphone into
# "Hushcaster", and, with the microphone idle, asks "Install the microphone
# driver update now?". The test finds that alert on the display, pictures
# it (the screenshot folder), and clicks one of its buttons:
#   install  "Install now": the application reports "Audio driver updated"
#            (its log line and its alert), the newer driver's revision is
#            installed, by root, and the audio server was restarted (a new
#            process) and publishes "Hushcaster" again;
#   later    "Later": nothing is installed, the audio server keeps running.
# NO_CLICK=1 leaves the alert unanswered (the install case must then fail).
# Every step waits on what it needs, polling, never on a fixed time.
# Arguments: hushcaster-under-test helper-test-system audio-server
#   build-folder test-microphone model voice.flac screenshot-folder
#   install|later library...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
app=$1 system=$2 server=$3 build=$4 microphone=$5 model=$6 voice=$7 shots=$8 answer=$9
libraries=("${@:10}")
test_name=driver-update-consent-$answer
if [[ $(id -u) != 0 ]]; then
  echo "$test_name: the helper installs as root; skipped"
  exit 77
fi
for tool in Xvfb trayer xdotool xwd setpriv; do
  command -v $tool >/dev/null && continue
  echo "$test_name: $tool missing; skipped"
  exit 77
done
source "$here/pipewire-test-lib.sh"
mkdir -p "$shots"

# The system, kept up by helper-test-system until the test ends.
chmod 0755 "$work"
"$system" "$work/system" "$app" "${libraries[@]}" >"$work/system.log" 2>&1 &
pids+=($!)
within 30 grep -q ready "$work/system.log" || { cat "$work/system.log"; fail "the system was not laid out"; }
laid_out() { sed -n "s/^$1=//p" "$work/system.log"; }
root=$(laid_out root) application=$(laid_out application) resources=$(laid_out resources)
audio_server=$(laid_out audio-server)
installed=$root/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver
revision() { sed -n '/HushcasterDriverRevision/{n;s/.*<integer>\([0-9]*\)<.*/\1/p}' "$1/Contents/Info.plist"; }
[[ $(revision "$installed") == 5 && $(revision "$resources/HushcasterMicrophone.driver") == 7 ]] \
  || fail "the system holds other revisions"
# The audio server installed where the helper restarts it from, beside the
# application and the plug-in host's library (one of the application's).
cp "$server" "$audio_server"

# The user's session: the microphone, a home of nobody's own, onboarding
# done (an update reaches a user who has used the application before), a
# runtime folder of its own; PipeWire's socket open to it.
start_microphone "$microphone" "$model" "$voice"
echo '{ "Hushcaster.OnboardingCompleted": true }' >"$XDG_CONFIG_HOME/zip.Vellik.Hushcaster.json"
mkdir -p "$work/runtime"
chmod 0700 "$work/runtime"
chown -R nobody "$HOME" "$work/runtime"
chmod 0711 "$PIPEWIRE_RUNTIME_DIR"
chmod 0666 "$PIPEWIRE_RUNTIME_DIR/pipewire-0"

# A virtual X display, on a number the X server picks free.
source "$here/x-display.sh"
start_xvfb "$work" || fail "Xvfb did not start"
pids+=($xvfb)
# A desktop's tray, where the application's item lives.
trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x303030 \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
within 30 eval 'xdotool search --class trayer >/dev/null 2>&1' || { cat "$work/trayer.log"; fail "the tray did not start"; }

# The application as nobody, with no groups, in a clean environment; the
# build folder hidden in a mount namespace of its own where those are
# allowed (a clone in a root's home is out of its reach on a real machine
# too).
private=()
if unshare --mount --propagation private true 2>/dev/null; then
  private=(unshare --mount --propagation private -- bash -c 'mount -t tmpfs -o mode=0700 tmpfs "$1" 2>/dev/null
    shift
    exec "$@"' - "$build")
fi
"${private[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups \
  env -i HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_STATE_HOME="$XDG_STATE_HOME" \
  XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$PIPEWIRE_RUNTIME_DIR" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
  "$application" --system-root "$root" --audio-server "$audio_server" \
  --resources "$work/resources" >"$work/app.log" 2>&1 &
application=$!
pids+=($application)
log=$XDG_STATE_HOME/Hushcaster/general.log
# Polls a condition like within, giving up at once when the application
# has ended.
ended_or() { ! kill -0 "$application" 2>/dev/null || "$@"; }
app_within() { within "$1" ended_or "${@:2}" && "${@:2}"; }

# The application started the audio server, which publishes the installed
# driver's device, and cleans the microphone into it.
app_within 30 node Hushcaster || fail "no Hushcaster node: the audio server did not start"
app_within 30 linked "desk-mic:capture_MONO" || fail "the application does not capture the microphone"
# The processes that run the installed audio server (its name is any
# process's to take), told by their program file as the helper tells them.
# Bash's own file test, no program started per process: a busy machine
# runs hundreds of processes, and a readlink for each took 20 to 40 s a
# look there, which held every step that looks and ran the test out of
# its time.
server_pids() {
  local p found=()
  for p in /proc/[0-9]*; do
    [[ $p/exe -ef $audio_server ]] && found+=("${p#/proc/}")
  done
  echo "${found[*]}"
}
before=$(server_pids)
[[ $before =~ ^[0-9]+$ ]] || fail "not one audio server: '$before'"

# In the tray, the status item's popover stays closed (its window would
# open at the start with no tray).
! grep -q "no system tray" "$log" || fail "the application found no tray"
# An alert of the application, the one window besides its tray item (a
# small one) it shows on the display: its id and geometry (x y width
# height).
alert() {
  geometry=$(xdotool search --onlyvisible --pid "$application" 2>/dev/null | while read -r w; do
    xdotool getwindowgeometry --shell "$w" | awk -F= -v w="$w" '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{wd=$2}
      /^HEIGHT=/{if (wd > 100 && $2 > 60) print w, x, y, wd, $2}'
  done | tail -1)
  [[ -n $geometry ]]
}
# The screen's picture into $shots/$1.png, checked for a drawing where the
# alert is.
shot() {
  xwd -root -silent -out "$work/screen.xwd" &&
    /usr/bin/python3 "$here/xwd-to-png.py" "$work/screen.xwd" "$shots/$1.png" "${@:2}"
}

# The consent: the microphone idle for the flow's hold, the helper reached.
app_within 60 alert || fail "no alert asked to install the driver update"
read -r consent ax ay aw ah <<<"$geometry"
within 10 shot driver-update-consent "$ax" "$ay" "$aw" "$ah" || fail "the alert was not drawn"
# Its buttons, read from the picture, as centres on the screen: the one
# drawn as the default ("Install now") and the other ("Later").
buttons() { /usr/bin/python3 "$here/alert-buttons.py" "$shots/$1.png" "$ax" "$ay" "$aw" "$ah"; }
read -r install_x install_y later_x later_y rest <<<"$(buttons driver-update-consent)"
[[ -n $later_y && -z $rest ]] || fail "the alert does not show two buttons"
if [[ -z ${NO_CLICK:-} ]]; then
  if [[ $answer == install ]]; then
    xdotool mousemove "$install_x" "$install_y" click 1
  else
    xdotool mousemove "$later_x" "$later_y" click 1
  fi
fi

if [[ $answer == install ]]; then
  updated() { grep -q "DriverUpdater: driver updated (rev 7) via privileged helper; coreaudiod restarted" "$log"; }
  app_within 30 updated || fail "the application never reported the driver updated"
  another_alert() { alert && [[ ${geometry%% *} != "$consent" ]]; }
  within 10 another_alert || fail "no alert said the driver was updated"
  read -r _ ax ay aw ah <<<"$geometry"
  within 10 shot driver-update-consent-updated "$ax" "$ay" "$aw" "$ah" || fail "the updated alert was not drawn"
  [[ $(revision "$installed") == 7 ]] || fail "the installed driver is revision $(revision "$installed"), not 7"
  [[ $(stat -c %u "$installed") == 0 ]] || fail "the driver was not installed by root"
  restarted() { local now; now=$(server_pids); [[ $now =~ ^[0-9]+$ && $now != "$before" ]] && node Hushcaster; }
  within 20 restarted || fail "the audio server did not come back as a new process (before: $before, now: $(server_pids))"
  within 20 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into the restarted device"
  # The user closes the alert with its one button ("OK"); the application
  # goes on.
  read -r ok_x ok_y rest <<<"$(buttons driver-update-consent-updated)"
  [[ -n $ok_y && -z $rest ]] || fail "the updated alert does not show one button"
  xdotool mousemove "$ok_x" "$ok_y" click 1
  closed() { ! alert; }
  app_within 10 closed || fail "the updated alert did not close"
  kill -0 "$application" || fail "the application ended"
  echo "$test_name: passed (audio server process $before → $(server_pids), driver revision 5 → 7)"
else
  # Declined: the alert closes, and the application, quit then, never asked
  # the helper to install; the audio server ran on throughout.
  closed() { ! alert; }
  within 10 closed || fail "an alert is still shown (the consent, or one that followed it)"
  [[ $(server_pids) == "$before" ]] || fail "the audio server was restarted"
  kill -TERM "$application"
  quit() { ! kill -0 "$application" 2>/dev/null; }
  within 10 quit || fail "the application did not quit"
  ! grep -q "driver updated\|installed (rev\|install failed" "$log" || fail "the application installed the driver"
  [[ $(revision "$installed") == 5 ]] || fail "the installed driver is revision $(revision "$installed"), not 5"
  echo "$test_name: passed (nothing installed, audio server process $before throughout)"
fi
