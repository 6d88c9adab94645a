"""A plain causal network: a bounded complex mask per bin from two
convolutions over frames and one GRU, at the DeepFilterNet-style network's
rate, transform and look-ahead (16 kHz, 320 points, 160 hop, one hop).

Per frame the input is the noisy spectrum's bins compressed with power
`compress`: the compressed magnitude and the real and imaginary parts
scaled to it. Two convolutions over frames (kernel 3, no padding after the
frame they end on) and a GRU make a mask per bin, the linear layer's two
outputs per bin a complex number whose magnitude is bounded with
`mask_bound` * tanh and whose phase is kept. Output t is the mask of
sequence position t applied to input frame t - `lookahead`: the mask of a
frame has seen `lookahead` frames after it, the output is that many hops
late, as the DeepFilterNet-style network's is.

There is no runtime for it in Hushcore: it is trained and measured in
PyTorch only (export.py refuses it).
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

DEFAULT_CONFIG = dict(network="complex_mask_gru", sample_rate=16000, fft_size=320, hop_size=160, conv_channels=224,
                      conv_kernel=3, gru_size=256, lookahead=1, compress=0.3, mask_bound=1.2)


class ComplexMaskGru(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = dict(cfg)
        c = self.cfg
        if c["lookahead"] not in (0, 1) or c["mask_bound"] <= 1:
            raise ValueError("complex_mask_gru: lookahead is 0 or 1 hop and mask_bound above 1")
        bins = c["fft_size"] // 2 + 1
        C, k = c["conv_channels"], c["conv_kernel"]
        self.bins = bins
        self.conv0 = nn.Conv1d(3 * bins, C, k)
        self.conv1 = nn.Conv1d(C, C, k)
        self.gru = nn.GRU(C, c["gru_size"], batch_first=True)
        self.out = nn.Linear(c["gru_size"], 2 * bins)
        # Start as a pass-through: every mask 1 (bound * tanh(r) = 1), phase 0.
        with torch.no_grad():
            self.out.weight.mul_(0.1)
            self.out.bias.zero_()
            self.out.bias[:bins] = math.atanh(1.0 / c["mask_bound"])

    def delay_hops(self):
        return self.cfg["lookahead"]

    def features(self, X):
        """X [B, 2, T, bins] -> [B, 3 * bins, T]."""
        mag = (X[:, 0] ** 2 + X[:, 1] ** 2 + 1e-12).sqrt()
        scale = mag.pow(self.cfg["compress"]) / mag
        return torch.cat([mag.pow(self.cfg["compress"]), X[:, 0] * scale, X[:, 1] * scale], dim=-1).transpose(1, 2)

    def mask(self, X):
        """The bounded mask [B, 2, T, bins] of each sequence position t,
        from input frames up to t."""
        k = self.cfg["conv_kernel"]
        h = F.relu(self.conv0(F.pad(self.features(X), (k - 1, 0))))
        h = F.relu(self.conv1(F.pad(h, (k - 1, 0))))
        g, _ = self.gru(h.transpose(1, 2))
        m = self.out(g)  # [B, T, 2 * bins]
        re, im = m[..., :self.bins], m[..., self.bins:]
        r = (re ** 2 + im ** 2 + 1e-12).sqrt()
        gain = self.cfg["mask_bound"] * torch.tanh(r) / r
        return torch.stack([re * gain, im * gain], dim=1)

    def forward(self, X):
        """X [B, 2, T, bins] -> [B, 2, T, bins]: output t is input frame
        t - lookahead (zeros before the first) times the mask of t."""
        M = self.mask(X)
        d = self.cfg["lookahead"]
        S = F.pad(X, (0, 0, d, 0))[:, :, :X.shape[2]]
        return torch.stack([M[:, 0] * S[:, 0] - M[:, 1] * S[:, 1], M[:, 0] * S[:, 1] + M[:, 1] * S[:, 0]], dim=1)


__all__ = ["ComplexMaskGru", "DEFAULT_CONFIG"]
