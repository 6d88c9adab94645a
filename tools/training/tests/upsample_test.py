#!/usr/bin/python3
"""The evaluation's 48 kHz signals hold nothing above 8 kHz (the processor
removes everything there, and the figures would count it as harm) and keep
the band below it."""

import os
import sys
import unittest

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from upsample import up3  # noqa: E402


def band_db(x, low, high, rate=48000):
    f, p = signal.welch(x, rate, nperseg=4096)
    return 10 * np.log10(p[(f >= low) & (f < high)].sum() / p.sum())


class Up3Test(unittest.TestCase):
    def setUp(self):
        # Like the training speech: 16 kHz, its content up to about 7.6 kHz.
        rng = np.random.default_rng(1)
        self.x = signal.lfilter(signal.firwin(255, 7600, fs=16000), 1, rng.standard_normal(2 * 16000))

    def test_nothing_above_8_khz(self):
        self.assertLess(band_db(up3(self.x), 8000, 24000), -80.0)

    def test_the_signal_itself_unchanged(self):
        y = up3(self.x).astype(np.float64)
        self.assertEqual(len(y), 3 * len(self.x))
        # Back to 16 kHz by taking every third sample: the same signal below
        # 7 kHz, in level and in time.
        low = signal.firwin(255, 7000, fs=16000)
        a, b = signal.lfilter(low, 1, self.x), signal.lfilter(low, 1, y[::3])
        error_db = 10 * np.log10(np.sum((a - b)[1000:-1000] ** 2) / np.sum(a[1000:-1000] ** 2))
        self.assertLess(error_db, -60.0)


if __name__ == "__main__":
    unittest.main()
