#!/usr/bin/env bash
# The application on a Linux desktop with PipeWire (run beside a private
# PipeWire by private-pipewire.sh): a microphone plays a recorded voice with
# a hum mixed in, the application starts the audio server and cleans the
# microphone into "Hushcaster", and a call application (pw-record) records
# "Hushcaster". Shows: the call hears the cleaned voice without a break, at
# the latency the application reports,
# the call is demand the application follows, a microphone plugged in and
# the one in use unplugged are device-list changes it follows to the new
# one, and ending the audio server
# (what the driver update and "Restart virtual mic" do) brings the audio
# back within seconds, as does a restart of PipeWire itself.
# Beside the first call, as beside CI's call on PipeWire, PipeWire's
# profiler says how each graph cycle ran (pipewire-test-profile) and a
# real-time thread on each processor measures how late the machine wakes it
# (pipewire-test-wakeups): a break where the machine held up a data thread
# is reported as the machine's; one where every data thread ran on time, or
# a node of the path ran too long, fails (break_causes.py).
# Arguments: hushcaster driver-bundle test-microphone test-recorder model voice.flac test-wakeups test-profile
set -euo pipefail
app=$1 bundle=$2 microphone=$3 recorder=$4 model=$5 voice=$6 wakeups=$7 profile=$8
test_name=desktop-on-pipewire
source "$(dirname "${BASH_SOURCE[0]}")/pipewire-test-lib.sh"

start_microphone "$microphone" "$model" "$voice"
QT_QPA_PLATFORM=offscreen "$app" --plug-in "$bundle" --resources "$work/resources" >"$work/app.log" 2>&1 &
pids+=($!)
log=$XDG_STATE_HOME/Hushcaster/general.log
# The application started the audio server, captures the microphone and
# plays into the device's sink.
within 30 node Hushcaster || fail "no Hushcaster node: the audio server did not start"
within 30 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into Hushcaster"
within 30 linked "desk-mic:capture_MONO" || fail "the application does not capture the microphone"
grep -q "AudioEngine.start input='Desk Microphone' output='Hushcaster'" "$log" || fail "the engine runs another path"

# Nobody records the virtual microphone yet: no demand (the audio server's
# own streams are not a call).
! grep -q "demand=active" "$log" || fail "demand before any call"

# The call: 8 s of recording, then what it heard.
"$wakeups" 8 5.333 >"$work/wakeups.txt" &
pids+=($!)
"$profile" 8 >"$work/profile.txt" 2>"$work/profile.log" &
profiling=$!
pids+=($profiling)
timeout -s INT 8 pw-record --target Hushcaster --rate 48000 --channels 1 --format f32 "$work/call.wav" || true
# The profile is written out when it ends, with the recording.
wait "$profiling" || true
within 5 test -s "$work/wakeups.txt" || true
/usr/bin/python3 - "$work" "$log" first "$(dirname "${BASH_SOURCE[0]}")" <<'PY'
import re, sys
import numpy as np
import soundfile
work, log, which = sys.argv[1:4]
clean, rate = soundfile.read(f"{work}/clean.wav", dtype="float32")
call, _ = soundfile.read(f"{work}/call.wav", dtype="float32")
assert len(call) > 6 * rate, f"the call recorded only {len(call)} frames"
# Breaks: from the call's first sound, runs of digital silence of 5 ms or
# more.
start = int(np.argmax(np.abs(call) > 1e-4))
zero = np.concatenate([[False], call[start:] == 0, [False]]).astype(np.int8)
edges = np.flatnonzero(np.diff(zero))
breaks = [(int(a), int(n)) for a, n in zip(edges[0::2], edges[1::2] - edges[0::2]) if n >= 0.005 * rate]
# Each break's cause (see break_causes.py): PipeWire's own account of the
# graph cycles before the one that recorded it, or, without a profiler in
# the daemon, the wake-up probe's long waits (longer than half the graph's
# period, read from the application's last "path latency" line).
quanta = [int(m.group(1)) for m in (re.search(r"path latency .* output buffer ([0-9]+)", l)
          for l in open(log, errors="replace")) if m]
period_ms = 1000 * quanta[-1] / rate if quanta else 1000 * 256 / rate
try:
    pairs = [w.split("/") for w in open(f"{work}/wakeups.txt").read().splitlines()[1].split(":", 1)[1].split()]
    waits = [float(at) for at, ms in pairs if float(ms) > period_ms / 2]
except (OSError, IndexError, ValueError):
    waits = []
sys.path.insert(0, sys.argv[4])
import break_causes
try:
    profile = break_causes.Profile(open(f"{work}/profile.txt"), period_ms)
except OSError:
    profile = None
shortfall = max(8 - len(call) / rate, 0.0)
own = []
for at, length in breaks:
    machine, cause, _ = break_causes.judge(start + at, profile, period_ms, rate, waits, shortfall, len(call))
    print(f"{which} call: a break at {(start + at) / rate:.2f} s, {length / rate * 1000:.1f} ms: {cause}")
    if not machine:
        own.append((at, length))
longest = max((n for _, n in breaks), default=0)
assert not own, f"{len(own)} break(s) in the call where the machine ran its real-time threads on time (frame after the first sound, length): {own[:5]}"
# The call hears the voice: each 0.2 s of it that sounds is matched on its
# own against the looped clean voice (its correlation and scale-invariant
# SDR there), from 0.1 s after its first sound (a path waking from parking
# loses the call's first tens of milliseconds). One delay for the whole call
# would judge the path's delay rather than the voice: the path glides its
# delay a frame per buffer while its cushion grows to the lateness it
# measured (a millisecond and a half over a second took a 2-s match from
# 0.96 to 0.53 with every 0.2 s still matching at 0.9 or more), and
# pw-record, processing on its main thread, drops whole blocks on a busy
# machine. The median window matches at 0.94-0.97; the microphone itself
# (the hum left in) at 0.80, a path that repeats every other block or loses
# one in four at 0.41-0.44.
looped = np.concatenate([clean, clean])
window = rate // 5
size = 1 << int(np.ceil(np.log2(len(looped) + window)))
spectrum = np.fft.rfft(looped, size)
matches, sisdrs = [], []
for at in range(start + rate // 10, len(call) - window + 1, window):
    piece = call[at : at + window]
    if np.sqrt(np.mean(piece**2)) < 10 ** (-45 / 20):
        continue  # a pause in the voice: the hum removed, nothing to match
    corr = np.fft.irfft(spectrum * np.conj(np.fft.rfft(piece, size)), size)[: len(looped) - window]
    lag = int(np.argmax(corr))
    reference = looped[lag : lag + window]
    target = np.dot(piece, reference) / np.dot(reference, reference) * reference
    sisdrs.append(10 * np.log10(np.sum(target**2) / np.sum((piece - target) ** 2)))
    matches.append(np.dot(piece, reference) / np.sqrt(np.dot(piece, piece) * np.dot(reference, reference)))
assert len(matches) >= 10, f"the call sounds in only {len(matches)} windows of 0.2 s"
ncc, sisdr = float(np.median(matches)), float(np.median(sisdrs))
latency = [l for l in open(log, errors="replace") if "path latency" in l]
print(f"{which} call: {len(call) / rate:.1f} s, longest silence {longest} frames, correlation with the clean voice "
      f"{ncc:.3f} (median of {len(matches)} windows of 0.2 s; lowest tenth {np.percentile(matches, 10):.3f}), "
      f"SI-SDR {sisdr:.1f} dB; reported {latency[-1].split('[INFO] ')[-1].strip() if latency else 'no path latency'}")
assert ncc > 0.85, f"the call does not carry the cleaned voice (median correlation {ncc:.3f})"
PY

# The latency the application reports is the path's: the microphone and
# the call recorded together, aligned on PipeWire's clock; the lateness of
# the call is within 1 ms of the path latency the application logged last
# before or during that recording (it logs each change of 1 ms or more).
# Built once, up to here: the application waited for the audio server it
# started to publish the device before reading the devices (a second build
# cuts what it plays for a quarter of a second).
[[ $(grep -c "AudioEngine.start" "$log") == 1 ]] || fail "the engine was started more than once"

lines_before=$(grep -c "path latency" "$log" || true)
"$recorder" 8 "$work/both.wav" desk-mic Hushcaster >/dev/null
/usr/bin/python3 - "$work" "$log" "$lines_before" <<'PY'
import re, sys
import numpy as np
import soundfile
work, log, before = sys.argv[1], sys.argv[2], int(sys.argv[3])
both, rate = soundfile.read(f"{work}/both.wav", dtype="float32")
microphone, call = both[:, 0], both[:, 1]
size = 1 << int(np.ceil(np.log2(2 * len(call))))
corr = np.fft.irfft(np.fft.rfft(call, size) * np.conj(np.fft.rfft(microphone, size)), size)
measured = int(np.argmax(corr[: rate // 2]))
reported = [int(m.group(1)) for m in (re.search(r"path latency [0-9.]+ ms \(([0-9]+) samples", l)
            for l in open(log, errors="replace")) if m]
near = min(reported[max(before - 1, 0):], key=lambda r: abs(r - measured))
print(f"latency: measured {measured / rate * 1000:.2f} ms, reported {near / rate * 1000:.2f} ms")
assert abs(measured - near) <= rate // 1000, f"measured {measured} samples, reported {reported[before:]}"
PY

# The call was demand the application followed: a process running input
# on the virtual microphone opened the neural stage.
grep -q "activation=automatic demand=active" "$log" || fail "the application never saw the call's demand"

# A microphone plugged in, and the one in use unplugged: the controller
# follows the device list to the new one.
"$microphone" usb-mic "USB Microphone" "$work/microphone.wav" >"$work/usb-mic.log" 2>&1 &
pids+=($!)
within 20 grep -q ready "$work/usb-mic.log" || fail "the second microphone did not start"
kill "${pids[0]}"
followed() { grep -q "device-list change → capture mic desk-mic → usb-mic" "$log"; }
within 15 followed || fail "the controller did not follow the unplugged microphone to the plugged-in one"
within 20 linked "usb-mic:capture_MONO" || fail "the application does not capture the new microphone"

# The audio server ends (the helper's restart after a driver update, or
# "Restart virtual mic"): it comes back, and so does the call's audio.
# (Only this session's: other PipeWire tests may run beside this one.)
for server in $(pgrep -x hushcaster-audi || true); do
  if tr '\0' '\n' <"/proc/$server/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
    kill "$server"
  fi
done
within 10 node Hushcaster || fail "the audio server did not come back"
within 20 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into the restarted device"
timeout -s INT 6 pw-record --target Hushcaster --rate 48000 --channels 1 --format f32 "$work/call.wav" || true
/usr/bin/python3 - "$work" "$log" restarted <<'PY'
import sys
import numpy as np
import soundfile
call, rate = soundfile.read(f"{sys.argv[1]}/call.wav", dtype="float32")
level = np.sqrt(np.mean(call[rate:] ** 2))
print(f"after the restart: {len(call) / rate:.1f} s recorded, level {20 * np.log10(level + 1e-12):.1f} dBFS")
assert level > 1e-3, "no audio after the restart"
PY
# PipeWire itself restarts (an update, or the user restarting it) with the
# call's microphone in use: the application follows the new one, the audio
# server publishes its device again, and a call hears the application again.
for name in wireplumber pipewire; do
  for daemon in $(pgrep -x "$name" || true); do
    if tr '\0' '\n' <"/proc/$daemon/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
      kill "$daemon"
    fi
  done
done
gone() { [[ ! -S $XDG_RUNTIME_DIR/pipewire-0 ]]; }
within 10 gone || fail "PipeWire did not end"
within 10 grep -q "PipeWire went away" "$log" || fail "the application did not see PipeWire go"
# The microphone's program was PipeWire's client: plugged in again.
kill "${pids[-1]}" 2>/dev/null || true
pipewire >"$work/pipewire-again.log" 2>&1 &
pids+=($!)
within 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start again"
wireplumber >"$work/wireplumber-again.log" 2>&1 &
pids+=($!)
"$microphone" usb-mic "USB Microphone" "$work/microphone.wav" >"$work/usb-mic-again.log" 2>&1 &
pids+=($!)
within 30 grep -q ready "$work/usb-mic-again.log" || fail "the microphone did not start again"
within 20 node Hushcaster || fail "the audio server did not publish its device on the new PipeWire"
within 20 grep -q "PipeWire answers" "$log" || fail "the application did not follow the new PipeWire"
within 30 linked "usb-mic:capture_MONO" || fail "the application does not capture the microphone after PipeWire's restart"
within 30 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into Hushcaster after PipeWire's restart"
timeout -s INT 6 pw-record --target Hushcaster --rate 48000 --channels 1 --format f32 "$work/call.wav" || true
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import soundfile
call, rate = soundfile.read(f"{sys.argv[1]}/call.wav", dtype="float32")
level = np.sqrt(np.mean(call[rate:] ** 2))
print(f"after PipeWire's restart: {len(call) / rate:.1f} s recorded, level {20 * np.log10(level + 1e-12):.1f} dBFS")
assert level > 1e-3, "the call does not hear the application after PipeWire's restart"
PY
echo "desktop-on-pipewire: passed"
