"""The FastEnhancer network in PyTorch, built to compute exactly what the
runtime computes hop by hop, but over whole sequences at once for training,
together with the processor's transform at the model's own rate.

The runtime steps the network one frame at a time over a history of K
frames: the encoder sees the newest L + 1 frames (zero rows padded after
them inside each look-ahead block) and keeps the row of the oldest of them,
the RnnFormer carries one GRU state per block, and the decoder's filter taps
multiply the K history frames. Over a sequence this is the same as running
the encoder on every window of L + 1 frames at once (batched), the GRUs
along time, and the filter over every window of K frames, with zero frames
before the first one, as the runtime's history starts out.

Weights leave this module in the engine's layouts (see export_arrays):
convolutions [out, in * kh * kw], linear layers [in, out], GRU weights
[in, 3H] with gates r | z | n. Batch normalisation is not trained; the
exported records hold an exact identity.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn

ACTIVATIONS = ["ReLU", "Sigmoid", "SiLU", "Tanh", "Linear"]

# The shipped size: 16 kHz, 20 ms frames with a 10 ms hop, one frame of
# look-ahead, three filter taps.
DEFAULT_CONFIG = dict(
    sample_rate=16000, n_fft=320, hop=160, channels=32, input_kernel_w=8, freq_stride=4, decoder_kernel_w=3,
    decoder_layers=3, encoder_kernel_w=3, lookahead_frames=1, encoder_blocks=3, lookahead_blocks=1, frames=3,
    rnn_blocks=2, rnn_channels=32, rnn_freqs=20, ffn_hidden=40, activation="SiLU")


def act(name, x):
    if name is None or name == "Linear":
        return x
    if name == "ReLU":
        return F.relu(x)
    if name == "Sigmoid":
        return torch.sigmoid(x)
    if name == "SiLU":
        return F.silu(x)
    if name == "Tanh":
        return torch.tanh(x)
    raise ValueError(name)


class Conv(nn.Module):
    """A convolution over [B, C, T, F] with the runtime's padding: "same"
    along frequency (extra column on the right), causal along time with
    `lookahead` zero rows after the input."""

    def __init__(self, cin, cout, kh, kw, stride_w=1, lookahead=0, activation=None):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, (kh, kw), stride=(1, stride_w))
        self.kh, self.kw, self.lookahead, self.activation = kh, kw, lookahead, activation

    def forward(self, x):
        total = self.kw - 1
        left = total // 2
        x = F.pad(x, (left, total - left, self.kh - 1 - self.lookahead, self.lookahead))
        return act(self.activation, self.conv(x))


class RnnFormerBlock(nn.Module):
    def __init__(self, cr, fr, hidden):
        super().__init__()
        self.gru = nn.GRU(cr, cr, 1)
        self.linear1 = nn.Linear(cr, cr)
        self.linear2 = nn.Linear(fr, hidden)
        self.linear3 = nn.Linear(hidden, fr)
        self.linear4 = nn.Linear(cr, cr)

    def forward(self, x, state=None):
        """x [T, B, Fr, Cr]; state [1, B * Fr, Cr] or None (zeros)."""
        T, B, Fr, Cr = x.shape
        y, h = self.gru(x.reshape(T, B * Fr, Cr), state)
        u = self.linear1(y.reshape(T, B, Fr, Cr)) + x
        v = self.linear3(F.relu(self.linear2(u.transpose(2, 3)))).transpose(2, 3)
        return self.linear4(v) + u, h


class FastEnhancer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = dict(cfg)
        c = self.cfg
        C, Cr, Fr, s, A = c["channels"], c["rnn_channels"], c["rnn_freqs"], c["freq_stride"], c["activation"]
        L = c["lookahead_frames"]
        self.Fp = c["n_fft"] // 2
        self.Fenc = self.Fp // s
        assert self.Fp % s == 0 and c["decoder_layers"] <= c["encoder_blocks"] and c["frames"] >= L + 1
        self.input_conv = Conv(2, C, 1, c["input_kernel_w"], stride_w=s, activation=A)
        self.encoder = nn.ModuleList()
        for i in range(c["encoder_blocks"]):
            g = L if i < c["lookahead_blocks"] else 0
            self.encoder.append(Conv(C, C, g + 1, c["encoder_kernel_w"], lookahead=g, activation=A))
        self.rnn_linear_in = nn.Linear(self.Fenc, Fr)
        self.rnn_linear_out = nn.Linear(Fr, self.Fenc)
        self.rnn_conv_in = Conv(C, Cr, 1, 1)
        self.rnn_conv_out = Conv(Cr, C, 1, 1)
        self.rnn = nn.ModuleList([RnnFormerBlock(Cr, Fr, c["ffn_hidden"]) for _ in range(c["rnn_blocks"])])
        self.decoder = nn.ModuleList()
        for _ in range(c["decoder_layers"]):
            self.decoder.append(nn.ModuleList([Conv(2 * C, C, 1, 1, activation=A),
                                               Conv(C, C, 1, c["decoder_kernel_w"], activation=A)]))
        self.output_conv = Conv(2 * C, C, 1, 1, activation=A)
        self.output_block = Conv(C, 2 * c["frames"] * s, 1, c["input_kernel_w"])
        # Small taps at the start; the newest-but-L tap passes the input
        # through, so the untrained network starts near the identity.
        with torch.no_grad():
            self.output_block.conv.weight.mul_(0.1)
            self.output_block.conv.bias.zero_()
            K = c["frames"]
            for i in range(s):
                self.output_block.conv.bias[i * 2 * K + (K - 1 - L)] = 1.0

    # The encoder over windows of L + 1 frames: w [N, 2, L + 1, F'] ->
    # the outputs' first rows, each [N, C, F_enc].
    def encode(self, w):
        lb = self.cfg["lookahead_blocks"]
        x = self.input_conv(w)
        outs = [x]
        for i, block in enumerate(self.encoder):
            if i >= lb:
                # Blocks without look-ahead work row by row; only row 0 is kept.
                x = x[:, :, :1]
            x = block(x)
            outs.append(x)
        return [o[:, :, 0] for o in outs]

    def rnn_former(self, a, states):
        """a [B, C, T, F_enc] -> same shape; states: list per block or None."""
        R = a
        q = self.rnn_linear_in(a)
        x = self.rnn_conv_in(q).permute(2, 0, 3, 1)  # [T, B, Fr, Cr]
        new_states = []
        for i, block in enumerate(self.rnn):
            x, h = block(x, None if states is None else states[i])
            new_states.append(h)
        y = self.rnn_conv_out(x.permute(1, 3, 0, 2))
        return self.rnn_linear_out(y) + R, new_states

    def decode(self, y, outs):
        """y and skips [B, C, T, F_enc] -> filter taps [B, 2, K, T, F']."""
        skips = list(outs)
        for conv1, conv2 in self.decoder:
            y = conv2(conv1(torch.cat([y, skips.pop()], dim=1)))
        y = self.output_conv(torch.cat([y, skips.pop()], dim=1))
        y = self.output_block(y)  # [B, r * 2K, T, F_enc]
        B, _, T, Fe = y.shape
        s, K = self.cfg["freq_stride"], self.cfg["frames"]
        # Pixel shuffle: out[b, j, t, f * r + i] = y[b, i * 2K + j, t, f].
        y = y.reshape(B, s, 2 * K, T, Fe).permute(0, 2, 3, 4, 1).reshape(B, 2 * K, T, Fe * s)
        return y.reshape(B, 2, K, T, Fe * s)

    def forward(self, X):
        """X [B, 2, T, bins] (the transform's frames in order) -> the
        network's output frames [B, 2, T, bins]: output t is what the
        runtime returns after being given frame t."""
        c = self.cfg
        L, K = c["lookahead_frames"], c["frames"]
        B, _, T, _ = X.shape
        A = X[..., :self.Fp]
        win = F.pad(A, (0, 0, L, 0)).unfold(2, L + 1, 1)  # [B, 2, T, F', L+1]
        win = win.permute(0, 2, 1, 4, 3).reshape(B * T, 2, L + 1, self.Fp)
        outs = [o.reshape(B, T, o.shape[1], self.Fenc).permute(0, 2, 1, 3) for o in self.encode(win)]
        y, _ = self.rnn_former(outs[-1], None)
        W = self.decode(y, outs)  # [B, 2, K, T, F']
        H = F.pad(A, (0, 0, K - 1, 0)).unfold(2, K, 1)  # [B, 2, T, F', K]; tap k = frame t - K + 1 + k
        Wr, Wi = W[:, 0].permute(0, 2, 3, 1), W[:, 1].permute(0, 2, 3, 1)
        Hr, Hi = H[:, 0], H[:, 1]
        Sr = (Wr * Hr - Wi * Hi).sum(-1)
        Si = (Wr * Hi + Wi * Hr).sum(-1)
        out = torch.stack([Sr, Si], dim=1)
        return F.pad(out, (0, 1))

    def step(self, history, states):
        """One frame the way the runtime takes it: history [1, 2, bins, K]
        (oldest first), states from the previous call or None. Returns the
        frame [1, 2, bins] and the new states."""
        c = self.cfg
        L, K = c["lookahead_frames"], c["frames"]
        A = history[:, :, :self.Fp, :]
        E = A.permute(0, 1, 3, 2)[:, :, K - (L + 1):, :]
        outs = [o.unsqueeze(2) for o in self.encode(E)]
        y, states = self.rnn_former(outs[-1], states)
        W = self.decode(y, outs)[:, :, :, 0].permute(0, 1, 3, 2)  # [1, 2, F', K]
        Sr = (W[:, 0] * A[:, 0] - W[:, 1] * A[:, 1]).sum(-1)
        Si = (W[:, 0] * A[:, 1] + W[:, 1] * A[:, 0]).sum(-1)
        return F.pad(torch.stack([Sr, Si], dim=1), (0, 1)), states

    def export_arrays(self):
        """The weights under the NumPy reference's names, in the engine's
        layouts, as float32 NumPy arrays, plus the configuration."""
        import numpy as np
        p = {}

        def t(x):
            return x.detach().double().cpu().numpy().astype(np.float32)

        def cna(name, m, norm=True):
            w = m.conv.weight
            p[name + ".weight"] = t(w.reshape(w.shape[0], -1))
            p[name + ".bias"] = t(m.conv.bias)
            if norm:
                # Exact identity: scale = 1 / sqrt(var + eps) = 1, shift 0.
                n = w.shape[0]
                p[name + ".bn_weight"] = np.ones(n, np.float32)
                p[name + ".bn_bias"] = np.zeros(n, np.float32)
                p[name + ".bn_mean"] = np.zeros(n, np.float32)
                p[name + ".bn_var"] = np.full(n, 1.0 - 1e-5, np.float32)

        def lin(name, m):
            p[name + ".weight"] = t(m.weight.T)
            p[name + ".bias"] = t(m.bias)

        cna("input_conv", self.input_conv)
        for i, m in enumerate(self.encoder):
            cna(f"encoder_block{i}", m)
        lin("rnn_linear_in", self.rnn_linear_in)
        lin("rnn_linear_out", self.rnn_linear_out)
        cna("rnn_conv_in", self.rnn_conv_in)
        cna("rnn_conv_out", self.rnn_conv_out)
        for i, b in enumerate(self.rnn):
            p[f"rnn_block{i}.gru.l0.w_ih"] = t(b.gru.weight_ih_l0.T)
            p[f"rnn_block{i}.gru.l0.w_hh"] = t(b.gru.weight_hh_l0.T)
            p[f"rnn_block{i}.gru.l0.b_ih"] = t(b.gru.bias_ih_l0)
            p[f"rnn_block{i}.gru.l0.b_hh"] = t(b.gru.bias_hh_l0)
            for j in range(1, 5):
                lin(f"rnn_block{i}.linear{j}", getattr(b, f"linear{j}"))
        for i, (c1, c2) in enumerate(self.decoder):
            cna(f"decoder{i}.conv1", c1)
            cna(f"decoder{i}.conv2", c2)
        cna("output_conv", self.output_conv)
        cna("output_block", self.output_block, norm=False)
        return p

    def delay_hops(self):
        return self.cfg["lookahead_frames"]

    def reference_config(self):
        """The configuration as tessel_networks.FastEnhancer reads it."""
        keys = ["n_fft", "channels", "input_kernel_w", "freq_stride", "decoder_kernel_w", "decoder_layers",
                "encoder_kernel_w", "lookahead_frames", "encoder_blocks", "lookahead_blocks", "frames", "rnn_blocks",
                "rnn_channels", "rnn_freqs", "ffn_hidden", "activation"]
        return {k: self.cfg[k] for k in keys}


def transform_sizes(cfg):
    """(sample rate, transform size, hop) of any network's configuration."""
    if cfg.get("network") in ("deep_filter_net", "complex_mask_gru"):
        return cfg["sample_rate"], cfg["fft_size"], cfg["hop_size"]
    return cfg["sample_rate"], cfg["n_fft"], cfg["hop"]


def make_model(cfg):
    """The network a configuration describes (FastEnhancer unless it says
    "network": "deep_filter_net" or "complex_mask_gru")."""
    if cfg.get("network") == "complex_mask_gru":
        import maskgru
        return maskgru.ComplexMaskGru(cfg)
    if cfg.get("network") == "deep_filter_net":
        import deepfilter
        return deepfilter.DeepFilterNet(cfg)
    return FastEnhancer(cfg)


def hann_window(n):
    """Periodic Hann window in single precision, as the runtime builds it."""
    if n == 1:
        return torch.ones(1)
    i = torch.arange(n, dtype=torch.float32)
    return 0.5 - 0.5 * torch.cos(i * 6.2831855 / n)


class Stft(nn.Module):
    """The processor's transform at the model's own rate, over whole signals:
    frame j holds the last n samples after hop j (zeros before the signal),
    Hann analysis without normalisation; synthesis by weighted overlap-add
    with the window normalised so that an untouched spectrum gives the input
    back n - h samples later.

    With a synthesis length m shorter than n, the windows are asymmetric: the
    analysis window rises over its first n - m + floor(m / 2) samples (the
    square root of a long Hann's rising half) and falls as the square root of
    an m-point Hann's falling half, and synthesis reads only each
    frame's last m samples, weighted so that with the analysis window they
    make an m-point Hann. The spectrum then resolves n points while the input
    comes back m - h samples later, as with an m-point symmetric transform."""

    def __init__(self, n, h, m=None):
        super().__init__()
        m = n if not m else m
        if m > n or m < h:
            raise ValueError(f"synthesis length {m} must be within {h}..{n}")
        self.n, self.h, self.m = n, h, m
        if m == n:
            w = hann_window(n)
            p = w * w
        else:
            rise = n - m + m // 2
            w = torch.cat([hann_window(2 * rise)[:rise], hann_window(m)[m // 2:]]).sqrt()
            p = torch.zeros(n)
            p[n - m:] = hann_window(m)
        # Synthesis weight = (the product the frames should sum to) / (analysis),
        # normalised over the frames that overlap each output sample.
        norm = torch.zeros(h)
        for j in range(n - m, n):
            norm[j % h] += p[j]
        s = torch.zeros(n)
        for j in range(n - m, n):
            if norm[j % h] > 1e-10 and w[j] > 0:
                s[j] = (w[j] if m == n else p[j] / w[j]) / norm[j % h]
        self.register_buffer("window", w)
        self.register_buffer("synthesis", s)

    def analyze(self, x):
        """x [B, S] with S a multiple of h -> [B, 2, S / h, n / 2 + 1]."""
        xp = F.pad(x, (self.n - self.h, 0))
        frames = xp.unfold(1, self.n, self.h) * self.window  # [B, T, n]
        spectrum = torch.fft.rfft(frames, dim=-1)
        return torch.stack([spectrum.real, spectrum.imag], dim=1)

    def synthesize(self, Y):
        """Y [B, 2, T, bins] -> [B, T * h]: hop j's output samples in order."""
        spectrum = torch.complex(Y[:, 0], Y[:, 1])
        spectrum = torch.cat([spectrum[..., :1].real.to(spectrum.dtype), spectrum[..., 1:-1], spectrum[..., -1:].real.to(spectrum.dtype)], -1)
        t = torch.fft.irfft(spectrum, self.n, dim=-1)[..., self.n - self.m:] * self.synthesis[self.n - self.m:]
        B, T, _ = t.shape
        out = F.fold(t.transpose(1, 2), output_size=(1, (T - 1) * self.h + self.m), kernel_size=(1, self.m),
                     stride=(1, self.h))
        return out.reshape(B, -1)[:, :T * self.h]

    def delay(self, lookahead_frames):
        """Samples from input to enhanced output."""
        return self.m - self.h + lookahead_frames * self.h


def make_stft(cfg):
    """The transform a network's configuration asks for (its synthesis_size,
    when it has one, makes the windows asymmetric)."""
    _, n, h = transform_sizes(cfg)
    return Stft(n, h, cfg.get("synthesis_size") or None)


def count_parameters(model):
    return sum(p.numel() for p in model.parameters())


def si_sdr(estimate, reference, eps=1e-8):
    """Scale-invariant SDR in dB over the last axis (means removed)."""
    estimate = estimate - estimate.mean(-1, keepdim=True)
    reference = reference - reference.mean(-1, keepdim=True)
    alpha = (estimate * reference).sum(-1, keepdim=True) / ((reference ** 2).sum(-1, keepdim=True) + eps)
    target = alpha * reference
    noise = estimate - target
    return 10 * torch.log10((target ** 2).sum(-1) / ((noise ** 2).sum(-1) + eps) + eps)


def set_threads(n):
    torch.set_num_threads(n)
    try:
        torch.set_num_interop_threads(1)
    except RuntimeError:
        pass


__all__ = ["FastEnhancer", "Stft", "DEFAULT_CONFIG", "si_sdr", "count_parameters", "set_threads", "make_model",
           "transform_sizes", "make_stft", "math"]
