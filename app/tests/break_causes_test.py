#!/usr/bin/python3
"""A break of the call is the machine's only where PipeWire saw the machine
hold up a data thread in the cycles that lost it; one in cycles where every
thread ran on time, or where a node of the path ran too long, is the path's
own (and fails the call)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import break_causes  # noqa: E402

PERIOD_MS = 512 / 48
RATE = 48000
NODES = ("hushcaster-app.capture", "hushcaster-app.playback", "Hushcaster.playback.io", "Hushcaster.io", "Hushcaster",
         "pw-record")


def profile(cycles=400, changes=None, told_twice=()):
    """A graph at 512 frames whose nodes all woke and ran on time, but for
    `changes`: {(cycle, node): (wake, ran, status)}; the cycles `told_twice`
    are in it twice (as the profiler tells one that overran)."""
    changes = changes or {}
    lines = ["period 10.667"]
    for cycle in range(cycles):
        at = 1.0 + cycle * PERIOD_MS / 1000
        for node in (("Hushcaster.playback",) + NODES) * (2 if cycle in told_twice else 1):
            wake, ran, status = changes.get((cycle, node), (0.1, 0.05, "finished"))
            lines.append(f"{at:.6f} Hushcaster.playback {node} {wake:.3f} {ran:.3f} {status}")
    return break_causes.Profile(lines, PERIOD_MS)


def judge(cycle, account, waits=(), shortfall=0.2, lost=0):
    """The judgement of a break that pw-record recorded in `cycle`, of a
    recording that lacks `lost` of the cycles pw-record finished."""
    recorded = (len(account.recorded_cycles) - lost) * 512
    machine, cause, _ = break_causes.judge(cycle * 512 + 100, account, PERIOD_MS, RATE, list(waits), shortfall, recorded)
    return machine, cause


class BreakCausesTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, profile's changes, break's cycle, probe's waits, machine's)
            ("every thread on time", {}, 200, [], False),
            # The probe saw nothing, but the call's own recorder never woke
            # in the cycle before the break.
            ("a node not woken in its cycle", {(198, "pw-record"): (-1, -1, "triggered")}, 200, [], True),
            ("a node woken late", {(195, "Hushcaster.playback.io"): (6.0, 0.02, "finished")}, 200, [], True),
            ("a node woken a little late", {(195, "Hushcaster.playback.io"): (4.0, 0.02, "finished")}, 200, [], False),
            ("the driver's timer late", {(199, "Hushcaster.playback"): (7.0, 9.0, "finished")}, 200, [], True),
            # A stall well before the break (the recording's shortfall
            # would reach it) does not excuse it: a dropped block there.
            ("a stall 17 cycles before", {(183, "hushcaster-app.playback"): (-1, -1, "triggered")}, 200,
             [2.95], False),
            ("a node of the path that ran long beside a stall",
             {(197, "hushcaster-app.playback"): (0.1, 6.0, "finished"), (198, "pw-record"): (-1, -1, "triggered")},
             200, [], False),
            # "Hushcaster" runs in the daemon: a long run of it is the
            # machine's where the probe saw a long wait beside it (cycle
            # 197 begins at 3.101 s), never a node of ours.
            ("the daemon's source ran long beside a wait", {(197, "Hushcaster"): (0.1, 21.8, "finished")}, 200,
             [3.11], True),
            ("the daemon's source ran long, no wait seen", {(197, "Hushcaster"): (0.1, 21.8, "finished")}, 200,
             [], False),
            ("the daemon's source ran long, a wait after it", {(197, "Hushcaster"): (0.1, 6.0, "finished")}, 200,
             [3.15], False),
            ("the server's stream ran long beside a wait", {(197, "Hushcaster.io"): (0.1, 21.8, "finished")}, 200,
             [3.11], False),
            ("past the cycles accounted for", {(399, "pw-record"): (-1, -1, "triggered")}, 420, [], False),
        ]
        for what, changes, cycle, waits, machine in cases:
            with self.subTest(what):
                judged, cause = judge(cycle, profile(changes=changes), waits)
                self.assertEqual(judged, machine, cause)
                self.assertEqual(cause.startswith("the path's own"), not machine, cause)

    def test_a_node_of_the_path_held_up_mid_run_is_named(self):
        # The audio server's stream woke on time and had not finished when
        # the next cycle began; the nodes after it did not wake.
        account = profile(changes={(197, "Hushcaster.playback.io"): (0.09, -1, "awake"),
                                   (197, "Hushcaster.io"): (-1, -1, "triggered")})
        machine, cause = judge(200, account)
        self.assertTrue(machine, cause)
        self.assertIn("Hushcaster.playback.io woke on time and had not finished", cause)

    def test_a_cycle_the_recorder_missed_is_not_in_the_recording(self):
        # pw-record missed the graph's cycle 100: from there on the
        # recording's cycle c is the graph's c + 1, and a stall in the
        # graph's cycle 147 lies in the reach of the recording's cycle 142
        # (the graph's 143 + 4), not of its 159 (the graph's 160 - 12).
        account = profile(changes={(100, "pw-record"): (-1, -1, "triggered"),
                                   (147, "Hushcaster.io"): (-1, -1, "triggered")})
        machine, cause = judge(142, account)
        self.assertTrue(machine, cause)
        machine, cause = judge(159, account)
        self.assertFalse(machine, cause)

    def test_a_cycle_told_twice_is_recorded_once(self):
        # Cycle 100 is told twice: the recording's cycle 159 is still the
        # graph's 159, whose reach (from 146.5) leaves out a stall in 146.
        account = profile(changes={(146, "Hushcaster.io"): (-1, -1, "triggered")}, told_twice=(100,))
        machine, cause = judge(159, account)
        self.assertFalse(machine, cause)

    def test_cycles_the_recorder_finished_but_lost_widen_the_reach(self):
        # The file lacks 10 of the cycles pw-record finished: a break it
        # recorded in cycle 200 may lie up to the graph's cycle 210.
        account = profile(changes={(213, "Hushcaster.io"): (-1, -1, "triggered")})
        for lost, machine in [(0, False), (10, True)]:
            with self.subTest(lost=lost):
                judged, cause = judge(200, account, lost=lost)
                self.assertEqual(judged, machine, cause)

    def test_without_a_profile_the_probe_decides(self):
        for waits, machine in [([3.0], True), ([2.5], False), ([], False)]:
            with self.subTest(waits=waits):
                judged, cause, _ = break_causes.judge(int(2.9 * RATE), None, PERIOD_MS, RATE, waits, 0.2, 44 * RATE)
                self.assertEqual(judged, machine, cause)

    def test_a_node_of_the_path_that_ran_long_while_held_up_is_the_machines(self):
        app, server = "the application", "the audio server"
        counts = {"hushcaster-app.capture": (0, 10.0, app), "hushcaster-app.playback": (3, 10.0, app),
                  "Hushcaster.playback.io": (0, 10.0, server), "Hushcaster.io": (2, 10.0, server)}
        cases = [
            # (what, node that ran long, its own slow cycles and the last line's time (s) where they differ
            #  from `counts`, machine's)
            ("capture: none of its slow callbacks its own", "hushcaster-app.capture", None, True),
            ("capture: one of them its own", "hushcaster-app.capture", (1, 10.0), False),
            ("playback: none of its slow callbacks its own", "hushcaster-app.playback", (0, 10.0), True),
            ("playback: one of them its own", "hushcaster-app.playback", None, False),
            # The audio server's streams: the device's IO on PipeWire's
            # data thread.
            ("the server's sink stream: none of its slow cycles its own", "Hushcaster.playback.io", None, True),
            ("the server's source stream: two of them its own", "Hushcaster.io", None, False),
            ("the server's source stream: none of them its own", "Hushcaster.io", (0, 10.0), True),
            ("a node with no count", "Hushcaster.playback.io", "absent", False),
            ("the break after its last line", "hushcaster-app.capture", (0, 1.0), False),
            ("no line", "Hushcaster.playback.io", (0, None), False),
        ]
        for what, node, differ, held in cases:
            with self.subTest(what):
                account = profile(changes={(197, node): (0.1, 6.0, "finished")})
                machine, cause, placed = break_causes.judge(200 * 512 + 100, account, PERIOD_MS, RATE, [], 0.2,
                                                            len(account.recorded_cycles) * 512)
                self.assertFalse(machine, cause)
                self.assertGreater(placed, 1.0)
                own = dict(counts)
                if differ == "absent":
                    del own[node]
                elif differ:
                    own[node] = differ + (own[node][2],)
                judged, said = break_causes.held_by_machine(machine, cause, placed, own)
                self.assertEqual(judged, held, said)
                whose = server if node.startswith("Hushcaster.") else app
                self.assertEqual(said.startswith(f"the machine held {whose} up: {node} ran 6.0 ms"), held, said)


if __name__ == "__main__":
    unittest.main()
