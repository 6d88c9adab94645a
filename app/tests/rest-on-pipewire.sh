#!/usr/bin/env bash
# The application at rest on a Linux desktop with PipeWire (run beside a
# private PipeWire by private-pipewire.sh): a microphone plays a recorded
# voice, the application runs with its popover closed and nobody records
# "Hushcaster". Shows: once the application knows nobody records, its path
# parks: its streams go inactive (still linked), and no thread of it or of
# the audio server wakes at the graph's rate (counted over a window, not
# timed); a call that then starts recording "Hushcaster" starts the path
# again and hears the voice, the time from its start to its first sound
# printed. Prints the processor time of each thread of the application and
# of the audio server at rest and during the call.
# Arguments: hushcaster-under-test driver-bundle test-microphone model voice.flac [SECONDS]
# SECONDS: the window measured at rest and during the call (default 10).
set -euo pipefail
app=$1 bundle=$2 microphone=$3 model=$4 voice=$5 seconds=${6:-10}
test_name=rest-on-pipewire
source "$(dirname "${BASH_SOURCE[0]}")/pipewire-test-lib.sh"
use() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/thread-use.py" "$@"; }

start_microphone "$microphone" "$model" "$voice"
start_closed_application "$app" "$bundle"

# Nobody records: once the demand monitor is sure (about 20 s), the path parks.
within 60 grep -q "pipeline parked" "$log" || fail "the path did not park while nobody recorded"
sleep 1 # the graph settles
use "$seconds" application=$application server=$server >"$work/rest.txt"
sed 's/^/rest: /' "$work/rest.txt"
# At the graph's rate a data thread would wake 47 times a second (1,024
# frames at 48 kHz); parked, no thread wakes more than a few times a second
# (the main thread's timers).
for who in application server; do
  rate=$(awk -v w="$who" '$1 == "busiest" && $2 == w { print $3 }' "$work/rest.txt")
  awk -v r="$rate" 'BEGIN { exit !(r <= 10) }' || fail "a thread of the $who woke $rate times a second at rest"
done
# Parked, the streams are inactive but still linked, not closed: a call
# then needs no new node for the session manager to link (checked after the
# window at rest, by when a closed stream's links are gone).
linked "hushcaster-app.playback:output_MONO" || fail "the parked path's playback no longer plays into Hushcaster"
linked "desk-mic:capture_MONO" || fail "the parked path no longer captures the microphone"

# A call starts recording: the path starts again at once.
timeout -s INT $((seconds + 3)) pw-record --target Hushcaster --rate 48000 --channels 1 --format f32 "$work/call.wav" &
call=$!
pids+=($call)
within 10 grep -q "pipeline resumed" "$log" || fail "the path did not start again for the call"
within 10 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into Hushcaster for the call"
sleep 1
use "$seconds" application=$application server=$server >"$work/call.txt"
sed 's/^/call: /' "$work/call.txt"
wait $call || true
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
call, rate = soundfile.read(f"{sys.argv[1]}/call.wav", dtype="float32")
first = int(np.argmax(np.abs(call) > 1e-4))
level = np.sqrt(np.mean(call[first:] ** 2))
print(f"call: its first sound {1000 * first / rate:.0f} ms after it started recording, "
      f"level {20 * np.log10(level + 1e-12):.1f} dBFS")
assert np.any(np.abs(call) > 1e-4), "the call heard nothing"
assert level > 1e-3, "the call does not hear the voice"
PY
echo "$test_name: passed"
