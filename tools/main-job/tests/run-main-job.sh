#!/usr/bin/env bash
# Runs the main job on a tone scenario with the writer's model and checks
# what it reports and writes. Arguments: main-job writer driver-bundle scenario
set -euo pipefail
main_job=$1 writer=$2 driver=$3 scenario=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Resources"
"$writer" --id identity "$work/Resources/core.hcx"
"$main_job" --scenario "$scenario" --resources "$work/Resources" --driver "$driver" --out "$work/out" --seconds 2 \
  > "$work/report.txt"
cat "$work/report.txt"
grep -q 'suppressor calls, 0 failed' "$work/report.txt"
grep -q 'NO noise is removed' "$work/report.txt"
grep -q "call recording (after): $work/out/call-recording.wav" "$work/report.txt"
/usr/bin/python3 - "$work/out" <<'PY'
import sys
import numpy as np
import soundfile
tones = {}
for name in ("microphone.wav", "call-recording.wav"):
    data, rate = soundfile.read(f"{sys.argv[1]}/{name}", dtype="float64")
    assert rate == 48000 and data.ndim == 1 and len(data) >= 2 * 48000 - 1024, (name, rate, data.shape)
    tones[name] = np.sqrt(np.mean(data[24000:] ** 2))
# The identity model hands the call application the tone at its level.
assert abs(tones["call-recording.wav"] / tones["microphone.wav"] - 1) < 0.01, tones
PY
grep -q 'underruns 0 frames, overruns 0 frames' "$work/report.txt"

# A 16 kHz source WAV on the 48 kHz microphone plays at its own speed: the
# call application hears its 440 Hz tone at 440 Hz.
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
t = np.arange(3 * 16000) / 16000
soundfile.write(f"{sys.argv[1]}/tone16k.wav", 0.2 * np.sin(2 * np.pi * 440 * t), 16000, subtype="PCM_16")
PY
cat > "$work/wav16k.json" <<'JSON'
{
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "transport": "builtin",
     "sampleRate": 48000, "input": [1], "source": {"wav": "tone16k.wav"}}
  ],
  "defaults": {"input": "BuiltInMicrophoneDevice"}
}
JSON
"$main_job" --scenario "$work/wav16k.json" --resources "$work/Resources" --driver "$driver" --out "$work/out16k" --seconds 2 \
  > "$work/report16k.txt"
/usr/bin/python3 - "$work/out16k" <<'PY'
import sys
import numpy as np
import soundfile
for name in ("microphone.wav", "call-recording.wav"):
    data, rate = soundfile.read(f"{sys.argv[1]}/{name}", dtype="float64")
    part = data[24000:72000]
    spectrum = np.abs(np.fft.rfft(part * np.hanning(len(part))))
    peak = np.argmax(spectrum) * rate / len(part)
    assert rate == 48000 and abs(peak - 440) < 2, (name, rate, peak)
PY

# A microphone whose buffer cannot be pinned to one the engine takes: every
# input callback fails, and the run says so and fails instead of writing a
# silent recording.
cat > "$work/unpinnable.json" <<'JSON'
{
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "transport": "builtin",
     "bufferFrameSize": 8192, "bufferFrameSizeRange": [8192, 8192],
     "input": [1], "source": {"tone": 440, "amplitude": 0.2}}
  ],
  "defaults": {"input": "BuiltInMicrophoneDevice"}
}
JSON
if "$main_job" --scenario "$work/unpinnable.json" --resources "$work/Resources" --driver "$driver" --out "$work/out-pin" \
  --seconds 2 > "$work/report-pin.txt" 2> "$work/err-pin.txt"; then
  echo "lost every microphone callback and still succeeded" >&2; exit 1
fi
cat "$work/err-pin.txt"
grep -q 'audio was lost' "$work/err-pin.txt"
grep -Eq '^  ([0-9]+) of \1 microphone callbacks failed to render \(last status -10874\)' "$work/err-pin.txt"
grep -q 'failed to render (last status -10874)' "$work/report-pin.txt"

# Without the model resource the run fails with the pipeline's own error.
rm "$work/Resources/core.hcx"
if "$main_job" --scenario "$scenario" --resources "$work/Resources" --driver "$driver" --out "$work/out2" 2> "$work/err.txt"; then
  echo "ran without a model" >&2; exit 1
fi
grep -q 'Failed to load model at bundled DSP payload (code -1)' "$work/err.txt"
# Given the clean signal, the run reports SI-SDR before and after against
# it: a sweep played through the identity model comes out as it went in.
/usr/bin/python3 - "$work" <<'PY'
import json
import sys
import numpy as np
import soundfile
t = np.arange(3 * 48000) / 48000
sweep = 0.2 * np.sin(2 * np.pi * (200 * t + 300 * t ** 2))
soundfile.write(f"{sys.argv[1]}/sweep.wav", sweep.astype(np.float32), 48000, subtype="FLOAT")
json.dump({"devices": [{"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "transport": "builtin",
                        "input": [1], "source": {"wav": "sweep.wav", "loop": False}}],
           "defaults": {"input": "BuiltInMicrophoneDevice"}}, open(f"{sys.argv[1]}/sweep.json", "w"))
PY
"$writer" --id identity "$work/Resources/core.hcx"
"$main_job" --scenario "$work/sweep.json" --resources "$work/Resources" --driver "$driver" --out "$work/out3" \
  --seconds 2 --clean "$work/sweep.wav" > "$work/sweep-report.txt"
cat "$work/sweep-report.txt"
/usr/bin/python3 - "$work/sweep-report.txt" <<'PY'
import re
import sys
m = re.search(r"SI-SDR against the clean speech: (-?[\d.]+) dB before, (-?[\d.]+) dB after \(([-+][\d.]+) dB\)",
              open(sys.argv[1]).read())
assert m, "no SI-SDR line"
before, after, gain = map(float, m.groups())
assert before > 30 and after > 30, (before, after, gain)
PY
