#!/usr/bin/env bash
# The application's run on a short scenario, as scripts/run does it: the
# microphone plays a noise-like voice with a hum mixed in, the call
# application starts recording "Hushcaster" 1.2 s in, the run ends at 4 s.
# The model is a writer-made identity network at half level with 40 ms of
# latency, so that its output tells itself from the microphone's own.
# Checks what the run leaves and reports, and the errors for a missing or a
# malformed scenario.
# Then the shipped model on a recorded voice: the measured latency is the
# reported one.
# Arguments: build-dir model-writer shipped-model
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1 writer=$2 shipped_model=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Resources"
"$writer" --id identity --delay-hops 2 --default-level 0.5 "$work/Resources/core.hcx" >/dev/null
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
rng = np.random.default_rng(7)
n = 5 * 48000
soundfile.write(f"{sys.argv[1]}/voice.wav", (0.1 * rng.standard_normal(n)).astype(np.float32), 48000, subtype="FLOAT")
hum = 0.1 * np.sin(2 * np.pi * 120 * np.arange(n) / 48000)
soundfile.write(f"{sys.argv[1]}/hum.wav", hum.astype(np.float32), 48000, subtype="FLOAT")
PY
cat > "$work/short.json" <<'JSON'
{
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "input": [1],
     "source": {"wav": "voice.wav", "noise": {"wav": "hum.wav", "gainDb": -6}}}
  ],
  "defaults": {"input": "BuiltInMicrophoneDevice"},
  "processes": [
    {"pid": 4100, "bundleID": "com.example.recorder", "start": [1765400000, 0], "records": "BuiltInMicrophoneDevice",
     "sink": {"wav": "recordings/microphone.wav", "seconds": 5}},
    {"pid": 4242, "bundleID": "com.example.call", "start": [1765500000, 0], "records": "Hushcaster_UID",
     "sink": {"wav": "recordings/call-recording.wav", "seconds": 5}, "recordsFrom": 1.2}
  ],
  "seconds": 4
}
JSON
export RUN_RESOURCES=$work/Resources
# The scenario and the output folder named from their own folder, as a user
# would: relative paths.
(cd "$work" && bash "$here/../run-application.sh" "$build" short.json run) > "$work/report.txt"
cat "$work/report.txt"

# What the run leaves: both recordings, the logs, the archive (with the
# logs in it), the popover's picture.
state=$work/run/home/.local/state/Hushcaster
for f in "$work/recordings/microphone.wav" "$work/recordings/call-recording.wav" "$state/general.log" \
  "$state/critical.log" "$work/run/diagnostics.zip" "$work/run/popover.png"; do
  [[ -s $f ]] || { echo "the run left no $f" >&2; exit 1; }
  grep -qF "$f" "$work/report.txt" || [[ $f == *.png || $f == *.zip ]] || { echo "the report names no $f" >&2; exit 1; }
done
grep -q "=== app launch v" "$state/general.log"
grep -q "neuralProcessing=true activation=automatic demand=active" "$state/general.log"
grep -q "AudioEngine stopped" "$state/general.log"
grep -q "0 breaks" "$work/report.txt"
grep -q "render failures: none reported" "$work/report.txt"
grep -q "underruns 0 frames, overruns 0 frames" "$work/report.txt"

# A log telling of renders that failed makes the report fail, saying why.
cp -r "$state" "$work/failed-state"
echo "2026-12-13 04:00:00.000 [Pipeline] RT input watchdog: callbacks firing but all failing [latched errs: renderStatus=-10874 processCode=0 renderErrs=312 processErrs=0]. Reconfiguring pipeline." \
  >> "$work/failed-state/general.log"
if "$build/tools/main-job/hushcaster-run-report" --scenario "$work/short.json" --resources "$work/Resources" \
  --logs "$work/failed-state" > "$work/failed.txt" 2> "$work/failed-error.txt"; then
  echo "the report passed a run whose renders failed" >&2; exit 1
fi
grep -q "input failures: 312 renders (last status -10874)" "$work/failed.txt"
grep -q "audio was lost: the microphone's audio failed to render 312 times (last status -10874)" "$work/failed-error.txt"

# The recordings, measured on their own: the call's recording is silent
# until the call starts (its first buffer), then holds the suppressor's output (the microphone
# at half level, delayed) from its first sound on; the latency the report
# measured is the one found here, and the one the application reported for
# the whole path holds the model's 1920 samples. The two lie apart here: this
# identity network's output is half the microphone at the delay it declares
# (1920) and half at the one it has (960), so the cross-correlation finds
# the latter; with a trained model they agree to the sample (the second run
# below).
measured=$(sed -n 's/^  latency  *[0-9.]* ms (\([0-9]*\) samples) measured.*/\1/p' "$work/report.txt")
reported=$(sed -n 's/^ *[0-9.]* ms (\([0-9]*\) samples) reported by the application for the whole path.*/\1/p' "$work/report.txt")
suppressor=$(sed -n 's/^ *[0-9.]* ms (\([0-9]*\) samples) of it the suppressor.s latency.*/\1/p' "$work/report.txt")
[[ $suppressor == 1920 ]] || { echo "suppressor latency $suppressor, not the model's 1920 samples" >&2; exit 1; }
grep -q "path latency [0-9.]* ms ([0-9]* samples at 48000 Hz): microphone 0 + engine [0-9]* + suppressor 1920 + output buffer" \
  "$state/general.log" || { echo "the application logged no path latency with the model's 1920 samples" >&2; exit 1; }
(( reported - measured == 1920 - 960 )) \
  || { echo "reported path latency $reported, measured $measured: not the identity network's 960 apart" >&2; exit 1; }
/usr/bin/python3 - "$work" "$measured" "$suppressor" <<'PY'
import sys, zipfile
import numpy as np
import soundfile
work, measured, suppressor = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mic, rate = soundfile.read(f"{work}/recordings/microphone.wav", dtype="float64")
call, _ = soundfile.read(f"{work}/recordings/call-recording.wav", dtype="float64")
assert rate == 48000 and len(mic) >= 4 * 48000 - 1024, len(mic)
start = int(1.2 * rate)
# Its first buffer brings the frames up to its first cycle (at most 1024).
# Until the call records, nobody needs the path and it is parked: the call
# starting it again wakes it at once, but on a busy machine that wake-up
# and the path's first cycles can take a tenth of a second or so. A path
# that waited for the demand monitor's routine scan (2 s) would be late.
heard = int(np.argmax(np.abs(call) > 0))
assert start - 1024 <= heard < start + 0.25 * rate, heard / rate
# Cross-correlation by FFT over the call, independent of the report's.
a, b = mic[start + 24000:len(call) - 4800], call[start + 24000:len(call) - 4800]
n = 1 << int(np.ceil(np.log2(2 * len(a))))
xc = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)[:12000]
lag = int(np.argmax(xc))
assert lag == measured, (lag, measured)
assert measured >= suppressor, (measured, suppressor)
# From the first sound on, every 10 ms is the microphone at the model's
# level, not the microphone itself.
for i in range(heard, len(call) - 480, 480):
    seg, ref = call[i:i + 480], mic[i - lag:i - lag + 480]
    gain = float(np.dot(seg, ref) / np.dot(ref, ref))
    assert abs(gain - 1.0) > 0.2, f"unprocessed audio at {i / rate:.3f} s (gain {gain:.3f})"
names = zipfile.ZipFile(f"{work}/run/diagnostics.zip").namelist()
assert "general.log" in names and "meta.txt" in names, names
PY

# The same short run with the shipped model on a recorded voice over a fan
# and a keyboard: a trained network's output lies at the delay it declares,
# so the latency measured on the recordings is the one the application
# reported for the whole path, to the sample.
mkdir -p "$work/real/Resources"
cp "$shipped_model" "$work/real/Resources/core.hcx"
/usr/bin/python3 "$here/../make_noisy_speech.py" "$work/real" >/dev/null
sed -e 's/"wav": "voice.wav", "noise": {"wav": "hum.wav", "gainDb": -6}/"wav": "clean-speech.wav", "noise": {"wav": "noise.wav", "gainDb": 0}/' \
  "$work/short.json" > "$work/real/short.json"
grep -q clean-speech.wav "$work/real/short.json"
(cd "$work/real" && RUN_RESOURCES=$work/real/Resources bash "$here/../run-application.sh" "$build" short.json run) \
  > "$work/real/report.txt"
cat "$work/real/report.txt"
measured=$(sed -n 's/^  latency  *[0-9.]* ms (\([0-9]*\) samples) measured.*/\1/p' "$work/real/report.txt")
reported=$(sed -n 's/^ *[0-9.]* ms (\([0-9]*\) samples) reported by the application for the whole path.*/\1/p' \
  "$work/real/report.txt")
[[ -n $measured && -n $reported ]] || { echo "the report gives no measured or reported latency" >&2; exit 1; }
(( reported - measured <= 1 && measured - reported <= 1 )) \
  || { echo "reported path latency $reported, measured $measured: more than a sample apart" >&2; exit 1; }

# A microphone at 44.1 kHz: the report measures at the call's 48 kHz, the
# microphone's recording resampled.
sed 's/"name": "MacBook Pro Microphone", "input"/"name": "MacBook Pro Microphone", "sampleRate": 44100, "input"/' \
  "$work/real/short.json" > "$work/real/microphone-44k.json"
grep -q 44100 "$work/real/microphone-44k.json"
(cd "$work/real" && RUN_RESOURCES=$work/real/Resources bash "$here/../run-application.sh" "$build" microphone-44k.json run-44k) \
  > "$work/real/report-44k.txt"
cat "$work/real/report-44k.txt"
grep -q "the microphone records at 44100 Hz, the call at 48000 Hz" "$work/real/report-44k.txt"
grep -q "SI-SDR against the clean speech during the call" "$work/real/report-44k.txt"
measured=$(sed -n 's/^  latency  *[0-9.]* ms (\([0-9]*\) samples) measured.*/\1/p' "$work/real/report-44k.txt")
reported=$(sed -n 's/^ *[0-9.]* ms (\([0-9]*\) samples) reported by the application for the whole path.*/\1/p' \
  "$work/real/report-44k.txt")
(( reported - measured <= 48 && measured - reported <= 48 )) \
  || { echo "at 44.1 kHz: reported path latency $reported, measured $measured: more than 1 ms apart" >&2; exit 1; }

# The template the README names, beside the sample's files it plays, passes
# the check before a run.
cp "$here/../app-scenario.json" "$work/real/app-scenario.json"
"$build/tools/main-job/hushcaster-run-report" --scenario "$work/real/app-scenario.json" --check yes > /dev/null

# A missing scenario, a malformed one, one that names a device nobody
# publishes: a clear error, and no run.
expect_error() { # scenario expected-text
  if bash "$here/../run-application.sh" "$build" "$1" "$work/bad" > "$work/out.txt" 2> "$work/err.txt"; then
    echo "ran on $1" >&2; exit 1
  fi
  grep -qF "$2" "$work/err.txt" || { cat "$work/err.txt"; echo "no \"$2\"" >&2; exit 1; }
}
expect_error "$work/none.json" "no scenario file $work/none.json"
printf '{"devices": [\n  {"uid": "mic",}\n]}\n' > "$work/broken.json"
expect_error "$work/broken.json" "is not valid JSON: line 2, column 17:"
sed 's/"seconds": 4/"length": 4/' "$work/short.json" > "$work/no-length.json"
expect_error "$work/no-length.json" "the scenario gives no \"seconds\""
sed 's/"seconds": 4/"seconds": "20"/' "$work/short.json" > "$work/string-length.json"
expect_error "$work/string-length.json" "the scenario's \"seconds\" (line 13, column 14) is a string: it must be a number"
sed 's/"gainDb": -6/"gainDb": "loud"/' "$work/short.json" > "$work/bad-gain.json"
expect_error "$work/bad-gain.json" "devices[0].source.noise.gainDb (line 4, column 75): must be a number, not a string"
sed 's/"recordsFrom": 1.2/"recordsFrom": 4.5/' "$work/short.json" > "$work/late-call.json"
expect_error "$work/late-call.json" "the call starts recording (\"processes[1].recordsFrom\" (line 11, column 85)) at 4.5 s, at or after the run's end"
sed 's/"wav": "hum.wav"/"wav": "no-hum.wav"/' "$work/short.json" > "$work/missing-noise.json"
expect_error "$work/missing-noise.json" "cannot open $work/no-hum.wav"
# Values of the wrong type where the report reads too: the field is named.
sed 's/"bundleID": "com.example.call"/"bundleID": 42/' "$work/short.json" > "$work/number-bundle.json"
expect_error "$work/number-bundle.json" "processes[1].bundleID (line 10, column 31): must be a string or null"
sed 's/"processes": \[/"processes": "none", "x": [/' "$work/short.json" > "$work/processes-text.json"
expect_error "$work/processes-text.json" "processes (line 7, column 16): must be a list"
sed 's/"seconds": 4/"seconds": 1e400/' "$work/short.json" > "$work/overflow.json"
expect_error "$work/overflow.json" "scenario: file: not valid JSON"
# A call without a bundle id (null, as the application takes it) passes the check.
sed 's/"bundleID": "com.example.call"/"bundleID": null/' "$work/short.json" > "$work/no-bundle.json"
"$build/tools/main-job/hushcaster-run-report" --scenario "$work/no-bundle.json" --check yes > /dev/null
sed 's/"records": "Hushcaster_UID"/"records": "Nobody_UID"/' "$work/short.json" > "$work/no-device.json"
expect_error "$work/no-device.json" "no device with UID \"Nobody_UID\""
echo "run-application: the run and its report hold, and bad scenarios are refused"
