"""The DeepFilterNet-style network in PyTorch, computing what the runtime's
`DeepFilterNet` computes hop by hop, over whole sequences at once.

The runtime keeps `df_order` (K) frames of history. Per frame, the encoder
sees a window of `input_kernel_time` frames ending `conv_lookahead` frames
after the output frame (which lies `df_lookahead` frames before the newest);
the input convolutions reduce that window to one row, and everything after
them works on that one row, with the GRUs carrying state from frame to
frame. Over a sequence that is: the input convolutions over every window
(batched), the rest per frame with the GRUs along time, the deep filter
over every window of K frames, zeros before the first frame.

Weights leave in the engine's layouts under the NumPy reference's names
(tools/reference/tessel_networks.py); batch normalisation is an exact
identity in the file, its scale folded into nothing (not trained).
"""

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from hushnet import ACTIVATIONS, act

# A size for 16 kHz and a 320-point transform (161 bins).
DEFAULT_CONFIG = dict(
    network="deep_filter_net", sample_rate=16000, fft_size=320, hop_size=160, erb_bands=24, df_bins=64, df_order=3,
    df_lookahead=1, conv_lookahead=1, input_kernel_time=2, input_kernel_freq=3, conv_kernel_time=1,
    conv_kernel_freq=3, conv_channels=32, separable=1, embedding_size=128, encoder_gru_layers=1,
    erb_decoder_gru_layers=1, df_decoder_gru_layers=1, linear_groups=4, mask_activation="Sigmoid",
    df_activation="Tanh", vad=0, vad_channels=8, vad_kernel_freq=3, vad_blocks=1, vad_lookahead=0, norm_tau=0.0,
    synthesis_size=0)

# Keeps digital silence, whose running magnitude decays to nothing, at zero
# rather than 0/0: 100 dB below speech at -25 dB.
NORM_MAG_FLOOR = 1e-8


def erb_filterbank(sample_rate, fft_size, bands, min_width=2):
    """ERB-spaced bands over the bins: [bins, E] averaging each band's bins
    and its inverse [E, bins] spreading a band's gain over its bins."""
    bins = fft_size // 2 + 1
    hz = np.arange(bins) * sample_rate / fft_size
    erb = 21.4 * np.log10(1 + 0.00437 * hz)
    edges = np.round(np.interp(np.linspace(0, erb[-1], bands + 1), erb, np.arange(bins))).astype(int)
    edges[-1] = bins
    for b in range(1, bands + 1):  # at least min_width bins per band, low bands first
        edges[b] = max(edges[b], edges[b - 1] + min_width)
    if edges[-1] > bins:
        raise ValueError("too many bands for this transform")
    fb = np.zeros((bins, bands), np.float32)
    for b in range(bands):
        fb[edges[b]:edges[b + 1], b] = 1.0 / (edges[b + 1] - edges[b])
    return fb, (fb > 0).astype(np.float32).T.copy()


class Cna(nn.Module):
    """Conv2dNormAct as the runtime builds it: "same" frequency padding,
    optional causal time padding, separable as depthwise-by-groups plus a
    pointwise convolution; normalisation is the identity here."""

    def __init__(self, cin, cout, kernel, stride_w=1, causal=True, separable=False, activation="ReLU"):
        super().__init__()
        kh, kw = kernel
        groups = int(np.gcd(cin, cout)) if separable else 1
        # Where the padding is symmetric and no time padding is needed, the
        # convolution pads itself, which saves a copy each way; elsewhere
        # `pad` is what goes around its input first.
        total, top = kw - 1, (kh - 1 if causal else 0)
        pads_itself = top == 0 and total % 2 == 0
        self.conv = nn.Conv2d(cin, cout, (kh, kw), stride=(1, stride_w), groups=groups,
                              padding=(0, total // 2) if pads_itself else 0)
        self.pad = None if pads_itself else (total // 2, total - total // 2, top, 0)
        self.pw = nn.Conv2d(cout, cout, 1) if groups != 1 and (kh, kw) != (1, 1) else None
        self.activation = activation

    def forward(self, x):
        # Channels last: PyTorch's CPU convolutions over these short, wide
        # images (a frame or two high) run several times faster that way.
        x = x.contiguous(memory_format=torch.channels_last)
        if self.pad is not None:
            x = F.pad(x, self.pad)
        y = self.conv(x)
        if self.pw is not None:
            y = self.pw(y)
        return act(self.activation, y)


class PixelShuffleUp(nn.Module):
    """Conv2dNormActPixelShuffle: (depthwise + pointwise, or dense) to 2C
    channels, ReLU, pixel shuffle by 2 along frequency."""

    def __init__(self, c, kernel, separable):
        super().__init__()
        kh, kw = kernel
        if separable and c > 1:
            self.conv = nn.Conv2d(c, c, (kh, kw), groups=c)
            self.pw = nn.Conv2d(c, 2 * c, 1)
        else:
            self.conv = nn.Conv2d(c, 2 * c, (kh, kw))
            self.pw = None
        self.kh, self.kw, self.c = kh, kw, c

    def forward(self, x):
        left = (self.kw - 1) // 2
        x = F.pad(x.contiguous(memory_format=torch.channels_last), (left, self.kw - 1 - left, self.kh - 1, 0))
        y = self.conv(x)
        if self.pw is not None:
            y = self.pw(y)
        y = F.relu(y)
        B, _, T, Fq = y.shape
        # out[b, j, t, f * 2 + i] = y[b, i * c + j, t, f]
        return y.reshape(B, 2, self.c, T, Fq).permute(0, 2, 3, 4, 1).reshape(B, self.c, T, Fq * 2)


class Grouped(nn.Module):
    def __init__(self, n_in, n_out, groups):
        super().__init__()
        self.layers = nn.ModuleList([nn.Linear(n_in // groups, n_out // groups) for _ in range(groups)])

    def forward(self, x):
        parts = x.chunk(len(self.layers), dim=-1)
        return torch.cat([layer(p) for layer, p in zip(self.layers, parts)], dim=-1)


class SqueezedGru(nn.Module):
    def __init__(self, n_in, hidden, layers, groups, output=0):
        super().__init__()
        self.inp = Grouped(n_in, hidden, groups)
        self.gru = nn.GRU(hidden, hidden, layers, batch_first=True)
        self.out = Grouped(hidden, output, groups) if output else None

    def forward(self, x, state=None):
        """x [B, T, in] -> [B, T, out], state."""
        y, h = self.gru(F.relu(self.inp(x)), state)
        if self.out is not None:
            y = F.relu(self.out(y))
        return y, h


class DeepFilterNet(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = dict(cfg)
        c = self.cfg
        C, E, D, K, H, G = (c["conv_channels"], c["erb_bands"], c["df_bins"], c["df_order"], c["embedding_size"],
                            c["linear_groups"])
        sep = bool(c["separable"])
        ik = (c["input_kernel_time"], c["input_kernel_freq"])
        ck = (c["conv_kernel_time"], c["conv_kernel_freq"])
        assert E % 4 == 0 and D % 2 == 0 and c["df_lookahead"] < K and not c["vad"]
        fb, inv = erb_filterbank(c["sample_rate"], c["fft_size"], E)
        self.register_buffer("erb_fb", torch.from_numpy(fb))
        self.register_buffer("erb_inv", torch.from_numpy(inv))
        self.erb_conv0 = Cna(1, C, ik, causal=False, separable=sep)
        self.erb_conv1 = Cna(C, C, ck, stride_w=2, separable=sep)
        self.erb_conv2 = Cna(C, C, ck, stride_w=2, separable=sep)
        self.erb_conv3 = Cna(C, C, ck, separable=sep)
        self.df_conv0 = Cna(2, C, ik, causal=False, separable=sep)
        self.df_conv1 = Cna(C, C, ck, stride_w=2, separable=sep)
        self.df_embedding_linear = Grouped(C * D // 2, C * E // 4, G)
        self.encoder_gru = SqueezedGru(2 * C * E // 4, H, c["encoder_gru_layers"], G)
        self.erb_dec_gru = SqueezedGru(H, H, c["erb_decoder_gru_layers"], G, output=C * E // 4)
        self.erb_dec_skip3 = Cna(C, C, (1, 1), separable=sep)
        self.erb_dec_conv3 = Cna(C, C, ck, separable=sep)
        self.erb_dec_skip2 = Cna(C, C, (1, 1), separable=sep)
        self.erb_dec_conv2 = PixelShuffleUp(C, ck, sep)
        self.erb_dec_skip1 = Cna(C, C, (1, 1), separable=sep)
        self.erb_dec_conv1 = PixelShuffleUp(C, ck, sep)
        self.erb_dec_skip0 = Cna(C, C, (1, 1), separable=sep)
        self.erb_dec_output_conv = Cna(C, 1, ck, separable=sep, activation=c["mask_activation"])
        self.df_dec_gru = SqueezedGru(H, H, c["df_decoder_gru_layers"], G)
        self.df_dec_skip_conv = Cna(C, 2 * K, (1, 1), separable=sep)
        self.df_dec_output_linear = Grouped(H, D * 2 * K, G)
        self.wnorm = float(np.float32(2 * c["hop_size"]) / (np.float32(c["fft_size"]) * np.float32(c["fft_size"])))
        tau = float(c.get("norm_tau", 0.0))
        if not (np.isfinite(tau) and tau >= 0):
            raise ValueError("norm_tau must be 0 (no normalisation) or a time constant in seconds")
        # With a time constant, each band's level is read against its own
        # running mean and each bin of the spectrum divided by its running
        # mean magnitude, so that what the encoder sees no longer rides on
        # the input's absolute level, from the first frame on.
        self.norm_alpha = float(np.exp(-c["hop_size"] / (c["sample_rate"] * tau))) if tau > 0 else 0.0
        # Start near a pass-through: the filter's output-frame tap at 1, the
        # others small; band gains nearly open.
        with torch.no_grad():
            for layer in self.df_dec_output_linear.layers:
                layer.weight.mul_(0.1)
                layer.bias.zero_()
            skip = self.df_dec_skip_conv.conv
            skip.weight.mul_(0.1)
            skip.bias.zero_()
            skip.bias[2 * (K - c["df_lookahead"] - 1)] = 1.0
            if c["mask_activation"] == "Sigmoid":
                self.erb_dec_output_conv.conv.weight.mul_(0.1)
                self.erb_dec_output_conv.conv.bias.fill_(3.0)

    def delay_hops(self):
        return self.cfg["df_lookahead"]

    def features(self, X):
        """X [N, 2, T, bins] (already scaled by wnorm) -> the encoder's
        inputs before normalisation: band levels in dB [N, T, E] and the
        lowest df_bins of the spectrum [N, 2, T, D]."""
        P = X[:, 0] ** 2 + X[:, 1] ** 2  # [N, T, bins]
        return 10.0 * torch.log10(P @ self.erb_fb + 1e-10), X[..., :self.cfg["df_bins"]]

    def normalised(self, db, low, state=None):
        """The running-mean normalisation over the frames of db [N, T, E] and
        low [N, 2, T, D], going on from `state` (None at the first frame).
        Returns the normalised features and the state after the last frame.
        Each mean is an exponential one, m(t) = a m(t-1) + (1 - a) x(t),
        started at zero and divided by the weight it has gathered,
        1 - a^(t+1): over the first frames it is their plain mean, so that
        a clip reads the same at any level from its first frame, with no
        starting level to forget. Here each is one product with the frame
        weights (1 - a) a^(t-k)."""
        a, T = self.norm_alpha, db.shape[1]
        mag = (low[:, 0] ** 2 + low[:, 1] ** 2).sqrt()
        if state is None:
            state = (torch.zeros_like(db[:, 0]), torch.zeros_like(mag[:, 0]), torch.zeros_like(db[:, 0, :1]))
        t = torch.arange(T, dtype=db.dtype, device=db.device)
        lag = t[:, None] - t[None, :]
        w = torch.where(lag >= 0, (1 - a) * a ** lag.clamp_min(0), torch.zeros_like(lag))  # [T, T]
        carry = (a ** (t + 1))[None, :, None]
        sum_db = w @ db + carry * state[0][:, None]
        sum_mag = w @ mag + carry * state[1][:, None]
        weight = 1 - carry + carry * state[2][:, None]  # [N, T, 1]
        feat_db = (db - sum_db / weight) / 40.0
        feat_low = low / (sum_mag / weight + NORM_MAG_FLOOR)[:, None]
        return feat_db, feat_low, (sum_db[:, -1], sum_mag[:, -1], weight[:, -1])

    def encode_window(self, X):
        """X [N, 2, ik_t, bins] (already scaled by wnorm) -> per-frame
        encoder outputs, each [N, ch, 1, width]."""
        db, low = self.features(X)
        return self.encode_features(db[:, None] / 40.0, low)

    def encode_features(self, feat_erb, feat_low):
        """feat_erb [N, 1, ik_t, E], feat_low [N, 2, ik_t, D] -> per-frame
        encoder outputs, each [N, ch, 1, width]."""
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(feat_low)
        c1 = self.df_conv1(c0)
        return e0, e1, e2, e3, c0, c1

    def decode(self, enc, emb, cdf):
        """Per-frame decoders; enc tensors [N, ch, 1, width], emb/cdf [N, H]
        (GRU outputs) -> mask [N, E], taps [N, 2, D, K]."""
        c = self.cfg
        C, E, D, K = c["conv_channels"], c["erb_bands"], c["df_bins"], c["df_order"]
        e0, e1, e2, e3, c0, _ = enc
        N = emb.shape[0]
        x = emb.reshape(N, 1, E // 4, C).permute(0, 3, 1, 2)
        t3 = self.erb_dec_conv3(self.erb_dec_skip3(e3) + x)
        t2 = self.erb_dec_conv2(self.erb_dec_skip2(e2) + t3)
        t1 = self.erb_dec_conv1(self.erb_dec_skip1(e1) + t2)
        m = self.erb_dec_output_conv(self.erb_dec_skip0(e0) + t1).reshape(N, E)
        cp = self.df_dec_skip_conv(c0).permute(0, 2, 3, 1).reshape(N, D, 2 * K)
        o = act(c["df_activation"], self.df_dec_output_linear(cdf)).reshape(N, D, 2 * K) + cp
        W = o.reshape(N, D, K, 2).permute(0, 3, 1, 2)
        return m, W

    def apply(self, S, m, W):
        """S [N, 2, bins, K] scaled history, mask [N, E], taps [N, 2, D, K]
        -> output frames [N, 2, bins] (unscaled)."""
        c = self.cfg
        D, K = c["df_bins"], c["df_order"]
        cur = K - c["df_lookahead"] - 1
        Sr, Si = S[:, 0, :D], S[:, 1, :D]
        Yr = (W[:, 0] * Sr - W[:, 1] * Si).sum(-1)
        Yi = (W[:, 0] * Si + W[:, 1] * Sr).sum(-1)
        U = S[:, :, D:, cur]
        E0 = torch.cat([torch.stack([Yr, Yi], 1), U], dim=2)
        g = m.clamp_min(1e-4) @ self.erb_inv
        return E0 * g[:, None, :] / self.wnorm

    def embed(self, enc):
        e3, c1 = enc[3], enc[5]
        N = e3.shape[0]
        cemb = F.relu(self.df_embedding_linear(c1.permute(0, 2, 3, 1).reshape(N, -1)))
        return torch.cat([e3.permute(0, 2, 3, 1).reshape(N, -1), cemb], dim=-1)

    def forward(self, X):
        """X [B, 2, T, bins] -> [B, 2, T, bins]: output t is what the runtime
        returns after being given frame t."""
        c = self.cfg
        K, ikt = c["df_order"], c["input_kernel_time"]
        B, _, T, bins = X.shape
        S = X * self.wnorm
        # Encoder window of frame t: frames t - dfl + cl - ikt + 1 ... t - dfl + cl.
        end = c["conv_lookahead"] - c["df_lookahead"]

        def windows(x):  # [B, ch, T, w] -> [B * T, ch, ikt, w], frames outside the sequence zero
            w = x.shape[-1]
            xp = F.pad(x, (0, 0, ikt - 1 - end, max(end, 0))) if end <= 0 else F.pad(x, (0, 0, ikt - 1, end))
            xp = xp if end <= 0 else xp[:, :, end:]
            return xp.unfold(2, ikt, 1)[:, :, :T].permute(0, 2, 1, 4, 3).reshape(B * T, x.shape[1], ikt, w)

        if self.norm_alpha:
            db, low = self.features(S)
            feat_db, feat_low, _ = self.normalised(db, low)
            enc = self.encode_features(windows(feat_db[:, None]), windows(feat_low))
        else:
            enc = self.encode_window(windows(S))
        z = self.embed(enc).reshape(B, T, -1)
        emb, _ = self.encoder_gru(z)
        x, _ = self.erb_dec_gru(emb)
        cdf, _ = self.df_dec_gru(emb)
        m, W = self.decode(enc, x.reshape(B * T, -1), cdf.reshape(B * T, -1))
        hist = F.pad(S, (0, 0, K - 1, 0)).unfold(2, K, 1)  # [B, 2, T, bins, K]
        hist = hist.permute(0, 2, 1, 3, 4).reshape(B * T, 2, bins, K)
        out = self.apply(hist, m, W)
        return out.reshape(B, T, 2, bins).permute(0, 2, 1, 3)

    def step(self, history, states):
        """One frame as the runtime takes it: history [1, 2, bins, K], oldest
        first; states from the previous call or None."""
        c = self.cfg
        K, ikt = c["df_order"], c["input_kernel_time"]
        w1 = K - c["df_lookahead"] + c["conv_lookahead"]
        S = history * self.wnorm
        s = states or (None, None, None, None)
        if self.norm_alpha:
            # The normalised features of the last K frames, zero before the
            # first, and the running sums after the newest.
            E, D = c["erb_bands"], c["df_bins"]
            feats, sums = s[3] or ((S.new_zeros(1, 1, K, E), S.new_zeros(1, 2, K, D)), None)
            db, low = self.features(S[..., -1:].permute(0, 1, 3, 2))
            fd, fs, sums = self.normalised(db, low, sums)
            feats = (torch.cat([feats[0][:, :, 1:], fd[:, None]], 2), torch.cat([feats[1][:, :, 1:], fs], 2))
            enc = self.encode_features(feats[0][:, :, w1 - ikt:w1], feats[1][:, :, w1 - ikt:w1])
            norm = (feats, sums)
        else:
            X = S[..., w1 - ikt:w1].permute(0, 1, 3, 2)  # [1, 2, ikt, bins]
            enc = self.encode_window(X)
            norm = None
        z = self.embed(enc)[:, None]
        emb, h0 = self.encoder_gru(z, s[0])
        x, h1 = self.erb_dec_gru(emb, s[1])
        cdf, h2 = self.df_dec_gru(emb, s[2])
        m, W = self.decode(enc, x[:, 0], cdf[:, 0])
        return self.apply(S, m, W), (h0, h1, h2, norm)

    def export_arrays(self):
        p = {}

        def t(x):
            return x.detach().double().cpu().numpy().astype(np.float32)

        def bn(name, n):
            p[name + ".bn_weight"] = np.ones(n, np.float32)
            p[name + ".bn_bias"] = np.zeros(n, np.float32)
            p[name + ".bn_mean"] = np.zeros(n, np.float32)
            p[name + ".bn_var"] = np.full(n, 1.0 - 1e-5, np.float32)

        def cna(name, m):
            w = m.conv.weight
            p[name + ".weight"] = t(w.reshape(w.shape[0], -1))
            p[name + ".bias"] = t(m.conv.bias)
            if m.pw is not None:
                p[name + ".pw_weight"] = t(m.pw.weight.reshape(m.pw.weight.shape[0], -1))
                p[name + ".pw_bias"] = t(m.pw.bias)
            bn(name, w.shape[0])

        def shuffle(name, m):
            w = m.conv.weight
            p[name + ".weight"] = t(w.reshape(w.shape[0], -1))
            p[name + ".bias"] = t(m.conv.bias)
            out = w.shape[0]
            if m.pw is not None:
                p[name + ".pw_weight"] = t(m.pw.weight.reshape(m.pw.weight.shape[0], -1))
                p[name + ".pw_bias"] = t(m.pw.bias)
                out = m.pw.weight.shape[0]
            bn(name, out)

        def grouped(name, m):
            for g, layer in enumerate(m.layers):
                p[f"{name}.g{g}.weight"] = t(layer.weight.T)
                p[f"{name}.g{g}.bias"] = t(layer.bias)

        def squeezed(name, m):
            grouped(name + ".in", m.inp)
            for l in range(m.gru.num_layers):
                p[f"{name}.gru.l{l}.w_ih"] = t(getattr(m.gru, f"weight_ih_l{l}").T)
                p[f"{name}.gru.l{l}.w_hh"] = t(getattr(m.gru, f"weight_hh_l{l}").T)
                p[f"{name}.gru.l{l}.b_ih"] = t(getattr(m.gru, f"bias_ih_l{l}"))
                p[f"{name}.gru.l{l}.b_hh"] = t(getattr(m.gru, f"bias_hh_l{l}"))
            if m.out is not None:
                grouped(name + ".out", m.out)

        p["erb_filterbank"] = t(self.erb_fb)
        p["erb_inverse_filterbank"] = t(self.erb_inv)
        for name in ["erb_conv0", "erb_conv1", "erb_conv2", "erb_conv3", "df_conv0", "df_conv1", "erb_dec_skip3",
                     "erb_dec_conv3", "erb_dec_skip2", "erb_dec_skip1", "erb_dec_skip0", "erb_dec_output_conv",
                     "df_dec_skip_conv"]:
            cna(name, getattr(self, name))
        shuffle("erb_dec_conv2", self.erb_dec_conv2)
        shuffle("erb_dec_conv1", self.erb_dec_conv1)
        grouped("df_embedding_linear", self.df_embedding_linear)
        grouped("df_dec_output_linear", self.df_dec_output_linear)
        squeezed("encoder_gru", self.encoder_gru)
        squeezed("erb_dec_gru", self.erb_dec_gru)
        squeezed("df_dec_gru", self.df_dec_gru)
        return p

    def reference_config(self):
        keys = ["fft_size", "hop_size", "erb_bands", "df_bins", "df_order", "df_lookahead", "conv_lookahead",
                "input_kernel_time", "input_kernel_freq", "conv_kernel_time", "conv_kernel_freq", "conv_channels",
                "separable", "embedding_size", "encoder_gru_layers", "erb_decoder_gru_layers",
                "df_decoder_gru_layers", "linear_groups", "mask_activation", "df_activation", "vad",
                "vad_channels", "vad_kernel_freq", "vad_blocks", "vad_lookahead"]
        return {k: self.cfg[k] for k in keys}


__all__ = ["DeepFilterNet", "DEFAULT_CONFIG", "ACTIVATIONS"]
