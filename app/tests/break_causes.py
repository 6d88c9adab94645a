"""The cause of each break a call on PipeWire recorded (call-on-pipewire.sh).

PipeWire's own account of each graph cycle (pipewire-test-profile, started
with the recording, on the wake-up probe's clock): a node whose data thread
woke more than half a period after its cycle's signal, or not at all within
it, or a driver whose timer began a cycle that late, lost its processor: the
machine's doing, seen on the data threads themselves. (The probe's threads
sample each processor only every millisecond: a data thread can wait behind
a task while the probe's thread on that processor did not, and the probe's
waits are placed on the recording only within the recording's whole
shortfall.) A node of the path (the application's streams, the audio
server's, "Hushcaster") that woke on time and then ran longer than half a
period did it itself. One that woke on time and had not finished when the
next cycle began is named beside the cause: it was held up mid-run, by the
machine (a fault of a page, a processor taken away) or by itself, and the
nodes after it in the graph could not wake. "Hushcaster" itself is a null
sink the audio server asks the daemon for: it runs inside PipeWire's daemon,
no code of the path, so a long run of it beside a long wait the probe saw
was the machine holding the daemon's data thread up.
"""

PATH_NODES = ("hushcaster-app.", "Hushcaster")
# Nodes of the path that run in PipeWire's daemon, not in a process of ours.
DAEMON_NODES = ("Hushcaster",)
RECORDER = "pw-record"


class Profile:
    """What pipewire-test-profile said, judged against the graph's period."""

    def __init__(self, lines, period_ms):
        self.late_wakes, self.long_runs, self.recorded_cycles, self.held = [], [], [], []
        # Every cycle pw-record took part in, finished or not.
        self.recorder_cycles = []
        half = period_ms / 2
        for line in lines:
            fields = line.split()
            if len(fields) != 6:
                continue
            at, driver, node, status = float(fields[0]), fields[1], fields[2], fields[5]
            wake, ran = float(fields[3]), float(fields[4])
            if node == RECORDER and (not self.recorder_cycles or self.recorder_cycles[-1] != at):
                self.recorder_cycles.append(at)
            # A cycle that overran is told twice, with one signal.
            if node == RECORDER and status == "finished" and (not self.recorded_cycles or self.recorded_cycles[-1] != at):
                self.recorded_cycles.append(at)
            if wake > half:
                self.late_wakes.append((at, f"{node} woke {wake:.1f} ms late" if node != driver
                                        else f"the graph of {driver} began {wake:.1f} ms late"))
            elif wake < 0 and status in ("triggered", "not-triggered"):
                self.late_wakes.append((at, f"{node} did not wake in its cycle"))
            elif ran > half and node != driver and node.startswith(PATH_NODES):
                self.long_runs.append((at, f"{node} ran {ran:.1f} ms", node, at + (wake + ran) / 1000))
            elif status == "awake" and node != driver and node.startswith(PATH_NODES):
                self.held.append((at, f"{node} woke on time and had not finished"))


def _nearest(events, when, first, last):
    inside = [event for event in events if first <= event[0] <= last]
    return min(inside, key=lambda e: abs(when - e[0])) if inside else None


def judge(frame, profile, period_ms, rate, waits, shortfall, recorded_frames):
    """(machine's, cause, the graph's time or None) of a break whose first
    silent frame is `frame` of the recording.

    Each frame of the recording is one of the cycles pw-record finished, in
    order (a cycle it missed is not in the file): a break is placed on the
    graph's clock at the cycle that recorded its first frame. What the path
    lost there happened up to a few cycles before (the audio server's
    loop-back holds some cycles between its sink and its source), so the
    cycles from 12 before to 4 after are searched (a miscounted cycle at the
    recording's start or end moves it by one or two). On a busy machine
    pw-record can lose cycles it finished (the file holds fewer than the
    profile counts): the break may then lie as many cycles later.
    Without the profile, a sample of the recording lies on the wake-up
    thread's time at its own time plus what the recording has lost by then
    (pw-record's start, and the graph cycles a stall took away), at most the
    whole shortfall of the file behind the call's length: a break is the
    machine's when a long wait of the probe lies within that reach (and
    0.15 s either side)."""
    period = period_ms / 1000
    cycles = profile.recorded_cycles if profile else []
    if cycles:
        cycle = frame // round(period * rate)
        if cycle >= len(cycles):
            return False, "the path's own: it lies past the cycles PipeWire accounted for", None
        when = cycles[cycle]
        lost = max(len(cycles) - recorded_frames // round(period * rate), 0)
        first, last = when - 12.5 * period, cycles[min(cycle + lost, len(cycles) - 1)] + 4.5 * period
        ran_long = _nearest(profile.long_runs, when, first, last)
        if ran_long:
            at, what, node, end = ran_long
            # A probe's wait that began from two periods before the run to
            # one after it ended.
            waited = [t for t in waits if at - 2 * period <= t <= end + period] if node in DAEMON_NODES else []
            if waited:
                return True, (f"the machine held PipeWire's daemon up: {what} at {at:.2f} s, "
                              f"beside a long wait of the probe at {waited[0]:.2f} s"), when
            return False, f"the path's own: {what} at {at:.2f} s", when
        woke_late = _nearest(profile.late_wakes, when, first, last)
        if woke_late:
            held = _nearest(profile.held, woke_late[0], woke_late[0] - 2 * period, woke_late[0])
            return True, (f"the machine woke a data thread late ({woke_late[1]} at {woke_late[0]:.2f} s"
                          + (f"; {held[1]} at {held[0]:.2f} s" if held else "") + ")"), when
        return False, "the path's own: every data thread of its cycles ran on time", when
    when = frame / rate
    waited = _nearest([(t, "") for t in waits], when, when - 0.15, when + shortfall + 0.15)
    if waited:
        return True, f"the machine stopped the real-time threads (a long wait at {waited[0]:.2f} s)", None
    return False, "the path's own: no stall of the machine seen (the wake-up probe's threads ran on time)", None


def held_by_machine(machine, cause, placed, own_slow):
    """(machine's, cause) of a break judged by `judge`, given, for each node
    of the path that counts its own slow cycles (half a period or more),
    {node: (own, until, whose)}: how many of them its thread was on the
    processor that long, over log lines up to `until` (seconds on the
    graph's clock, None without a line), and whose count it is (the
    application's metrics lines, slow_in and slow_out; the audio server's
    lines, each of its streams by node name). A node that ran long while
    none of its slow cycles was its own was held up mid-run by the machine
    (another thread had the processor), not slowed by its work; a break
    placed after the last line stays as judged."""
    if machine or placed is None:
        return machine, cause
    own = "the path's own:"
    for node, (own_cycles, until, whose) in own_slow.items():
        if (cause.startswith(f"{own} {node} ran") and own_cycles == 0 and until is not None
                and placed <= until):
            return True, (f"the machine held {whose} up:{cause[len(own):]}"
                          ", on the processor less than half a period in each of its slow cycles")
    return machine, cause
