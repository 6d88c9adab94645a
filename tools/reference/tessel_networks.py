"""NumPy reference of the two enhancement networks, stepped one spectral frame
at a time with their recurrent state, and of the history the model runner
keeps for them.

Written from the network descriptions (not from the C++ engine) in float64.
Parameters are plain dicts of arrays in the engine's layouts (see
tessel_layers): a convolution block "name" has name.weight, name.bias,
name.pw_weight, name.pw_bias, name.bn_weight, name.bn_bias, name.bn_mean,
name.bn_var; a linear layer name.weight [in, out] and name.bias; a grouped
linear layer name.g<g>.weight/bias; a GRU name.l<l>.w_ih/w_hh/b_ih/b_hh; a
squeezed GRU name.in (grouped), name.gru and name.out (grouped).
"""

import numpy as np

import tessel_layers as ref


def conv2d(x, weight, bias, groups=1, stride=(1, 1), kernel=(1, 1), dilation=(1, 1)):
    """Vectorised form of tessel_layers.conv2d without padding of its own."""
    x = np.asarray(x, np.float64)
    B, C, H, W = x.shape
    O = weight.shape[0]
    kh, kw = kernel
    sh, sw = stride
    dh, dw = dilation
    Ho = (H - dh * (kh - 1) - 1) // sh + 1
    Wo = (W - dw * (kw - 1) - 1) // sw + 1
    cols = np.empty((B, C, kh, kw, Ho, Wo))
    for i in range(kh):
        for j in range(kw):
            cols[:, :, i, j] = x[:, :, i * dh: i * dh + sh * (Ho - 1) + 1: sh, j * dw: j * dw + sw * (Wo - 1) + 1: sw]
    cg, og = C // groups, O // groups
    w = np.asarray(weight, np.float64).reshape(groups, og, cg, kh, kw)
    cols = cols.reshape(B, groups, cg, kh, kw, Ho, Wo)
    out = np.einsum("bgcijhw,gocij->bgohw", cols, w).reshape(B, O, Ho, Wo)
    if bias is not None:
        out = out + np.asarray(bias, np.float64)[None, :, None, None]
    return out


def cna(x, cfg, p, name):
    """The padded convolution block (tessel_layers.conv_norm_act, vectorised)."""
    kh, kw = cfg["kernel_h"], cfg["kernel_w"]
    cin, cout = cfg["in_channels"], cfg["out_channels"]
    left = right = top = bottom = 0
    if cfg.get("same_pad_w", True):
        total = cfg.get("dilation_w", 1) * (kw - 1)
        left, right = total // 2, total - total // 2
    if cfg.get("causal_pad_h", True):
        la = cfg.get("lookahead", 0)
        top, bottom = kh - 1 - la, la
    x = np.pad(np.asarray(x, np.float64), ((0, 0), (0, 0), (top, bottom), (left, right)))
    groups = 1
    if cfg.get("separable", False):
        g = int(np.gcd(cin, cout))
        if g != 1:
            groups = g
    y = conv2d(x, p[name + ".weight"], p.get(name + ".bias"), groups=groups, stride=(1, cfg.get("stride_w", 1)),
               kernel=(kh, kw), dilation=(1, cfg.get("dilation_w", 1)))
    if groups != 1 and (kh, kw) != (1, 1):
        y = conv2d(y, p[name + ".pw_weight"], p.get(name + ".pw_bias"))
    if cfg.get("norm", True):
        y = ref.batch_norm(y, p[name + ".bn_weight"], p[name + ".bn_bias"], p[name + ".bn_mean"], p[name + ".bn_var"])
    return ref.activation(cfg.get("activation", "ReLU"), y)


def pixel_shuffle_block(x, p, name, kernel, cin, c, r, separable, activation, norm):
    kh, kw = kernel
    left = (kw - 1) // 2
    x = np.pad(np.asarray(x, np.float64), ((0, 0), (0, 0), (kh - 1, 0), (left, kw - 1 - left)))
    if separable:
        y = conv2d(x, p[name + ".weight"], p.get(name + ".bias"), groups=cin, kernel=(kh, kw))
        y = conv2d(y, p[name + ".pw_weight"], p.get(name + ".pw_bias"))
    else:
        y = conv2d(x, p[name + ".weight"], p.get(name + ".bias"), kernel=(kh, kw))
    if norm:
        y = ref.batch_norm(y, p[name + ".bn_weight"], p[name + ".bn_bias"], p[name + ".bn_mean"], p[name + ".bn_var"])
    y = ref.activation(activation, y)
    return ref.pixel_shuffle(y, r, c)


def linear(x, p, name):
    return ref.linear(x, p[name + ".weight"], p.get(name + ".bias"))


def grouped(x, p, name, groups):
    return ref.grouped_linear(x, [p[f"{name}.g{g}.weight"] for g in range(groups)],
                              [p.get(f"{name}.g{g}.bias") for g in range(groups)])


def gru_layers(p, name, layers):
    return [(p[f"{name}.l{l}.w_ih"], p[f"{name}.l{l}.w_hh"], p.get(f"{name}.l{l}.b_ih"), p.get(f"{name}.l{l}.b_hh"))
            for l in range(layers)]


class SqueezedGru:
    """Grouped projection (+ReLU), a batch-first GRU over time, and an optional
    grouped output projection (+ReLU)."""

    def __init__(self, p, name, layers, hidden, groups, output):
        self.p, self.name, self.layers, self.groups, self.output = p, name, layers, groups, output
        self.h = np.zeros((layers, 1, hidden))

    def __call__(self, x):
        y = ref.activation("ReLU", grouped(x, self.p, self.name + ".in", self.groups))
        seq, self.h = ref.gru(y.transpose(1, 0, 2), self.h, gru_layers(self.p, self.name + ".gru", self.layers))
        y = seq.transpose(1, 0, 2)
        if self.output:
            y = ref.activation("ReLU", grouped(y, self.p, self.name + ".out", self.groups))
        return y


class History:
    """The runner's spectral history: [2, bins, frames], newest frame last."""

    def __init__(self, bins, frames):
        self.h = np.zeros((2, bins, frames))

    def push(self, frame):
        self.h[:, :, :-1] = self.h[:, :, 1:].copy()
        self.h[:, :, -1] = frame
        return self.h[None]


class DeepFilterNet:
    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        c = cfg
        H, G = c["embedding_size"], c["linear_groups"]
        C, E = c["conv_channels"], c["erb_bands"]
        self.enc_gru = SqueezedGru(p, "encoder_gru", c["encoder_gru_layers"], H, G, False)
        self.erb_gru = SqueezedGru(p, "erb_dec_gru", c["erb_decoder_gru_layers"], H, G, True)
        self.df_gru = SqueezedGru(p, "df_dec_gru", c["df_decoder_gru_layers"], H, G, False)
        self.C, self.E = C, E

    def block(self, kernel, cin, cout, **extra):
        cfg = {"kernel_h": kernel[0], "kernel_w": kernel[1], "in_channels": cin, "out_channels": cout,
               "separable": bool(self.cfg["separable"]), "activation": "ReLU"}
        cfg.update(extra)
        return cfg

    def forward(self, history):
        c, p = self.cfg, self.p
        F = history.shape[2]
        K, D, E, C = c["df_order"], c["df_bins"], self.E, self.C
        ik, ck = (c["input_kernel_time"], c["input_kernel_freq"]), (c["conv_kernel_time"], c["conv_kernel_freq"])
        sep = bool(c["separable"])
        wnorm = float(np.float32(2 * c["hop_size"]) / (np.float32(c["fft_size"]) * np.float32(c["fft_size"])))
        w1 = K - c["df_lookahead"] + c["conv_lookahead"]
        w0 = w1 - ik[0]
        cur = K - c["df_lookahead"] - 1

        S = history * wnorm
        X = S[..., w0:w1]
        P = (X[0, 0] ** 2 + X[0, 1] ** 2).T  # [T, F]
        feat_erb = (10.0 * np.log10(P @ p["erb_filterbank"] + 1e-10) / 40.0)[None, None]
        feat_spec = X.transpose(0, 1, 3, 2)[..., :D]

        e0 = cna(feat_erb, self.block(ik, 1, C, causal_pad_h=False), p, "erb_conv0")
        e1 = cna(e0, self.block(ck, C, C, stride_w=2), p, "erb_conv1")
        e2 = cna(e1, self.block(ck, C, C, stride_w=2), p, "erb_conv2")
        e3 = cna(e2, self.block(ck, C, C), p, "erb_conv3")
        c0 = cna(feat_spec, self.block(ik, 2, C, causal_pad_h=False), p, "df_conv0")
        c1 = cna(c0, self.block(ck, C, C, stride_w=2), p, "df_conv1")

        cemb = c1.transpose(0, 2, 3, 1).reshape(1, 1, -1)
        cemb = ref.activation("ReLU", grouped(cemb, p, "df_embedding_linear", c["linear_groups"]))
        e3f = e3.transpose(0, 2, 3, 1).reshape(1, 1, -1)
        emb = self.enc_gru(np.concatenate([e3f, cemb], axis=-1))

        vad = None
        if c["vad"]:
            v = emb[:, None]  # [1, 1, 1, H]
            vcfg = {"kernel_h": 1, "kernel_w": c["vad_kernel_freq"], "in_channels": 1,
                    "out_channels": c["vad_channels"], "causal_pad_h": False, "activation": "ReLU"}
            v = cna(v, vcfg, p, "vad_conv_in")
            vcfg = dict(vcfg, in_channels=c["vad_channels"])
            for i in range(min(c["vad_blocks"], 4)):
                v = cna(v, vcfg, p, f"vad_block{i}")
            v = linear(v, p, "vad_linear1")[..., 0]  # [1, Cv, 1]
            v = linear(v.transpose(0, 2, 1), p, "vad_linear2")[..., 0]  # [1, 1]
            vad = ref.activation("Sigmoid", v)

        x = self.erb_gru(emb).reshape(1, 1, E // 4, C).transpose(0, 3, 1, 2)
        t3 = cna(cna(e3, self.block((1, 1), C, C), p, "erb_dec_skip3") + x, self.block(ck, C, C), p, "erb_dec_conv3")
        p2 = cna(e2, self.block((1, 1), C, C), p, "erb_dec_skip2") + t3
        t2 = pixel_shuffle_block(p2, p, "erb_dec_conv2", ck, C, C, 2, sep and C > 1, "ReLU", True)
        p1 = cna(e1, self.block((1, 1), C, C), p, "erb_dec_skip1") + t2
        t1 = pixel_shuffle_block(p1, p, "erb_dec_conv1", ck, C, C, 2, sep and C > 1, "ReLU", True)
        p0 = cna(e0, self.block((1, 1), C, C), p, "erb_dec_skip0") + t1
        m = cna(p0, self.block(ck, C, 1, activation=c["mask_activation"]), p, "erb_dec_output_conv")

        cdf = self.df_gru(emb)
        cp = cna(c0, self.block((1, 1), C, 2 * K), p, "df_dec_skip_conv").transpose(0, 2, 3, 1)  # [1, 1, D, 2K]
        o = grouped(cdf, p, "df_dec_output_linear", c["linear_groups"])
        o = ref.activation(c["df_activation"], o).reshape(1, 1, D, 2 * K) + cp
        W = o[:, 0].reshape(1, D, K, 2).transpose(0, 3, 1, 2)  # [1, 2, D, K]

        Y = ref.complex_filter(S[:, :, :D, :], W)  # [1, 2, D, 1]
        U = S[:, :, D:, cur:cur + 1]
        E0 = np.concatenate([Y, U], axis=2)[..., 0]  # [1, 2, F]
        g = np.maximum(m.reshape(1, E), 1e-4) @ p["erb_inverse_filterbank"]  # [1, F]
        out = E0 * g[:, None, :] / wnorm
        return out[0], (None if vad is None else float(vad.reshape(-1)[0]))


class FastEnhancer:
    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        Cr, Fr = cfg["rnn_channels"], cfg["rnn_freqs"]
        self.states = [np.zeros((1, Fr, Cr)) for _ in range(cfg["rnn_blocks"])]

    def conv(self, kh, kw, cin, cout, activation, **extra):
        cfg = {"kernel_h": kh, "kernel_w": kw, "in_channels": cin, "out_channels": cout, "activation": activation}
        cfg.update(extra)
        return cfg

    def forward(self, history):
        c, p = self.cfg, self.p
        K, L, s, C, Cr = c["frames"], c["lookahead_frames"], c["freq_stride"], c["channels"], c["rnn_channels"]
        A_act = c["activation"]
        A = history[:, :, :-1, :]  # [1, 2, F', K]
        Pt = A.transpose(0, 1, 3, 2)
        E = Pt[:, :, K - (L + 1):K, :]
        outs = [cna(E, self.conv(1, c["input_kernel_w"], 2, C, A_act, stride_w=s), p, "input_conv")]
        for i in range(c["encoder_blocks"]):
            g = L if i < c["lookahead_blocks"] else 0
            outs.append(cna(outs[-1], self.conv(g + 1, c["encoder_kernel_w"], C, C, A_act, lookahead=g), p,
                            f"encoder_block{i}"))
        outs = [o[:, :, 0:1, :] for o in outs]

        a = outs[-1]
        R = a
        q = linear(a.transpose(0, 2, 1, 3), p, "rnn_linear_in").transpose(0, 2, 1, 3)  # [1, C, 1, Fr]
        cc = cna(q, self.conv(1, 1, C, Cr, None), p, "rnn_conv_in")
        x = cc.transpose(2, 0, 3, 1)  # [1, 1, Fr, Cr]
        for i in range(c["rnn_blocks"]):
            d0, d1, d2, d3 = x.shape
            r1 = x
            seq, h = ref.gru(x.reshape(d0, d1 * d2, d3), self.states[i],
                             gru_layers(p, f"rnn_block{i}.gru", 1))
            self.states[i] = h
            u = linear(seq.reshape(d0, d1, d2, d3), p, f"rnn_block{i}.linear1") + r1
            r2 = u
            v = u.transpose(0, 1, 3, 2)
            v = ref.activation("ReLU", linear(v, p, f"rnn_block{i}.linear2"))
            v = linear(v, p, f"rnn_block{i}.linear3").transpose(0, 1, 3, 2)
            x = linear(v, p, f"rnn_block{i}.linear4") + r2
        y = x.transpose(1, 3, 0, 2)
        y = cna(y, self.conv(1, 1, Cr, C, None), p, "rnn_conv_out")
        y = linear(y.transpose(0, 2, 1, 3), p, "rnn_linear_out").transpose(0, 2, 1, 3) + R

        skips = list(outs)
        for i in range(c["decoder_layers"]):
            z = np.concatenate([y, skips.pop()], axis=1)
            y = cna(z, self.conv(1, 1, 2 * C, C, A_act), p, f"decoder{i}.conv1")
            y = cna(y, self.conv(1, c["decoder_kernel_w"], C, C, A_act), p, f"decoder{i}.conv2")
        y = cna(np.concatenate([y, skips.pop()], axis=1), self.conv(1, 1, 2 * C, C, A_act), p, "output_conv")
        y = pixel_shuffle_block(y, p, "output_block", (1, c["input_kernel_w"]), C, 2 * K, s, False, None, False)
        W = y.reshape(1, 2, K, -1).transpose(0, 1, 3, 2)  # [1, 2, F', K]
        S = ref.complex_filter(A, W)[..., 0]  # [1, 2, F']
        out = np.concatenate([S, np.zeros((1, 2, 1))], axis=2)
        return out[0], None


def hann_window(n):
    """Periodic Hann window, evaluated in single precision as the runtime does."""
    if n == 1:
        return np.ones(1)
    i = np.arange(n, dtype=np.float32)
    c = np.cos(i * np.float32(6.2831855) / np.float32(n)).astype(np.float32)
    return (np.float32(0.5) - np.float32(0.5) * c).astype(np.float64)


class Stft:
    """The processor's transform at the model's own rate: a frame of the last
    n samples, periodic Hann analysis, weighted overlap-add synthesis whose
    window makes an untouched spectrum reproduce the input n - h samples
    later."""

    def __init__(self, n, h):
        self.n, self.h = n, h
        self.window = hann_window(n)
        norm = np.zeros(h)
        for j in range(n):
            norm[j % h] += self.window[j] ** 2
        self.synthesis = np.array([self.window[j] / norm[j % h] if norm[j % h] > 1e-10 else 0.0 for j in range(n)])
        self.frame = np.zeros(n)
        self.overlap = np.zeros(n - h)

    def analyze(self, hop):
        self.frame = np.concatenate([self.frame[self.h:], hop])
        spectrum = np.fft.rfft(self.frame * self.window)
        return np.stack([spectrum.real, spectrum.imag])

    def synthesize(self, frame):
        spectrum = frame[0] + 1j * frame[1]
        spectrum[0] = spectrum[0].real
        spectrum[-1] = spectrum[-1].real
        t = np.fft.irfft(spectrum, self.n) * self.synthesis
        t[:self.n - self.h] += self.overlap
        self.overlap = t[self.h:].copy()
        return t[:self.h]


def wet_path(net, audio, n, h, frames):
    """The processor's enhanced mono signal for a model at its own rate: per
    hop, analysis, the runner's history and network, synthesis. Returns the
    wet samples (hop after hop) and the voice probability of each hop."""
    stft = Stft(n, h)
    history = History(n // 2 + 1, frames)
    out, probs = [], []
    for j in range(len(audio) // h):
        spectrum = stft.analyze(audio[j * h:(j + 1) * h])
        enhanced, p = net.forward(history.push(spectrum))
        out.append(stft.synthesize(enhanced))
        probs.append(-1.0 if p is None else p)
    return np.concatenate(out), np.array(probs)
