#!/usr/bin/env bash
# A call on a Linux desktop with PipeWire (run beside a private PipeWire by
# private-pipewire.sh): a microphone plays a recorded voice with a hum mixed
# in, the application (onboarding done, its status popover closed, as a user
# in a call) cleans it into "Hushcaster", and a call application (pw-record)
# records "Hushcaster" for SECONDS. Shows: no break of the audio path from
# the call's first sound to its end; the recording is the model's output (the shipped model
# run on the microphone's signal here, through the processor library,
# matches it better than the microphone does, second by second over the
# call and over its last quarter: model_match.py); the latency the application reports is the path's,
# measured on the graph's clock in the middle of the call, within 1 ms. Prints
# the run's report: latency measured and reported, SI-SDR of the call against
# the clean voice, breaks, and the processor time of the application and of
# the audio server during the call.
# Beside the call, PipeWire's profiler says how each graph cycle ran, node
# by node (pipewire-test-profile), and a real-time thread on each processor
# measures how late the machine wakes it (pipewire-test-wakeups). A data
# thread that woke more than half of the period the graph ran (read from
# the application's "path latency" line) after its cycle began, or not
# within the cycle at all, lost its processor: a virtual machine stops its
# processors for 20–35 ms now and then, and a kernel that does not preempt
# its own work keeps a woken real-time thread waiting behind the task on
# its processor for milliseconds when every processor is busy; a graph
# period is 5.3 ms at 256 frames, 21 ms at 1,024. The probe's threads miss
# some of those waits (a data thread can wait while the probe's thread on
# its processor does not), so each break is placed on the graph cycle that
# recorded it and judged by the data threads of the cycles before it. One
# call is made: each break is reported with its cause (the data thread the
# machine woke late, or a node of the path that ran too long, or none
# seen), and the test fails on a break where every data thread ran on time
# or a node of the path ran too long (the path's own doing), never on one
# where the machine held up a data thread. Without the profiler the probe's
# waits decide, as near the break as the recording's shortfall allows.
# Arguments: hushcaster-under-test driver-bundle test-microphone test-recorder model voice.flac libHushcore SECONDS test-wakeups test-profile
set -euo pipefail
app=$1 bundle=$2 microphone=$3 recorder=$4 model=$5 voice=$6 hushcore=$7 seconds=$8 wakeups=$9 profile=${10}
test_name=call-on-pipewire
source "$(dirname "${BASH_SOURCE[0]}")/pipewire-test-lib.sh"
# Processor time of a process so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The same of its real-time threads (PipeWire's data thread, where the audio
# is processed).
realtime_ticks() {
  local total=0 task stat fields
  for task in /proc/"$1"/task/*; do
    stat=$(<"$task/stat") || continue
    read -ra fields <<<"${stat##*) }" # from field 3 on
    if (( fields[38] == 1 || fields[38] == 2 )); then total=$((total + fields[11] + fields[12])); fi
  done
  echo "$total"
}

start_microphone "$microphone" "$model" "$voice"
start_closed_application "$app" "$bundle"
within 30 linked "desk-mic:capture_MONO" || fail "the application does not capture the microphone"
within 10 grep -q "popover hidden — level metering stopped" "$log" || fail "the status popover did not close"

# Whether FILE holds more lines with TEXT than COUNT.
more_lines() { (( $(grep -c "$1" "$2" || true) > $3 )); }

# The call, and in its middle the path's latency measured: the microphone
# and "Hushcaster" recorded together on the graph's clock. Exits 0 when the
# call passed, 75 when its only breaks lie at the machine's long waits.
call() {
  app_before=$(ticks "$application") server_before=$(ticks "$server") audio_before=$(realtime_ticks "$application")
  started=$(date +%s%N)
  metrics_before=$(grep -c "slow_in=" "$log" || true)
  timeout -s INT "$seconds" pw-record --target Hushcaster --rate 48000 --channels 1 --format f32 "$work/call.wav" &
  local recording=$!
  pids+=($recording)
  # Waits longer than half of 256 frames' period (the least quantum the
  # path asks for) are noted; the analysis keeps those longer than half of
  # the period the graph ran.
  "$wakeups" "$seconds" 5.333 >"$work/wakeups.txt" &
  pids+=($!)
  "$profile" "$seconds" >"$work/profile.txt" 2>"$work/profile.log" &
  local profiling=$!
  pids+=($profiling)
  # Each thread's processor time and wake-ups over the call: on a virtual
  # machine a data thread's wake-up costs about as much as the audio work
  # it wakes for, bar the model's.
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/thread-use.py" $((seconds - 2)) \
    application="$application" server="$server" >"$work/threads.txt" &
  local threads=$!
  pids+=($threads)
  sleep $((seconds / 2 - 4))
  lines_before=$(grep -c "path latency" "$log" || true)
  "$recorder" 8 "$work/both.wav" desk-mic Hushcaster >/dev/null || fail "the latency recording failed"
  wait "$recording" || true
  local lines_at_end server_lines_at_end
  lines_at_end=$(grep -c "slow_in=" "$log" || true)
  server_lines_at_end=$(grep -c "hushcaster-audio-server: slow cycles in 30 s" "$work/app.log" || true)
  wait "$threads" || true
  # The profile is written out when it ends, with the recording.
  wait "$profiling" || true
  within 5 test -s "$work/wakeups.txt" || true
  app_after=$(ticks "$application") server_after=$(ticks "$server") audio_after=$(realtime_ticks "$application")
  ended=$(date +%s%N)
  # The application's slow callbacks (and the audio server's slow cycles)
  # are counted in lines every 30 s: a break in the call's last seconds is
  # judged on them only once the line after the call's end is written.
  within 35 more_lines "slow_in=" "$log" "$lines_at_end" \
    || echo "$test_name: no metrics line of the application after the call's end"
  within 35 more_lines "hushcaster-audio-server: slow cycles in 30 s" "$work/app.log" "$server_lines_at_end" \
    || echo "$test_name: no line of the audio server's slow cycles after the call's end"

  /usr/bin/python3 - "$work" "$log" "$hushcore" "$lines_before" \
    $((app_after - app_before)) $((server_after - server_before)) $((ended - started)) "$(getconf CLK_TCK)" \
    $((audio_after - audio_before)) "$seconds" "$(dirname "${BASH_SOURCE[0]}")" "$metrics_before" "$started" <<'PY'
import ctypes, re, sys
import numpy as np
import soundfile
work, log, hushcore = sys.argv[1:4]
before, app_ticks, server_ticks, nanos, hz, audio_ticks = (int(v) for v in sys.argv[4:10])
clean, rate = soundfile.read(f"{work}/clean.wav", dtype="float32")
microphone, _ = soundfile.read(f"{work}/microphone.wav", dtype="float32")
call, _ = soundfile.read(f"{work}/call.wav", dtype="float32")
problems = []

def xcorr(a, b):
    """corr[k] = sum a[n + k] b[n], by FFT."""
    size = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    return np.fft.irfft(np.fft.rfft(a, size) * np.conj(np.fft.rfft(b, size)), size)

# Breaks: from the call's first sound to its end, no run of digital
# silence of 5 ms or more.
start = int(np.argmax(np.abs(call) > 1e-4))
heard = call[start:]
zero = np.concatenate([[False], heard == 0, [False]]).astype(np.int8)
edges = np.flatnonzero(np.diff(zero))
runs = edges[1::2] - edges[0::2]
breaks = [(int(a), int(n)) for a, n in zip(edges[0::2], runs) if n >= 0.005 * rate]
if breaks:
    problems.append(f"{len(breaks)} breaks in the call (frame, length): {breaks[:5]}")

# The model's own output on the microphone's signal (the looped file), by the
# processor library at 48 kHz in 10-ms blocks, as the engine runs it.
lib = ctypes.CDLL(hushcore)
lib.hcx_model_create_from_file.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
lib.hcx_processor_create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
lib.hcx_processor_initialize.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_size_t, ctypes.c_bool]
lib.hcx_processor_process_interleaved.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_uint16, ctypes.c_size_t]
model, processor = ctypes.c_void_p(), ctypes.c_void_p()
assert lib.hcx_model_create_from_file(ctypes.byref(model), f"{work}/resources/core.hcx".encode()) == 0
assert lib.hcx_processor_create(ctypes.byref(processor), model) == 0
assert lib.hcx_processor_initialize(processor, 48000, 1, 480, False) == 0
looped_microphone = np.tile(microphone, 3).astype(np.float32)
model_output = looped_microphone.copy()
for at in range(0, len(model_output) - 479, 480):
    block = model_output[at:at + 480]
    assert lib.hcx_processor_process_interleaved(processor, block.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), 1, 480) == 0
# Compared over a second loop of the file, where the model has long settled,
# second by second from 10 s on (see model_match.py): the call opens the
# neural gate, which starts the model afresh wherever the voice then is, and
# from some places in it the model takes several seconds to settle (the
# call's first seconds are then closer to the microphone's signal).
period = len(microphone)
seconds_from = 10 if len(heard) > 20 * rate else 1
sys.path.insert(0, sys.argv[11])
import model_match

# SI-SDR of the call against the clean voice, as its listener hears it:
# 4-s windows, each second placed on the voice at its own lag and each
# quarter second at its own within 25 ms (model_match.sisdr), the median of
# the windows. A window placed once scores everything after the first
# cycle lost in it as residue: at 256 frames, where pw-record loses a cycle
# now and then, that made a call that followed the model's output to 0.97
# score about 0 dB. Beside it the microphone's and the model's own output,
# measured the same way over a loop of the file: what the call would score
# were the path to pass the model's output unchanged.
looped_clean = np.tile(clean, 3)
sisdr, _ = model_match.sisdr(heard, looped_clean, period, rate, seconds_from)
sisdr_microphone, _ = model_match.sisdr(looped_microphone[period : 2 * period], looped_clean, period, rate, 0)
sisdr_model, _ = model_match.sisdr(model_output[period : 2 * period], looped_clean, period, rate, 0)

# Latency: the call's lateness behind the microphone, against the path
# latencies the application logged around that recording.
both, _ = soundfile.read(f"{work}/both.wav", dtype="float32")
measured = int(np.argmax(xcorr(both[:, 1], both[:, 0])[: rate // 2]))
reported = [int(m.group(1)) for m in (re.search(r"path latency [0-9.]+ ms \(([0-9]+) samples", l)
            for l in open(log, errors="replace")) if m]
around = reported[max(before - 1, 0):] or reported
near = min(around, key=lambda r: abs(r - measured)) if around else None
if near is None or abs(measured - near) > rate // 1000:
    problems.append(f"latency measured {measured} samples, reported {around}")

seconds = nanos / 1e9
print(f"call on PipeWire: {len(heard) / rate:.1f} s recorded, {len(breaks)} breaks (5 ms or more of digital silence) "
      f"from the call's first sound")
if breaks:
    print("  breaks at (s from the recording's start): "
          + " ".join(f"{(start + at) / rate:.2f}" for at, _ in breaks[:20]))
print(f"  latency: measured {measured / rate * 1000:.2f} ms, reported {near / rate * 1000 if near else float('nan'):.2f} ms")
print(f"  SI-SDR against the clean voice: {sisdr:.1f} dB, median of its 4-s windows, each second at its own lag "
      f"(the microphone: {sisdr_microphone:.1f} dB; the model's own output: {sisdr_model:.1f} dB)")
print(f"  processor time during the call: application {100 * app_ticks / hz / seconds:.1f}% of one core, "
      f"audio server {100 * server_ticks / hz / seconds:.1f}%, together "
      f"{100 * (app_ticks + server_ticks) / hz / seconds:.1f}%; of the application's, its audio thread "
      f"{100 * audio_ticks / hz / seconds:.1f}% (the rest: its services and windows, the status popover closed)")
try:
    for line in open(f"{work}/threads.txt").read().splitlines():
        if " thread " in line:
            print(f"    {line}")
except OSError:
    pass
# The graph's period: the application's playback buffer is one quantum.
quanta = [int(m.group(1)) for m in (re.search(r"path latency .* output buffer ([0-9]+)", l)
          for l in open(log, errors="replace")) if m][max(before - 1, 0):]
period_ms = 1000 * min(quanta) / rate if quanta else 1000 * 256 / rate
try:
    lines = open(f"{work}/wakeups.txt").read().strip().splitlines()
    print("  real-time wake-ups during the call: " + lines[0])
except (OSError, IndexError):
    lines = []
# The machine's long waits (longer than half the graph's period), seconds
# from the wake-up thread's start, which started with the recording: a
# break within 0.15 s of one is the machine's.
try:
    pairs = [w.split("/") for w in lines[1].split(":", 1)[1].split()]
    waits = [float(at) for at, ms in pairs if float(ms) > period_ms / 2]
except (IndexError, ValueError):
    waits = []
print(f"  the graph ran {period_ms:.2f}-ms cycles: {len(waits)} waits of the machine longer than {period_ms / 2:.2f} ms"
      + (": at (s) " + " ".join(f"{t:.2f}" for t in waits[:40]) if waits else ""))
# Each break's cause (see break_causes.py): PipeWire's own account of the
# graph cycles before the one that recorded it, or, without a profiler in
# the daemon, the wake-up probe's long waits.
import break_causes
try:
    profile = break_causes.Profile(open(f"{work}/profile.txt"), period_ms)
except OSError:
    profile = None
if profile and profile.recorded_cycles:
    print(f"  PipeWire's account of the call's graph cycles: {len(profile.late_wakes)} data threads woken later than "
          f"{period_ms / 2:.2f} ms, {len(profile.long_runs)} runs of the path's nodes longer than that")
else:
    print("  PipeWire's account of the call's graph cycles: none (no profiler in the daemon); "
          "the breaks are judged by the wake-up probe alone")
shortfall = max(int(sys.argv[10]) - len(call) / rate, 0.0)
# What the recording lost by itself: the graph cycles pw-record took part
# in from its first finished one to its last, less what the file holds (the
# cycles it was not woken for, or finished and then lost); without the
# profiler, its whole shortfall behind the call's length.
recorder_lost = 0
if profile and profile.recorded_cycles:
    first, last = profile.recorded_cycles[0], profile.recorded_cycles[-1]
    taken_part = sum(1 for at in profile.recorder_cycles if first <= at <= last)
    lost = recorder_lost = max(taken_part * round(period_ms * rate / 1000) - len(call), 0)
else:
    lost = int(shortfall * rate)
# The call hears the path from its first sound to its end (less 3 s for
# pw-record's start). On a busy machine pw-record finishes cycles it never
# writes to its file, seconds of them, and the machine stops the whole graph
# now and then: said beside the shortfall, which still fails the call.
if len(heard) < (int(sys.argv[7]) / 1e9 - 3) * rate:
    problems.append(f"the call recorded only {len(heard) / rate:.1f} s"
                    + (f" (pw-record lost {recorder_lost / rate:.1f} s of the graph cycles it took part in, "
                       f"which ran {len(profile.recorder_cycles) * period_ms / 1000:.1f} s in all)" if profile else ""))
match_problems, windows, match = model_match.judge(heard, model_output, looped_microphone, period, rate, seconds_from,
                                                   lost + sum(n for _, n in breaks))
problems += match_problems
if match:
    print(f"  the model's output: correlation {match['model']:.3f}, median of {len(windows)} windows of 1 s "
          f"(the microphone's: {match['microphone']:.3f}); over the last {match['tail']} s {match['tail_model']:.3f} "
          f"({match['tail_microphone']:.3f}); the recording's content jumps {1000 * match['jumped'] / rate:.1f} ms in all, "
          f"the recording lost {1000 * lost / rate:.1f} ms")
    quiet = float(np.median([w.level for w in windows])) / 100
    unmatched = [w for w in windows if not w.matches()]
    if unmatched:
        print(f"  {len(unmatched)} windows below {model_match.MATCH} or nearer the microphone's signal (s from the call's "
              "first sound, correlation with the model's output and the microphone's, why):")
        for w in unmatched[:20]:
            print(f"    {w.second} s: {w.model:.3f} {w.microphone:.3f}, {model_match.why(w, windows, breaks, rate, quiet)}")
# The application's input and output callbacks that took half a period or
# more during the call, and how many of them its thread was on the
# processor for (its metrics lines from the call's start): a capture or
# playback node that ran long while none of its side's callbacks was on the
# processor that long was held up by the machine (another thread had the
# processor), not slowed by its own work.
# A line counts the callbacks up to its own time: breaks after the last
# line's time are left as judged.
import datetime
slow = [(m.group(1), [int(g) for g in m.groups()[1:]]) for m in
        (re.search(r"^\[([0-9T:.-]+)Z\].*slow_in=([0-9]+)\(own ([0-9]+)\) slow_out=([0-9]+)\(own ([0-9]+)\)", l)
         for l in open(log, errors="replace"))
        if m][int(sys.argv[12]):]
slow_in, slow_in_own, slow_out, slow_out_own = (sum(counts[i] for _, counts in slow) for i in range(4))
slow_until = (datetime.datetime.fromisoformat(slow[-1][0]).replace(tzinfo=datetime.timezone.utc).timestamp()
              - int(sys.argv[13]) / 1e9) if slow else None
if slow:
    print(f"  the application's callbacks of half a period or more during the call: input {slow_in}, "
          f"{slow_in_own} of them on the processor that long; output {slow_out}, {slow_out_own} of them; the rest "
          f"held up by the machine (its {len(slow)} metrics lines to {slow_until:.1f} s; a machine that hides its "
          f"stolen time from the guest counts it as the thread's own)")
# The same of the audio server's streams (the device's IO on PipeWire's
# data thread), each by its node name, from its lines of the call's time (its
# standard output, in the application's): a line counts the cycles of the
# 30 s up to its own time.
def seconds_of(stamp):
    return (datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()
            - int(sys.argv[13]) / 1e9)
server_lines = [(seconds_of(m.group(1)), m.group(2)) for m in
                (re.search(r"^\[([0-9T:.-]+)Z\] hushcaster-audio-server: slow cycles in 30 s: (.*)$", l)
                 for l in open(f"{work}/app.log", errors="replace")) if m]
server_lines = [(at, text) for at, text in server_lines if at > 0]
server_slow = {}
for _, text in server_lines:
    for node, slow_cycles, own_cycles in re.findall(r"(\S+) slow=([0-9]+)\(own ([0-9]+)\)", text):
        counted = server_slow.get(node, (0, 0))
        server_slow[node] = (counted[0] + int(slow_cycles), counted[1] + int(own_cycles))
server_until = server_lines[-1][0] if server_lines else None
if server_slow:
    print("  the audio server's cycles of half a period or more during the call: "
          + "; ".join(f"{node} {slow_cycles}, {own_cycles} of them on the processor that long"
                      for node, (slow_cycles, own_cycles) in server_slow.items())
          + f" (its lines to {server_until:.1f} s: {len(server_lines)})")
own_slow = {"hushcaster-app.capture": (slow_in_own, slow_until, "the application"),
            "hushcaster-app.playback": (slow_out_own, slow_until, "the application")}
own_slow.update({node: (own_cycles, server_until, "the audio server")
                 for node, (_, own_cycles) in server_slow.items()})
machine_breaks = []
for number, (at, length) in enumerate(breaks):
    machine, cause, placed = break_causes.judge(start + at, profile, period_ms, rate, waits, shortfall, len(call))
    machine, cause = break_causes.held_by_machine(machine, cause, placed, own_slow)
    if machine:
        machine_breaks.append((at, length))
    if number < 40:
        print(f"  break at {(start + at) / rate:.2f} s, {length / rate * 1000:.1f} ms"
              + (f" (the graph's {placed:.2f} s)" if placed is not None else "") + f": {cause}")
if problems:
    print("call-on-pipewire: " + "; ".join(problems), file=sys.stderr)
    if len(problems) == 1 and breaks:
        print(f"call-on-pipewire: {len(machine_breaks)} of the {len(breaks)} breaks lie where the machine held up a data thread",
              file=sys.stderr)
        sys.exit(75 if len(machine_breaks) == len(breaks) else 76)
    sys.exit(1)
PY
}
status=0
call || status=$?
case $status in
0) ;;
75) echo "$test_name: the call broke only where the machine stopped its real-time threads (each break above)" ;;
76) fail "the call broke where no stall of the machine was seen: the path's own breaks (each break above)" ;;
*) fail "the call failed" ;;
esac
grep -q "activation=automatic demand=active" "$log" || fail "the application never saw the call's demand"
echo "call-on-pipewire: passed"
