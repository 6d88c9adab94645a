#!/usr/bin/python3
"""The training transform, symmetric and with asymmetric windows: an
untouched spectrum gives the input back after the delay it reports, a
causal frame reads no input after its hop, a long analysis window resolves
a tone more narrowly than a short one, and export writes the synthesis
length into the model file's configuration. Needs PyTorch; skipped without
it."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import torch
    import deepfilter
    import export
    import hushnet
    import train
except ImportError:  # no PyTorch on this machine
    torch = None

# (transform size, synthesis length, hop): the shipped symmetric one and
# asymmetric ones whose output comes back as early.
SIZES = [(320, None, 160), (640, 320, 160), (480, 320, 160), (512, 256, 128), (640, 321, 160)]


def signal(samples, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(2, samples, generator=g, dtype=torch.float64).float()


@unittest.skipIf(torch is None, "needs PyTorch")
class TransformTest(unittest.TestCase):
    def test_an_untouched_spectrum_gives_the_input_back_after_the_reported_delay(self):
        for n, m, h in SIZES:
            with self.subTest(n=n, m=m):
                stft = hushnet.Stft(n, h, m)
                x = signal(40 * h)
                y = stft.synthesize(stft.analyze(x))
                d = stft.delay(0)
                self.assertEqual(d, (m or n) - h)
                self.assertLess((y[:, d:] - x[:, :x.shape[1] - d]).abs().max().item(), 1e-5)

    def test_a_frame_reads_nothing_after_its_hop(self):
        for n, m, h in SIZES:
            with self.subTest(n=n, m=m):
                stft = hushnet.Stft(n, h, m)
                x = signal(20 * h)
                later = x.clone()
                later[:, 10 * h:] += 1.0
                a, b = stft.analyze(x), stft.analyze(later)
                self.assertTrue(torch.equal(a[:, :, :10], b[:, :, :10]))
                self.assertFalse(torch.equal(a[:, :, 10], b[:, :, 10]))

    def test_a_long_analysis_window_narrows_a_tone(self):
        # The band within 10 dB of a tone's peak, on and off the bins: about
        # 100-150 Hz with a 20-ms window, half that or less with 40 ms.
        t = torch.arange(16000, dtype=torch.float64) / 16000
        for f in (1000.0, 1013.0, 1027.0):
            x = torch.sin(2 * math.pi * f * t).float()[None]

            def width(n, m):
                power = hushnet.Stft(n, 160, m).analyze(x)[:, :, 50:].pow(2).sum(1).mean(1)[0]  # [bins]
                return (power > power.max() / 10).sum().item() * 16000 / n

            with self.subTest(f=f):
                self.assertLessEqual(width(640, 320), 0.5 * width(320, None))

    def test_training_aligns_the_output_by_the_transform_delay(self):
        # A network that passes its spectrum through: enhance() must give the
        # input back sample for sample, whichever windows the network asks for.
        for synthesis in (0, 320):
            with self.subTest(synthesis_size=synthesis):
                cfg = dict(deepfilter.DEFAULT_CONFIG, fft_size=640 if synthesis else 320, synthesis_size=synthesis)
                stft = hushnet.make_stft(cfg)

                class PassThrough(torch.nn.Module):
                    def delay_hops(self):
                        return 1

                    def forward(self, X):
                        return torch.cat([X[:, :, :1] * 0, X[:, :, :-1]], 2)  # one hop of look-ahead

                x = signal(30 * 160)
                y = train.enhance(PassThrough(), stft, x)
                self.assertLess((y - x).abs().max().item(), 1e-5)

    def test_bad_lengths_are_refused(self):
        for n, m, h in [(320, 640, 160), (640, 100, 160)]:
            with self.subTest(n=n, m=m), self.assertRaises(ValueError):
                hushnet.Stft(n, h, m)

    def test_export_carries_the_synthesis_length(self):
        # Without it in the model file, Hushcore would run the network behind
        # symmetric 640-point windows and a 30-ms delay.
        torch.manual_seed(0)
        for synthesis in (0, 320):
            with self.subTest(synthesis_size=synthesis):
                cfg = dict(deepfilter.DEFAULT_CONFIG, fft_size=640 if synthesis else 320, synthesis_size=synthesis,
                           df_bins=128 if synthesis else 64)
                arrays = export.case_arrays(hushnet.make_model(cfg))
                self.assertEqual(arrays.get("cfg.synthesis_size"), synthesis or None)
                self.assertEqual(arrays["cfg.fft_size"], cfg["fft_size"])

if __name__ == "__main__":
    unittest.main()
