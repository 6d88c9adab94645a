"""NumPy reference of the enhancement engine's layers and blocks.

Written from the layer descriptions (not from the C++ engine) and computed in
float64, so the engine's single-precision results can be checked against it.
Tensor layouts are the engine's: Linear weights are in x out, GRU weights are
in x 3H (gates r | z | n), convolution weights are
[out, (in / groups) * kh * kw] with column (c * kh + i) * kw + j.
"""

import numpy as np

ACTIVATIONS = ["ReLU", "Sigmoid", "SiLU", "Tanh", "Linear"]


def activation(name, x):
    if name is None or name == "Linear":
        return x
    if name == "ReLU":
        return np.where(x > 0, x, 0.0)
    if name == "Sigmoid":
        return 1.0 / (1.0 + np.exp(-x))
    if name == "SiLU":
        return x / (1.0 + np.exp(-x))
    if name == "Tanh":
        return np.tanh(x)
    raise ValueError(name)


def linear(x, weight, bias=None):
    """x [..., in] times weight [in, out] plus bias [out]."""
    y = np.asarray(x, np.float64) @ np.asarray(weight, np.float64)
    if bias is not None:
        y = y + bias
    return y


def conv2d(x, weight, bias, groups=1, stride=(1, 1), pad=(0, 0), dilation=(1, 1), kernel=(1, 1)):
    """x [B, C, H, W]; symmetric zero padding pad = (pad_h, pad_w)."""
    x = np.asarray(x, np.float64)
    B, C, H, W = x.shape
    O = weight.shape[0]
    kh, kw = kernel
    sh, sw = stride
    ph, pw = pad
    dh, dw = dilation
    xp = np.zeros((B, C, H + 2 * ph, W + 2 * pw))
    xp[:, :, ph:ph + H, pw:pw + W] = x
    Ho = (H + 2 * ph - dh * (kh - 1) - 1) // sh + 1
    Wo = (W + 2 * pw - dw * (kw - 1) - 1) // sw + 1
    cg, og = C // groups, O // groups
    w = np.asarray(weight, np.float64).reshape(O, cg, kh, kw)
    out = np.zeros((B, O, Ho, Wo))
    for o in range(O):
        g = o // og
        for c in range(cg):
            for i in range(kh):
                for j in range(kw):
                    patch = xp[:, g * cg + c,
                               i * dh: i * dh + sh * (Ho - 1) + 1: sh,
                               j * dw: j * dw + sw * (Wo - 1) + 1: sw]
                    out[:, o] += w[o, c, i, j] * patch
        if bias is not None:
            out[:, o] += bias[o]
    return out


def batch_norm(x, weight, bias, mean, var, eps=1e-5):
    scale = weight / np.sqrt(var + eps)
    shift = bias - mean * scale
    return x * scale[None, :, None, None] + shift[None, :, None, None]


def conv_norm_act(x, cfg, p):
    """The padded conv block: cfg holds kernel_h, kernel_w, in_channels,
    out_channels, lookahead, stride_w, dilation_w, activation, same_pad_w,
    causal_pad_h, separable, norm. p holds weight, bias, pw_weight, pw_bias,
    bn_* arrays."""
    kh, kw = cfg["kernel_h"], cfg["kernel_w"]
    cin, cout = cfg["in_channels"], cfg["out_channels"]
    # Last axis: "same" padding split as evenly as possible, the extra column
    # on the right; second-to-last: causal with optional lookahead rows below.
    left = right = top = bottom = 0
    if cfg["same_pad_w"]:
        total = cfg["dilation_w"] * (kw - 1)
        left = total // 2
        right = total - left
    if cfg["causal_pad_h"]:
        top = kh - 1 - cfg["lookahead"]
        bottom = cfg["lookahead"]
    x = np.pad(np.asarray(x, np.float64), ((0, 0), (0, 0), (top, bottom), (left, right)))
    groups = 1
    if cfg["separable"]:
        g = int(np.gcd(cin, cout))
        if g != 1:
            groups = g
    y = conv2d(x, p["weight"], p.get("bias"), groups=groups, stride=(1, cfg["stride_w"]),
               dilation=(1, cfg["dilation_w"]), kernel=(kh, kw))
    if groups != 1 and (kh, kw) != (1, 1):
        y = conv2d(y, p["pw_weight"], p.get("pw_bias"))
    if cfg["norm"]:
        y = batch_norm(y, p["bn_weight"], p["bn_bias"], p["bn_mean"], p["bn_var"])
    return activation(cfg["activation"], y)


def gru_cell(x, h, w_ih, w_hh, b_ih, b_hh):
    H = h.shape[-1]
    gi = x @ w_ih
    gh = h @ w_hh
    if b_ih is not None and b_hh is not None:
        gi = gi + b_ih
        gh = gh + b_hh
    r = 1.0 / (1.0 + np.exp(-(gi[..., :H] + gh[..., :H])))
    z = 1.0 / (1.0 + np.exp(-(gi[..., H:2 * H] + gh[..., H:2 * H])))
    n = np.tanh(gi[..., 2 * H:] + r * gh[..., 2 * H:])
    return (1.0 - z) * n + z * h


def gru(x, h0, layers):
    """x [S, B, in]; h0 [L, B, H]; layers: list of (w_ih, w_hh, b_ih, b_hh).
    Returns (y [S, B, H], h [L, B, H])."""
    seq = np.asarray(x, np.float64)
    h = np.array(h0, np.float64)
    for l, (w_ih, w_hh, b_ih, b_hh) in enumerate(layers):
        outs = []
        for t in range(seq.shape[0]):
            h[l] = gru_cell(seq[t], h[l], w_ih, w_hh, b_ih, b_hh)
            outs.append(h[l].copy())
        seq = np.stack(outs)
    return seq, h


def grouped_linear(x, weights, biases):
    """Input features split into len(weights) equal groups."""
    groups = len(weights)
    per = weights[0].shape[0]
    parts = [linear(x[..., g * per:(g + 1) * per], weights[g], biases[g]) for g in range(groups)]
    return np.concatenate(parts, axis=-1)


def pixel_shuffle(y, upscale, channels):
    """y [B, r*c, T, F] -> [B, c, T, F*r], out[b, j, t, f*r + i] = y[b, i*c + j, t, f]."""
    B, _, T, F = y.shape
    out = np.zeros((B, channels, T, F * upscale))
    for i in range(upscale):
        for j in range(channels):
            out[:, j, :, i::upscale] = y[:, i * channels + j]
    return out


def complex_filter(x, w):
    """x, w [B, 2, F, K] -> [B, 2, F, 1]: sum over taps of the complex product."""
    xc = x[:, 0] + 1j * x[:, 1]
    wc = w[:, 0] + 1j * w[:, 1]
    s = (xc * wc).sum(axis=-1)
    return np.stack([s.real, s.imag], axis=1)[..., None]
