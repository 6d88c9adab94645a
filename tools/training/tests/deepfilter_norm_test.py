#!/usr/bin/python3
"""The DeepFilterNet-style network with normalised features (norm_tau > 0):
the sequence form that training runs and the frame-by-frame form agree,
with and without normalisation; what the encoder reads is the same at any
input level, from the first frame on; digital silence stays finite; old
checkpoints still load; and export refuses a normalised checkpoint, which
Hushcore cannot run. Needs PyTorch (make_data.py installs it); skipped
without it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import torch
    import export_refusal
    import deepfilter
except ImportError:  # no PyTorch on this machine
    torch = None

SMALL = dict(conv_channels=8, embedding_size=16, erb_bands=16, df_bins=32, linear_groups=2)


def network(seed=0, **changes):
    """A small network with random weights everywhere, output layers included,
    so that every feature reaches the output."""
    torch.manual_seed(seed)
    model = deepfilter.DeepFilterNet(dict(deepfilter.DEFAULT_CONFIG, **SMALL, **changes)).double().eval()
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0, 0.3)
    return model


def spectrum(frames, seed):
    """A random spectrum whose bins, once scaled by wnorm, are about 6e-4."""
    g = torch.Generator().manual_seed(seed)
    return torch.randn(1, 2, frames, 161, generator=g, dtype=torch.float64) * 0.2


def frame_by_frame(model, X):
    K = model.cfg["df_order"]
    hist = torch.zeros(1, 2, X.shape[-1], K, dtype=X.dtype)
    states, frames = None, []
    for t in range(X.shape[2]):
        hist = torch.cat([hist[..., 1:], X[:, :, t, :, None]], dim=-1)
        out, states = model.step(hist, states)
        frames.append(out)
    return torch.stack(frames, dim=2)


def encoder_inputs(model, X):
    """What the band-level and spectrum encoders read per frame over X
    [1, 2, T, bins], each [T, ...] (the newest frame of each window)."""
    seen = {}
    hooks = [model.erb_conv0.register_forward_pre_hook(lambda mod, inp: seen.__setitem__("erb", inp[0])),
             model.df_conv0.register_forward_pre_hook(lambda mod, inp: seen.__setitem__("low", inp[0]))]
    with torch.no_grad():
        model(X)
    for h in hooks:
        h.remove()
    return seen["erb"][:, :, -1].reshape(X.shape[2], -1), seen["low"][:, :, -1].reshape(X.shape[2], -1)


@unittest.skipIf(torch is None, "needs PyTorch")
class NormalisedFeaturesTest(unittest.TestCase):
    def test_sequence_and_frame_by_frame_forms_agree(self):
        cases = [dict(norm_tau=0.0), dict(norm_tau=1.0), dict(norm_tau=0.05),
                 dict(norm_tau=0.5, df_order=4, df_lookahead=2, conv_lookahead=1, input_kernel_time=3)]
        for changes in cases:
            with self.subTest(**changes):
                model = network(**changes)
                X = spectrum(40, 1)
                X[:, :, 20] = 0.0
                with torch.no_grad():
                    torch.testing.assert_close(model(X), frame_by_frame(model, X), rtol=1e-9, atol=1e-12)

    def test_the_encoder_sees_the_same_at_any_level_from_the_first_frame(self):
        # 20 dB up or down: the band levels (on mean; the floor
        # under the log takes the odd near-empty band) and the spectrum the
        # encoder reads stay as they were over every frame, the first ones
        # too; unnormalised, the band levels move by 20/40 and the
        # spectrum tenfold.
        X = spectrum(300, 2)
        for tau in (1.0, 0.0):
            model = network(seed=3, norm_tau=tau)
            erb, low = encoder_inputs(model, X)
            for gain in (10.0, 0.1):
                with self.subTest(norm_tau=tau, gain=gain):
                    erb_g, low_g = encoder_inputs(model, X * gain)
                    for frames in (slice(0, 10), slice(None)):
                        erb_shift = float((erb_g - erb)[frames].abs().mean())
                        low_change = float((low_g - low)[frames].norm() / low[frames].norm())
                        if tau:
                            self.assertLess(erb_shift, 0.01)
                            self.assertLess(low_change, 0.01)
                        else:
                            self.assertGreater(erb_shift, 0.45)
                            self.assertGreater(low_change, 0.85)

    def test_digital_silence_stays_finite(self):
        model = network(seed=4, norm_tau=0.2)
        X = torch.zeros(1, 2, 3000, 161, dtype=torch.float64)  # the running means decay to nothing
        X[:, :, 2990:] = spectrum(10, 5)
        with torch.no_grad():
            self.assertTrue(bool(torch.isfinite(model(X)).all()))
            self.assertTrue(bool(torch.isfinite(model.float()(X.float())).all()))

    def test_a_checkpoint_from_before_the_option_loads_unnormalised(self):
        old = network(seed=6)
        cfg = {k: v for k, v in old.cfg.items() if k != "norm_tau"}
        new = deepfilter.DeepFilterNet(cfg).double().eval()
        new.load_state_dict(old.state_dict())  # strict: the starting means are not saved
        X = spectrum(12, 7)
        with torch.no_grad():
            torch.testing.assert_close(new(X), old(X))

    def test_bad_time_constant_is_refused(self):
        for tau in (-1.0, float("nan"), float("inf")):
            with self.subTest(norm_tau=tau), self.assertRaises(ValueError):
                network(norm_tau=tau)

    def test_export_refuses_a_normalised_checkpoint(self):
        model = network(norm_tau=1.0).float()
        message, wrote = export_refusal.refusal(model)
        self.assertIn("has no normalised features", message or "")
        self.assertFalse(wrote)


if __name__ == "__main__":
    unittest.main()
