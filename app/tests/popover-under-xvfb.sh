#!/usr/bin/env bash
# The running application on a virtual X display with a tray host, on a short
# audio world: a microphone, the virtual microphone's plug-in, and a call
# application recording "Hushcaster" from the start. Clicking the tray item
# opens the status popover; clicking the popover's denoise switch partway
# through reaches AppState (its observer stores the setting and rebuilds the
# pipeline, which the log shows) and changes what the call hears: the model
# is an identity network at half level, so the call's recording holds the
# microphone at half level before the click and the microphone itself after.
# Screenshots of the screen before and after the switch go to the screenshot
# folder; each must show the popover drawn. Every step waits on what it
# needs (the tray item, the popover's window, the log line of the switch),
# never on a fixed time. NO_CLICK=1 leaves the switch alone (the recording
# must then fail the check).
# Usage: popover-under-xvfb.sh <hushcaster binary> <plug-in bundle> <model writer> <screenshot folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$1 plugin=$2 writer=$3 shots=$4
mkdir -p "$shots"
for tool in Xvfb trayer xdotool xwd; do
  command -v $tool >/dev/null && continue
  echo "popover-under-xvfb: $tool missing; skipped"
  exit 77
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME" "$work/Resources"

"$writer" --id identity --default-level 0.5 "$work/Resources/core.hcx" >/dev/null
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
rng = np.random.default_rng(25)
voice = (0.1 * rng.standard_normal(4 * 48000)).astype(np.float32)
soundfile.write(f"{sys.argv[1]}/voice.wav", voice, 48000, subtype="FLOAT")
PY
cat > "$work/world.json" <<'JSON'
{
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "input": [1],
     "source": {"wav": "voice.wav", "loop": true}}
  ],
  "defaults": {"input": "BuiltInMicrophoneDevice"},
  "processes": [
    {"pid": 4100, "bundleID": "com.example.recorder", "start": [1765400000, 0], "records": "BuiltInMicrophoneDevice",
     "sink": {"wav": "recordings/microphone.wav", "seconds": 10}},
    {"pid": 4242, "bundleID": "com.example.call", "start": [1765500000, 0], "records": "Hushcaster_UID",
     "sink": {"wav": "recordings/call-recording.wav", "seconds": 10}, "recordsFrom": 0.2},
    {"pid": 4343, "bundleID": "com.example.marker", "start": [1765600000, 0], "records": "Hushcaster_UID",
     "sink": {"wav": "recordings/marker.wav", "seconds": 10}, "recordsFrom": 2.5}
  ],
  "seconds": 9
}
JSON

# Waits (up to 30 s) until the command succeeds.
wait_for() {
  local what=$1; shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  # What the tray host and the application said, as far as they got (the
  # application's logs are absent while the tray host is awaited).
  cat "$work/trayer.log" "$work/x.log" ${log:+"$log"} 2>/dev/null || true
  echo "popover-under-xvfb: $what did not happen"; return 1
}
source "$here/x-display.sh"
start_xvfb "$work" || { echo "popover-under-xvfb: Xvfb did not start"; exit 1; }
trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x303030 \
  >"$work/trayer.log" 2>&1 &
wait_for "the tray host's start" eval 'xdotool search --class trayer >/dev/null 2>&1'
QT_QPA_PLATFORM=xcb "$bin" --scenario "$work/world.json" --plug-in "$plugin" --resources "$work/Resources" \
  >"$work/x.log" 2>&1 &
app=$!
log=$XDG_STATE_HOME/Hushcaster/general.log
# shot FILE [X Y W H]: the screen, with the region checked for a drawing.
shot() { xwd -root -silent -out "$work/screen.xwd" && /usr/bin/python3 "$here/xwd-to-png.py" "$work/screen.xwd" "$@"; }

# The item in the tray: the application's own small window, once it is
# mapped inside the tray host (the click waits for the window that takes it,
# not for the tray host to grow).
tray_item() {
  tray=$(xdotool search --onlyvisible --pid $app 2>/dev/null | while read -r w; do
    xdotool getwindowgeometry --shell "$w"; done | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2; if (w <= 64 && h <= 64) print x + int(w / 2), y + int(h / 2)}' | tail -1)
  [[ -n $tray ]]
}
wait_for "the item in the tray" tray_item
# The call records from the start; the pipeline is up when it says so.
wait_for "the pipeline's start" grep -q "reconfigurePipeline gen=" "$log"
xdotool mousemove $tray click 1
# The popover: the application's 340-wide window that is now mapped.
popover_window() {
  geometry=$(xdotool search --onlyvisible --pid $app 2>/dev/null | while read -r w; do
    xdotool getwindowgeometry --shell "$w"; done | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{if (w == 340) print x, y, $2}' | tail -1)
  [[ -n $geometry ]]
}
wait_for "the popover's window" popover_window
read -r px py ph <<<"$geometry"
wait_for "the popover's report" grep -q "popover visible" "$log"
# The world's clock, seen from outside: a second application starts
# recording "Hushcaster" 2.5 s in, which the application logs. By then the
# call has heard the model for a second, unless a loaded machine started the
# pipeline late (the check below then says so).
wait_for "the second recorder" grep -q "com.example.marker" "$log"
wait_for "the popover's picture" shot "$shots/popover-under-xvfb-open.png" $px $py 340 $ph
# The denoise switch: 38 × 22 at the header's top right (20 points in, 18 down).
if [[ -z ${NO_CLICK:-} ]]; then
  xdotool mousemove $((px + 340 - 20 - 19)) $((py + 18 + 11)) click 1
  wait_for "the switch's effect" grep -qE "denoising=false|neuralProcessing=false" "$log"
  shot "$shots/popover-under-xvfb-denoise-off.png" $px $py 340 $ph || {
    echo "popover-under-xvfb: the picture after the click shows no popover"; exit 1; }
fi
wait $app || { cat "$work/x.log"; echo "popover-under-xvfb: the application failed"; exit 1; }
grep -q "popover visible" "$log" || { echo "popover-under-xvfb: the popover never reported visible"; exit 1; }
if [[ -z ${NO_CLICK:-} ]]; then
  grep -qE "denoising=false|neuralProcessing=false" "$log" || { cat "$log"; echo "popover-under-xvfb: the switch did not reach AppState"; exit 1; }
  grep -rq "IsDenoising" "$XDG_CONFIG_HOME" || { echo "popover-under-xvfb: the setting was not stored"; exit 1; }
fi

# What the call heard, 10 ms at a time: its gain against the microphone at
# the delay that fits best (the pipeline's latency differs with denoising on
# and off). Half level first, then, from one point on, the microphone itself.
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
work = sys.argv[1]
mic, rate = soundfile.read(f"{work}/recordings/microphone.wav", dtype="float64")
call, _ = soundfile.read(f"{work}/recordings/call-recording.wav", dtype="float64")
assert rate == 48000 and len(call) >= 5 * rate, f"the call recorded {len(call) / rate:.2f} s"
assert np.any(np.abs(call) > 0), "the call heard nothing"
heard = int(np.argmax(np.abs(call) > 0))
# The delay of each half second of the call, by cross-correlation with the
# microphone (up to 200 ms back).
lag_of = {}
for s in range(heard + 9600, len(call) - rate // 2, rate // 2):
    seg, a = call[s:s + rate // 2], mic[s - 9600:s + rate // 2]
    n = 1 << int(np.ceil(np.log2(len(a) + len(seg))))
    c = np.fft.irfft(np.conj(np.fft.rfft(seg, n)) * np.fft.rfft(a, n), n)[:9601]
    lag_of[s] = 9600 - int(np.argmax(np.abs(c)))
gains = []
for i in range(heard + 9600, len(call) - rate // 2 - 480, 480):
    s = heard + 9600 + ((i - heard - 9600) // (rate // 2)) * (rate // 2)
    best, best_gain = None, 0.0
    for lag in {lag_of[s], lag_of.get(s - rate // 2, lag_of[s]), lag_of.get(s + rate // 2, lag_of[s])}:
        seg, ref = call[i:i + 480], mic[i - lag:i - lag + 480]
        g = float(np.dot(seg, ref) / np.dot(ref, ref))
        fit = float(np.dot(seg - g * ref, seg - g * ref))
        if best is None or fit < best:
            best, best_gain = fit, g
    gains.append((i / rate, best_gain))
def level(g):
    return "half" if abs(g - 0.5) < 0.15 else "full" if abs(g - 1.0) < 0.05 else "other"
levels = [level(g) for _, g in gains]
switch = levels.index("full") if "full" in levels else len(levels)
at = gains[switch][0] if switch < len(gains) else gains[-1][0] + 0.01
def span(part):
    return f"{min(g for _, g in part):.3f}..{max(g for _, g in part):.3f}" if part else "none"
# The switch's crossfade may blend the two for a moment before the change.
before = [l for (t, _), l in zip(gains[:switch], levels) if t < at - 0.3]
after = levels[switch:]
print(f"call recording {len(call) / rate:.2f} s, sound from {heard / rate:.3f} s, delays {sorted(set(lag_of.values()))}; "
      f"{before.count('half')}/{len(before)} windows at half level up to {at - 0.3:.2f} s, "
      f"{after.count('full')}/{len(after)} at full level from {at:.2f} s on; "
      f"gains {span(gains[:switch])} before, {span(gains[switch:])} after")
assert len(before) >= 50 and before.count("half") == len(before), "the call did not hear the model's output first"
assert len(after) >= 50 and after.count("full") == len(after), "the call did not hear the raw microphone after the click"
PY
echo "popover-under-xvfb: the tray click opened the popover and the switch turned denoising off, which the call heard"
