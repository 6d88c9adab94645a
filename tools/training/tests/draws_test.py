#!/usr/bin/python3
"""How training draws its speech clips: without balancing, exactly the
draws the fixed validation sets were made with; balanced, each speaker by
the square root of its clip count. Needs NumPy only."""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import noise  # noqa: E402


def clips(speakers):
    """Clips of 10 samples each, tagged with the given speakers."""
    n = len(speakers)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speech.npz")
        np.savez(path, audio=np.zeros(10 * n, np.float32), offsets=np.arange(0, 10 * n + 1, 10),
                 names=np.array([f"clip{i}" for i in range(n)]), speakers=np.array(speakers))
        return noise.Clips(path)


class DrawTest(unittest.TestCase):
    def test_unbalanced_draws_are_the_plain_ones(self):
        c = clips(["a"] * 7 + ["b"] * 3)
        got, want = np.random.default_rng(5), np.random.default_rng(5)
        self.assertEqual([c.draw(got) for _ in range(200)], [int(want.integers(len(c))) for _ in range(200)])

    def test_balanced_draws_share_speakers_by_the_root_of_their_clips(self):
        # 100 clips of one speaker, 4 of another: by clip 96 % and 4 %,
        # balanced 10 : 2.
        c = clips(["many"] * 100 + ["few"] * 4)
        c.balance_speakers()
        rng = np.random.default_rng(7)
        drawn = np.array([c.draw(rng) for _ in range(20000)])
        self.assertTrue(((drawn >= 0) & (drawn < len(c))).all())
        self.assertAlmostEqual(float(np.mean(drawn >= 100)), 2 / 12, delta=0.01)
        # Within a speaker every clip alike.
        few = np.bincount(drawn[drawn >= 100] - 100, minlength=4) / np.sum(drawn >= 100)
        np.testing.assert_allclose(few, 0.25, atol=0.03)

    def test_clips_without_speakers_refuse_to_balance(self):
        # Data from before the speaker tags: balancing would draw one clip
        # for ever, so it says why instead.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "speech.npz")
            np.savez(path, audio=np.zeros(30, np.float32), offsets=np.arange(0, 31, 10),
                     names=np.array(["a", "b", "c"]))
            c = noise.Clips(path)
        with self.assertRaisesRegex(ValueError, "make_data.py"):
            c.balance_speakers()


if __name__ == "__main__":
    unittest.main()
