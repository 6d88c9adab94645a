#!/usr/bin/python3
"""The training loss and start: no mixture's gradient swamps the others',
the harm terms leave noisy mixtures to the main term, and a new run's
layers start centred with the learning rates that go with their scale.
Needs PyTorch (make_data.py installs it); skipped without it."""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import torch
    import deepfilter
    import hushnet
    import train
except ImportError:  # no PyTorch on this machine
    torch = None


def speech_like(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000
    s = np.sin(2 * np.pi * 180 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + 0.3 * rng.standard_normal(n)
    return torch.tensor(s * 0.05, dtype=torch.float64)


def gradient_norm(loss_of, x):
    x = x.clone().requires_grad_(True)
    loss_of(x).backward()
    return float(x.grad.norm())


@unittest.skipIf(torch is None, "needs PyTorch")
class BoundedSiSdrTest(unittest.TestCase):
    def test_no_mixture_pulls_far_harder_than_another(self):
        # The estimate is the speech with an error this far below it; the
        # plain SI-SDR's gradient grows tenfold for every 20 dB, so a
        # nearly clean output pulls a hundred times as hard as a noisy one.
        s = speech_like(16000, 1)
        e = torch.tensor(np.random.default_rng(2).standard_normal(16000))
        e = e / e.norm() * s.norm()
        cases = {}
        for cap in (0.0, 30.0):
            cases[cap] = [gradient_norm(lambda y: -train.bounded_si_sdr(y, s, cap), s + e * 10 ** (-db / 20))
                          for db in (0.0, 20.0, 40.0, 60.0)]
        plain, bounded = cases[0.0], cases[30.0]
        self.assertGreater(plain[2] / plain[0], 50.0)
        self.assertLess(max(bounded) / bounded[0], 20.0)

    def test_the_same_figure_where_the_cap_is_far(self):
        s = speech_like(16000, 3)
        e = torch.tensor(np.random.default_rng(4).standard_normal(16000)) * 0.05
        for cap in (0.0, 30.0):
            value = float(train.bounded_si_sdr(s + e, s, cap))
            self.assertAlmostEqual(value, float(hushnet.si_sdr(s + e, s)), delta=0.05 if cap else 1e-9)
        # Far above the cap the figure saturates at it.
        self.assertAlmostEqual(float(train.bounded_si_sdr(s + 1e-4 * e, s, 30.0)), 30.0, delta=0.05)


@unittest.skipIf(torch is None, "needs PyTorch")
class HarmTermTest(unittest.TestCase):
    def test_harm_weighs_only_mixtures_at_or_above_the_threshold(self):
        n = 16000
        rng = np.random.default_rng(5)
        s = torch.stack([speech_like(n, 6), speech_like(n, 7)])
        noise = torch.tensor(rng.standard_normal((2, n))) * s.pow(2).mean(-1, keepdim=True).sqrt()
        x = s + noise * torch.tensor([[1.0], [10 ** (-25 / 20)]])  # 0 dB and 25 dB in
        y = x + 0.5 * noise  # both come out worse
        base = train.loss_terms(y, x, s)[0]
        for harm_from, expect_low, expect_high in ((None, True, True), (15.0, False, True)):
            with self.subTest(harm_from=harm_from):
                for which, expected in ((0, expect_low), (1, expect_high)):
                    # The loss of one mixture alone, with and without the harm term.
                    one = slice(which, which + 1)
                    plain = train.loss_terms(y[one], x[one], s[one])[0]
                    harmed = train.loss_terms(y[one], x[one], s[one], harm_weight=0.5, harm_from=harm_from)[0]
                    self.assertEqual(bool(harmed > plain + 1e-6), expected, f"mixture {which}")
        self.assertTrue(torch.isfinite(base))


@unittest.skipIf(torch is None, "needs PyTorch")
class SegmentTermTest(unittest.TestCase):
    def test_quiet_speech_taken_away_costs_with_the_segment_term(self):
        # 4 s of speech whose first second is 30 dB quieter than the rest;
        # one output keeps it all with an error 40 dB below it throughout,
        # the other also takes the quiet second away. Over the whole clip
        # that second is a thousandth of the power: the clip's SI-SDR
        # barely sees it, while a quarter of the passages fall to 0 dB.
        n, k = 4 * 16000, 16000
        s = speech_like(n, 9).unsqueeze(0)
        s[:, :k] *= 10 ** (-30 / 20)
        kept = s * (1 + 1e-2 * torch.tensor(np.random.default_rng(10).standard_normal((1, n))))
        lost = kept.clone()
        lost[:, :k] = 0
        clip = float(train.bounded_si_sdr(lost, s, 30.0) - train.bounded_si_sdr(kept, s, 30.0))
        passages = float(train.segment_si_sdr(lost, s, 30.0) - train.segment_si_sdr(kept, s, 30.0))
        self.assertGreater(clip, -1.5)
        self.assertAlmostEqual(passages, -30 / 4, delta=0.5)
        cost = {}
        for weight in (0.0, 1.0):
            cost[weight] = float(train.loss_terms(lost, kept, s, cap_db=30.0, segment_weight=weight)[0]
                                 - train.loss_terms(kept, kept, s, cap_db=30.0, segment_weight=weight)[0])
        self.assertAlmostEqual(cost[1.0] - cost[0.0], 30 / 4 / 20, delta=0.03)

    def test_a_passage_shut_costs_with_the_segment_harm_term_only_at_high_snr(self):
        # 3 s of speech whose first second is 20 dB quieter, under a noise
        # that follows its level, 25 dB and 0 dB below it. An output that
        # removes the noise but shuts the quiet second loses about 3 dB
        # over the 25-dB clip, and 25 dB in each of its four quiet passages
        # of twelve: a segment harm of a third of 25 dB. An output with
        # twice the noise loses 6 dB in every passage (about 5 at 25 dB,
        # both bounded); with harm_from the 0-dB mixture is left to the
        # main term.
        n, k = 3 * 16000, 16000
        s = torch.stack([speech_like(n, 12), speech_like(n, 13)])
        noise = torch.tensor(np.random.default_rng(14).standard_normal((2, n)))
        noise = noise / noise.norm(dim=-1, keepdim=True) * s.norm(dim=-1, keepdim=True)
        for v in (s, noise):
            v[:, :k] *= 10 ** (-20 / 20)
        x = s + noise * torch.tensor([[10 ** (-25 / 20)], [1.0]])
        shut = s.clone()
        shut[:, :k] = 0
        self.assertGreater(float(train.bounded_si_sdr(shut[:1], s[:1], 30.0)), 20.0)  # the clip says little
        noisier = s + 2 * (x - s)
        cases = [("passed", x, None, (0.0, 0.0)), ("shut", shut, None, (25 / 3, 0.0)),
                 ("twice the noise", noisier, None, (5.1, 6.0)),
                 ("twice the noise, from 15 dB", noisier, 15.0, (5.1, 0.0))]
        for name, y, harm_from, expected in cases:
            with self.subTest(name):
                harm = train.segment_harm(y, x, s, 30.0, harm_from)
                for got, want in zip(harm.tolist(), expected):
                    self.assertAlmostEqual(got, want, delta=1.0)
        cost = float(train.loss_terms(shut, x, s, cap_db=30.0, harm_from=15.0, segment_harm_weight=0.5)[0]
                     - train.loss_terms(shut, x, s, cap_db=30.0, harm_from=15.0)[0])
        self.assertAlmostEqual(cost, 0.5 * 25 / 3 / 2, delta=0.3)

    def test_silence_and_the_tail_are_not_passages(self):
        # Passages below the floor (and what follows the last whole
        # quarter second) count for nothing, however badly they come out.
        n = 16000 + 1000
        s = speech_like(n, 11).unsqueeze(0)
        s[:, 8000:12000] = 0
        y = s.clone()
        hum = 0.01 * torch.tensor([1.0, -1.0], dtype=torch.float64).repeat(2000)
        y[:, 8000:12000] = hum
        y[:, 16000:] += hum[:1000]
        self.assertGreater(float(train.segment_si_sdr(y, s, 30.0)), 29.0)


@unittest.skipIf(torch is None, "needs PyTorch")
class AloneStartTermTest(unittest.TestCase):
    def test_noise_alone_passed_at_its_start_costs_only_with_the_start_term(self):
        # 4 s of noise alone; the output silences it by 40 dB, except (passed)
        # its first 0.3 s, which pass unchanged: over the whole clip that is
        # still 11 dB quieter, and with a decaying noise far more.
        n, k = 4 * 16000, int(0.3 * 16000)
        x = torch.tensor(np.random.default_rng(8).standard_normal((1, n))) * 0.03
        s = torch.zeros_like(x)
        silenced = x * 0.01
        passed = silenced.clone()
        passed[:, :k] = x[:, :k]
        for name, y, costs in (("silenced", silenced, False), ("passed at the start", passed, True)):
            with self.subTest(name):
                plain = train.loss_terms(y, x, s, alone_weight=1.0)[0]
                with_start = train.loss_terms(y, x, s, alone_weight=1.0, alone_start_weight=1.0)[0]
                if costs:
                    # Its first half second comes out about 2 dB quieter, 23 short of 25.
                    self.assertAlmostEqual(float(with_start - plain), 2.3, delta=0.1)
                else:
                    self.assertEqual(float(with_start), float(plain))


@unittest.skipIf(torch is None, "needs PyTorch")
class CentredStartTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(0)
        cfg = train.configured(deepfilter.DEFAULT_CONFIG, ["conv_channels=16", "embedding_size=32"])
        self.model = hushnet.make_model(cfg)
        self.stft = hushnet.Stft(320, 160)
        # Speech-like signals at telephone-ish levels (the raw spectrum is small).
        self.x = torch.stack([speech_like(8000, 8), speech_like(8000, 9) * 0.2]).float()

    def test_channels_centred_and_the_raw_spectrum_layer_learns_at_its_scale(self):
        grown = train.centred_init(self.model, self.stft, self.x, keep=train.OUTPUT_LAYERS)
        seen = {}
        layer = self.model.erb_conv0.conv
        hook = layer.register_forward_hook(lambda m, i, o: seen.__setitem__("out", o))
        with torch.no_grad():
            self.model(self.stft.analyze(self.x))
        hook.remove()
        out = seen["out"]
        self.assertLess(float(out.mean((0, 2, 3)).abs().max()), 1e-3)
        self.assertLess(float((out.std((0, 2, 3)) - 1).abs().max()), 1e-3)
        self.assertIn("df_conv0.conv.weight", grown)
        self.assertGreater(grown["df_conv0.conv.weight"], 100.0)
        # The output layers keep their small start: still near a pass-through
        # (scaled like the others they would make it noise).
        y = train.enhance(self.model, self.stft, self.x)
        self.assertGreater(float(hushnet.si_sdr(y, self.x).min()), 15.0)

    def test_learning_rate_scales_survive_a_checkpoint(self):
        grown = train.centred_init(self.model, self.stft, self.x, keep=train.OUTPUT_LAYERS)
        opt = train.make_optimizer(self.model, 1e-3, grown)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pt")
            train.save(path, self.model, opt, 7, 0.0, self.model.cfg, 1, 0)
            ckpt = torch.load(path, map_location="cpu")
            again = train.make_optimizer(self.model, 1e-3, ckpt.get("lr_scales"))
            again.load_state_dict(ckpt["optimizer"])
        self.assertEqual(train.lr_scales_of(self.model, again), grown)


@unittest.skipIf(torch is None, "needs PyTorch")
class RangeOptionTest(unittest.TestCase):
    def test_ranges_are_two_rising_numbers_and_anything_else_stops_with_the_usage(self):
        self.assertEqual(train.parse_range("15,40", "usage"), (15.0, 40.0))
        self.assertEqual(train.parse_range("-55,-10", "usage", top=0.0), (-55.0, -10.0))
        for text, top in [("abc", None), ("15", None), ("15,40,50", None), ("40,15", None), ("15,15", None),
                          ("nan,40", None), ("15,", None), ("-10,5", 0.0)]:
            with self.subTest(text=text, top=top), self.assertRaisesRegex(SystemExit, "^usage$"):
                train.parse_range(text, "usage", top=top)


class Bf16StepTest(unittest.TestCase):
    def test_a_bf16_step_keeps_float32_weights_and_the_float32_gradient(self):
        torch.manual_seed(0)
        cfg = train.configured(deepfilter.DEFAULT_CONFIG, ["conv_channels=16", "embedding_size=32"])
        model = hushnet.make_model(cfg)
        stft = hushnet.Stft(320, 160)
        s = torch.stack([speech_like(8000, 10), speech_like(8000, 11) * 0.2]).float()
        x = s + 0.01 * torch.tensor(np.random.default_rng(12).standard_normal(s.shape)).float()
        train.centred_init(model, stft, x, keep=train.OUTPUT_LAYERS)
        found = {}
        for bf16 in (False, True):
            model.zero_grad()
            loss, sdr, _ = train.step_loss(model, stft, x, s, bf16, alone_weight=0.5, cap_db=30.0)
            loss.backward()
            grad = torch.cat([p.grad.reshape(-1) for p in model.parameters()])
            found[bf16] = (float(loss), float(sdr), grad)
            self.assertTrue(all(p.dtype == torch.float32 and p.grad.dtype == torch.float32
                                for p in model.parameters()))
        (loss32, sdr32, g32), (loss16, sdr16, g16) = found[False], found[True]
        self.assertNotEqual(loss16, loss32)  # the bf16 step did run in bfloat16
        self.assertAlmostEqual(sdr16, sdr32, delta=0.2)
        self.assertAlmostEqual(loss16, loss32, delta=0.02)
        self.assertGreater(float(torch.nn.functional.cosine_similarity(g32, g16, dim=0)), 0.98)


if __name__ == "__main__":
    unittest.main()
