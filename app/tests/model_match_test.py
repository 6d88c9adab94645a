#!/usr/bin/python3
"""The call is the model's output where a recording that lost whole seconds
of cycles (a busy machine's pw-record) still follows the model between its
jumps; it is not where the path stops using the model part-way through, or
moves its output by more than the recording lost."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_match  # noqa: E402

RATE = 8000
PERIOD = 8 * RATE
DELAY = 160  # the model's own delay, frames


def looped_signals():
    """A voice of syllables and pauses with a noise in the microphone; the
    model's output is the voice alone, later by its delay. Both looped."""
    rng = np.random.default_rng(7)
    voice = np.convolve(rng.standard_normal(PERIOD), np.ones(4) / 4, "same")
    syllables = np.clip(np.sin(np.arange(PERIOD) * 2 * np.pi * 3 / RATE), 0, None)
    voice *= syllables * (np.arange(PERIOD) % (2 * RATE) < int(1.6 * RATE))
    microphone = voice + 0.18 * rng.standard_normal(PERIOD)
    model = np.roll(voice, DELAY)
    return np.tile(model, 3), np.tile(microphone, 3), model, microphone


def recording(model, microphone, seconds, cuts=(), microphone_from=None, offset=3 * RATE + 1234):
    """`seconds` of the model's output from `offset` on, with the frames
    cuts = ((at s, frames), ...) left out (at the recording's time); from
    `microphone_from` s on the microphone's signal instead."""
    total = int((seconds + 10) * RATE)
    source = np.tile(model, total // PERIOD + 3)[offset : offset + total].copy()
    if microphone_from is not None:
        raw = np.tile(microphone, total // PERIOD + 3)[offset : offset + total]
        source[int(microphone_from * RATE) :] = raw[int(microphone_from * RATE) :]
    removed = 0
    for at, frames in cuts:
        start = int(at * RATE) - removed
        source = np.concatenate([source[:start], source[start + frames :]])
        removed += frames
    return source[: int(seconds * RATE) - removed]


class ModelMatch(unittest.TestCase):
    def test_cases(self):
        looped_model, looped_microphone, model, microphone = looped_signals()
        lost_by_recorder = ((13.3, int(0.7 * RATE)), (19.5, int(1.3 * RATE)), (25.2, int(0.4 * RATE)))
        moved_by_path = tuple((at, RATE // 10) for at in range(12, 45, 3))
        cases = [
            # name, recording, frames the recording lost, passes, what the failure names
            ("the model's output", recording(model, microphone, 45), 0, True, None),
            ("the recorder lost seconds in three places", recording(model, microphone, 45, lost_by_recorder),
             sum(f for _, f in lost_by_recorder), True, None),
            ("the path stops using the model from 25 s", recording(model, microphone, 45, microphone_from=25), 0,
             False, "is not the model's output ("),
            ("the path stops using the model from 36 s", recording(model, microphone, 45, microphone_from=36), 0,
             False, "at its end"),
            ("the path moves its output 100 ms every 3 s", recording(model, microphone, 45, moved_by_path), 0,
             False, "jumps by"),
            ("the path moves its output more than the recorder lost", recording(model, microphone, 45, moved_by_path),
             RATE // 2, False, "jumps by"),
        ]
        for name, heard, lost, passes, named in cases:
            with self.subTest(name):
                problems, windows, _ = model_match.judge(heard, looped_model, looped_microphone, PERIOD, RATE, 10, lost)
                self.assertEqual(problems == [], passes, problems)
                if named:
                    self.assertTrue(any(named in p for p in problems), problems)

    def test_a_window_across_a_jump_says_so(self):
        looped_model, looped_microphone, model, microphone = looped_signals()
        heard = recording(model, microphone, 30, ((20.5, RATE),))
        _, windows, _ = model_match.judge(heard, looped_model, looped_microphone, PERIOD, RATE, 10, RATE)
        across = next(w for w in windows if w.second == 20)
        self.assertFalse(across.matches())
        self.assertIn("the recording jumps +1000.0 ms", model_match.why(across, windows, [], RATE, 0.0))


class SiSdr(unittest.TestCase):
    """The SI-SDR of a call against the clean voice is what its listener
    hears: a recording that lost a cycle here and there scores as the
    same recording without the losses, and a worse signal scores worse."""

    def test_cases(self):
        _, _, model, microphone = looped_signals()
        voice = np.roll(model, -DELAY)
        # The path's output: the voice, later by the model's delay, with a
        # residue 20 dB below it.
        rng = np.random.default_rng(11)
        residue = rng.standard_normal(PERIOD)
        residue *= 0.1 * np.sqrt(np.dot(voice, voice) / np.dot(residue, residue))
        heard = model + np.roll(residue, DELAY)
        cycle = 43  # 256 frames at 48 kHz, at 8 kHz
        lost_cycles = tuple((at / 10, cycle) for at in range(12, 440, 7))
        cases = [
            # name, recording, SI-SDR from, to (dB)
            ("the path's output", recording(heard, microphone, 45), 19, 21),
            # Each quarter second across a loss still counts against the call.
            ("the recorder lost a cycle every 0.7 s", recording(heard, microphone, 45, lost_cycles), 10, 21),
            ("the recorder lost 1.3 s at once", recording(heard, microphone, 45, ((21.5, int(1.3 * RATE)),)), 19, 21),
            ("the microphone's signal", recording(microphone, microphone, 45), -5, 8),
        ]
        for name, recorded, low, high in cases:
            with self.subTest(name):
                median, windows = model_match.sisdr(recorded, np.tile(voice, 3), PERIOD, RATE, 10)
                self.assertEqual(len(windows), (len(recorded) // RATE - 10) // 4)
                self.assertTrue(low <= median <= high, f"{median:.1f} dB, windows {np.round(windows, 1)}")


if __name__ == "__main__":
    unittest.main()
