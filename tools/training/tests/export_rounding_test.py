#!/usr/bin/python3
"""export.py --half-weights and --byte-weights: every GRU layer's input and
hidden weights and every grouped linear layer's group weights, and only
those, become the nearest halves, or the nearest multiples of their rows'
steps that Hushcore holds as bytes, in both networks Hushcore runs.
Needs PyTorch (make_data.py installs it); skipped without it."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import torch
    import deepfilter
    import export
    import hushnet
except ImportError:  # no PyTorch on this machine
    torch = None

PACKED_WEIGHT = re.compile(r"(weight_(ih|hh)_l\d+|\.layers\.\d+\.weight)$")


@unittest.skipIf(torch is None, "needs PyTorch")
class RoundedWeightsTest(unittest.TestCase):
    # The DeepFilterNet-style network with a second encoder GRU layer: 8 GRU
    # weights and 12 groups' weights (two groups in each of its six grouped
    # layers); the other network has no grouped layer.
    NETWORKS = [("deep_filter_net", dict(deepfilter.DEFAULT_CONFIG, conv_channels=8, embedding_size=16, erb_bands=16,
                                         df_bins=32, linear_groups=2, encoder_gru_layers=2), 20),
                ("fast_enhancer", dict(hushnet.DEFAULT_CONFIG), 4)]

    def rounded(self, cfg, rounding):
        """(weights before, after `rounding`, the keys of the packed ones)."""
        torch.manual_seed(0)
        model = hushnet.make_model(cfg).eval()
        with torch.no_grad():
            for p in model.parameters():
                p.normal_(0, 0.3)
            # A row of zeros stays one.
            next(export.packed_weights(model))[1].zero_()
        before = {k: v.clone() for k, v in model.state_dict().items()}
        rounding(model)
        return before, model.state_dict(), [k for k in before if PACKED_WEIGHT.search(k)]

    def test_only_the_packed_weights_are_rounded(self):
        for network, cfg, packed_weights in self.NETWORKS:
            for name, rounding in [("halves", export.round_packed_weights),
                                   ("bytes", export.quantize_packed_weights)]:
                with self.subTest(network=network, rounding=name):
                    before, after, rounded = self.rounded(cfg, rounding)
                    self.assertEqual(len(rounded), packed_weights)
                    for key, value in after.items():
                        if key not in rounded:
                            self.assertTrue(torch.equal(value, before[key]), key)
                        elif name == "halves":
                            self.assertTrue(torch.equal(value, before[key].half().float()), key)
                        self.assertEqual(key in rounded, not torch.equal(value, before[key]), key)

    def test_bytes_are_what_the_runtime_finds_again(self):
        # Hushcore takes a row's step as its largest magnitude over 127 (in
        # floats) and holds the row as bytes only when every weight is that
        # step times a whole number from -127 to 127, exactly and without a
        # negative zero; each weight moves by half a step at most.
        for network, cfg, _ in self.NETWORKS:
            with self.subTest(network=network):
                before, after, rounded = self.rounded(cfg, export.quantize_packed_weights)
                for key in rounded:
                    w = after[key]
                    step = w.abs().amax(dim=1, keepdim=True) / torch.tensor(127.0)
                    multiples = torch.where(step > 0, w / torch.where(step > 0, step, 1.0), 0.0)
                    self.assertTrue(torch.equal(multiples, multiples.round()), key)
                    self.assertLessEqual(multiples.abs().max().item(), 127, key)
                    self.assertTrue(torch.equal(multiples * step, w), key)
                    self.assertFalse(torch.any(torch.signbit(w) & (w == 0)).item(), key)
                    self.assertTrue(torch.all((w - before[key]).abs() <= step * 0.5001).item(), key)


if __name__ == "__main__":
    unittest.main()
