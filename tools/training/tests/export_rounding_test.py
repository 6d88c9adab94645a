#!/usr/bin/python3
"""export.py --half-weights: every GRU layer's input and hidden weights and
every grouped linear layer's group weights, and only those, become the
nearest halves, in both networks Hushcore runs.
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
class HalfWeightsTest(unittest.TestCase):
    def test_only_the_packed_weights_become_halves(self):
        # The DeepFilterNet-style network with a second encoder GRU layer:
        # 8 GRU weights and 12 groups' weights (two groups in each of its six
        # grouped layers); the other network has no grouped layer.
        cases = [("deep_filter_net", dict(deepfilter.DEFAULT_CONFIG, conv_channels=8, embedding_size=16, erb_bands=16,
                                          df_bins=32, linear_groups=2, encoder_gru_layers=2), 20),
                 ("fast_enhancer", dict(hushnet.DEFAULT_CONFIG), 4)]
        for network, cfg, packed_weights in cases:
            with self.subTest(network=network):
                torch.manual_seed(0)
                model = hushnet.make_model(cfg).eval()
                with torch.no_grad():
                    for p in model.parameters():
                        p.normal_(0, 0.3)
                before = {k: v.clone() for k, v in model.state_dict().items()}
                export.round_packed_weights(model)
                rounded = [k for k in before if PACKED_WEIGHT.search(k)]
                self.assertEqual(len(rounded), packed_weights)
                for key, after in model.state_dict().items():
                    if key in rounded:
                        self.assertTrue(torch.equal(after, before[key].half().float()), key)
                        self.assertFalse(torch.equal(after, before[key]), key)
                    else:
                        self.assertTrue(torch.equal(after, before[key]), key)


if __name__ == "__main__":
    unittest.main()
