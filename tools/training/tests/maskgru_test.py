#!/usr/bin/python3
"""The plain complex-mask GRU network: a forward pass keeps the spectrum's
shape, an output frame never depends on input beyond its one hop of
look-ahead, the mask's magnitude stays within its bound, a new network
passes speech through, and export refuses it (Hushcore has no runtime for
it). Needs PyTorch (make_data.py installs it); skipped without it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import torch
    import export_refusal
    import hushnet
    import maskgru
    import train
except ImportError:  # no PyTorch on this machine
    torch = None


def network(seed=0, **changes):
    torch.manual_seed(seed)
    return hushnet.make_model(dict(maskgru.DEFAULT_CONFIG, **changes)).eval()


def spectrum(batch, frames, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(batch, 2, frames, 161, generator=g)


@unittest.skipIf(torch is None, "needs PyTorch")
class ComplexMaskGruTest(unittest.TestCase):
    def test_shape_and_transform_match_the_runtime_network(self):
        model = network()
        self.assertEqual(hushnet.transform_sizes(model.cfg), (16000, 320, 160))
        self.assertEqual(model.delay_hops(), 1)
        with torch.no_grad():
            self.assertEqual(tuple(model(spectrum(3, 17, 1)).shape), (3, 2, 17, 161))
            y = train.enhance(model, hushnet.Stft(320, 160), torch.randn(2, 4000) * 0.1)
        self.assertEqual(tuple(y.shape), (2, 4000))

    def test_an_output_frame_sees_no_input_beyond_its_look_ahead(self):
        # Output t holds input frame t - 1 and may see input frames up to t.
        # Random output weights, so the mask varies with every input.
        model = network(seed=3)
        with torch.no_grad():
            model.out.weight.normal_(0, 0.2)
            model.out.bias.normal_(0, 0.5)
        T = 20
        X = spectrum(1, T, 2)
        with torch.no_grad():
            base = model(X)
            for t in (0, 5, T - 2):
                later = X.clone()
                later[:, :, t + 1:] = spectrum(1, T - t - 1, 10 + t)
                changed = model(later)
                torch.testing.assert_close(changed[:, :, :t + 1], base[:, :, :t + 1], rtol=1e-5, atol=1e-6,
                                           msg=f"output frame {t} changed with input after frame {t}")
                if t == 0:
                    continue  # output 0 holds the zeros before the first frame
                # The look-ahead frame itself is seen: changing input t moves output t.
                own = X.clone()
                own[:, :, t] = spectrum(1, 1, 50 + t)[:, :, 0]
                self.assertGreater(float((model(own)[:, :, t] - base[:, :, t]).abs().max()), 1e-3)

    def test_mask_magnitude_stays_within_its_bound(self):
        # Output layers driven far into saturation, and a small bound: the
        # mask's magnitude reaches the bound and never passes it.
        for bound in (1.2, 1.05):
            with self.subTest(bound=bound):
                model = network(seed=4, mask_bound=bound)
                with torch.no_grad():
                    model.out.weight.normal_(0, 50.0)
                    model.out.bias.normal_(0, 50.0)
                    X = spectrum(2, 30, 5) * 10
                    M = model.mask(X)
                    magnitude = (M[:, 0] ** 2 + M[:, 1] ** 2).sqrt()
                    self.assertLessEqual(float(magnitude.max()), bound * (1 + 1e-6))
                    self.assertGreater(float(magnitude.max()), bound * 0.99)
                    Y = model(X)
                    shifted = torch.nn.functional.pad(X, (0, 0, 1, 0))[:, :, :30]
                    ratio = (Y[:, 0] ** 2 + Y[:, 1] ** 2).sqrt() / (shifted[:, 0] ** 2 + shifted[:, 1] ** 2).sqrt()
                    self.assertLessEqual(float(ratio[:, 1:].max()), bound * (1 + 1e-5))

    def test_a_new_network_passes_speech_through(self):
        model = network(seed=5)
        t = torch.arange(16000) / 16000
        s = (0.1 * torch.sin(2 * torch.pi * 220 * t) * (1 + torch.sin(2 * torch.pi * 3 * t)))[None]
        with torch.no_grad():
            y = train.enhance(model, hushnet.Stft(320, 160), s)
        self.assertGreater(float(hushnet.si_sdr(y[:, 400:], s[:, 400:])), 25.0)
        self.assertLess(abs(float(train.level_db(y) - train.level_db(s))), 1.0)

    def test_bad_configurations_are_refused(self):
        for changes in (dict(lookahead=2), dict(mask_bound=0.9)):
            with self.subTest(**changes), self.assertRaises(ValueError):
                network(**changes)

    def test_export_refuses_it_with_a_clear_error(self):
        model = network()
        message, wrote = export_refusal.refusal(model)
        self.assertIn("no runtime for the complex_mask_gru network", message or "")
        self.assertFalse(wrote)


if __name__ == "__main__":
    unittest.main()
