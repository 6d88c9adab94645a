#!/usr/bin/python3
"""Writes whole-network cases for the engine tests: random weights, a run of
complex input frames at 48 kHz (960-point transform), and the frames and voice
probabilities the NumPy reference computes for them, frame after frame with
the recurrent state carried along.

Usage: generate_network_cases.py OUTPUT_DIR [FRAMES]

Same file format as generate_tessel_cases.py (OUTPUT_DIR/<kind>.<name>.bin and
cases.txt). Each case holds the configuration as "cfg.<key>" integers
(activations as their index), the weights under the names tessel_networks
uses, "frames" [N, 2, bins] (plane 0 real, plane 1 imaginary), "expect"
[N, 2, bins] and, with a voice-activity decoder, "expect_vad" [N].
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate_tessel_cases as cases  # noqa: E402
import tessel_layers as ref  # noqa: E402
import tessel_networks as nets  # noqa: E402

rng = np.random.default_rng(20261213)
FFT = 960
HOP = 480
BINS = FFT // 2 + 1


def rand(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def add_cna(p, name, cin, cout, kh, kw, separable=False, norm=True, bias=True):
    g = int(np.gcd(cin, cout)) if separable else 1
    fan = (cin // g) * kh * kw
    p[name + ".weight"] = rand(cout, fan, scale=1.0 / np.sqrt(fan))
    if bias:
        p[name + ".bias"] = rand(cout, scale=0.1)
    if g != 1 and (kh, kw) != (1, 1):
        p[name + ".pw_weight"] = rand(cout, cout, scale=1.0 / np.sqrt(cout))
        p[name + ".pw_bias"] = rand(cout, scale=0.1)
    if norm:
        p[name + ".bn_weight"] = (1.0 + rand(cout, scale=0.1)).astype(np.float32)
        p[name + ".bn_bias"] = rand(cout, scale=0.1)
        p[name + ".bn_mean"] = rand(cout, scale=0.1)
        p[name + ".bn_var"] = (np.abs(rand(cout, scale=0.2)) + 0.8).astype(np.float32)


def add_pixel_shuffle(p, name, c, kh, kw, separable):
    out = 2 * c
    if separable and c > 1:
        p[name + ".weight"] = rand(c, kh * kw, scale=1.0 / np.sqrt(kh * kw))
        p[name + ".bias"] = rand(c, scale=0.1)
        p[name + ".pw_weight"] = rand(out, c, scale=1.0 / np.sqrt(c))
        p[name + ".pw_bias"] = rand(out, scale=0.1)
    else:
        fan = c * kh * kw
        p[name + ".weight"] = rand(out, fan, scale=1.0 / np.sqrt(fan))
        p[name + ".bias"] = rand(out, scale=0.1)
    p[name + ".bn_weight"] = (1.0 + rand(out, scale=0.1)).astype(np.float32)
    p[name + ".bn_bias"] = rand(out, scale=0.1)
    p[name + ".bn_mean"] = rand(out, scale=0.1)
    p[name + ".bn_var"] = (np.abs(rand(out, scale=0.2)) + 0.8).astype(np.float32)


def add_linear(p, name, n_in, n_out, bias=True, gain=1.0):
    p[name + ".weight"] = rand(n_in, n_out, scale=gain / np.sqrt(n_in))
    if bias:
        p[name + ".bias"] = rand(n_out, scale=0.1)


def add_grouped(p, name, n_in, n_out, groups):
    for g in range(groups):
        add_linear(p, f"{name}.g{g}", n_in // groups, n_out // groups)


def add_gru(p, name, n_in, H, layers):
    for l in range(layers):
        fan = n_in if l == 0 else H
        p[f"{name}.l{l}.w_ih"] = rand(fan, 3 * H, scale=1.0 / np.sqrt(fan))
        p[f"{name}.l{l}.w_hh"] = rand(H, 3 * H, scale=1.0 / np.sqrt(H))
        p[f"{name}.l{l}.b_ih"] = rand(3 * H, scale=0.1)
        p[f"{name}.l{l}.b_hh"] = rand(3 * H, scale=0.1)


def add_squeezed_gru(p, name, n_in, H, layers, groups, output):
    add_grouped(p, name + ".in", n_in, H, groups)
    add_gru(p, name + ".gru", H, H, layers)
    if output:
        add_grouped(p, name + ".out", H, output, groups)


def deep_filter_net(c):
    p = {}
    C, E, D, K, H, G = (c["conv_channels"], c["erb_bands"], c["df_bins"], c["df_order"], c["embedding_size"],
                        c["linear_groups"])
    sep = bool(c["separable"])
    ik = (c["input_kernel_time"], c["input_kernel_freq"])
    ck = (c["conv_kernel_time"], c["conv_kernel_freq"])
    # Band edges spread over the bins; each bin feeds one band.
    edges = np.unique(np.round(np.geomspace(1, BINS, E + 1)).astype(int))
    edges = np.linspace(0, BINS, E + 1).astype(int) if len(edges) != E + 1 else np.concatenate([[0], edges[1:]])
    fb = np.zeros((BINS, E), np.float32)
    for b in range(E):
        fb[edges[b]:edges[b + 1], b] = 1.0 / max(1, edges[b + 1] - edges[b])
    p["erb_filterbank"] = fb
    p["erb_inverse_filterbank"] = (fb > 0).astype(np.float32).T.copy()
    add_cna(p, "erb_conv0", 1, C, *ik, separable=sep)
    add_cna(p, "erb_conv1", C, C, *ck, separable=sep)
    add_cna(p, "erb_conv2", C, C, *ck, separable=sep)
    add_cna(p, "erb_conv3", C, C, *ck, separable=sep)
    add_cna(p, "df_conv0", 2, C, *ik, separable=sep)
    add_cna(p, "df_conv1", C, C, *ck, separable=sep)
    add_grouped(p, "df_embedding_linear", C * D // 2, C * E // 4, G)
    add_squeezed_gru(p, "encoder_gru", 2 * C * E // 4, H, c["encoder_gru_layers"], G, 0)
    add_squeezed_gru(p, "erb_dec_gru", H, H, c["erb_decoder_gru_layers"], G, C * E // 4)
    for name in ["erb_dec_skip3", "erb_dec_skip2", "erb_dec_skip1", "erb_dec_skip0"]:
        add_cna(p, name, C, C, 1, 1, separable=sep)
    add_cna(p, "erb_dec_conv3", C, C, *ck, separable=sep)
    add_pixel_shuffle(p, "erb_dec_conv2", C, *ck, sep)
    add_pixel_shuffle(p, "erb_dec_conv1", C, *ck, sep)
    add_cna(p, "erb_dec_output_conv", C, 1, *ck, separable=sep)
    add_squeezed_gru(p, "df_dec_gru", H, H, c["df_decoder_gru_layers"], G, 0)
    add_cna(p, "df_dec_skip_conv", C, 2 * K, 1, 1, separable=sep)
    add_grouped(p, "df_dec_output_linear", H, D * 2 * K, G)
    if c["vad"]:
        Cv = c["vad_channels"]
        add_cna(p, "vad_conv_in", 1, Cv, 1, c["vad_kernel_freq"])
        for i in range(min(c["vad_blocks"], 4)):
            add_cna(p, f"vad_block{i}", Cv, Cv, 1, c["vad_kernel_freq"])
        # Larger gains so that the probability moves from frame to frame.
        add_linear(p, "vad_linear1", H, 1, gain=6.0)
        add_linear(p, "vad_linear2", Cv, 1, gain=6.0)
    return p


def fast_enhancer(c):
    p = {}
    C, Cr, Fr, s, K = c["channels"], c["rnn_channels"], c["rnn_freqs"], c["freq_stride"], c["frames"]
    F_enc = (c["n_fft"] // 2) // s
    add_cna(p, "input_conv", 2, C, 1, c["input_kernel_w"])
    for i in range(c["encoder_blocks"]):
        g = c["lookahead_frames"] if i < c["lookahead_blocks"] else 0
        add_cna(p, f"encoder_block{i}", C, C, g + 1, c["encoder_kernel_w"])
    add_linear(p, "rnn_linear_in", F_enc, Fr)
    add_linear(p, "rnn_linear_out", Fr, F_enc)
    add_cna(p, "rnn_conv_in", C, Cr, 1, 1)
    add_cna(p, "rnn_conv_out", Cr, C, 1, 1)
    for i in range(c["rnn_blocks"]):
        add_gru(p, f"rnn_block{i}.gru", Cr, Cr, 1)
        add_linear(p, f"rnn_block{i}.linear1", Cr, Cr)
        add_linear(p, f"rnn_block{i}.linear2", Fr, c["ffn_hidden"])
        add_linear(p, f"rnn_block{i}.linear3", c["ffn_hidden"], Fr)
        add_linear(p, f"rnn_block{i}.linear4", Cr, Cr)
    for i in range(c["decoder_layers"]):
        add_cna(p, f"decoder{i}.conv1", 2 * C, C, 1, 1)
        add_cna(p, f"decoder{i}.conv2", C, C, 1, c["decoder_kernel_w"])
    add_cna(p, "output_conv", 2 * C, C, 1, 1)
    add_cna(p, "output_block", C, 2 * K * s, 1, c["input_kernel_w"], norm=False)
    return p


DFN_BASE = dict(fft_size=FFT, hop_size=HOP, erb_bands=32, df_bins=96, df_order=5, df_lookahead=2, conv_lookahead=1,
                input_kernel_time=3, input_kernel_freq=3, conv_kernel_time=1, conv_kernel_freq=3, conv_channels=64,
                separable=0, embedding_size=256, encoder_gru_layers=1, erb_decoder_gru_layers=2,
                df_decoder_gru_layers=2, linear_groups=8, mask_activation="Sigmoid", df_activation="Tanh", vad=1,
                vad_channels=16, vad_kernel_freq=3, vad_blocks=2, vad_lookahead=0)

FE_BASE = dict(n_fft=FFT, channels=16, input_kernel_w=8, freq_stride=4, decoder_kernel_w=3, decoder_layers=2,
               encoder_kernel_w=3, lookahead_frames=1, encoder_blocks=3, lookahead_blocks=2, frames=3, rnn_blocks=2,
               rnn_channels=16, rnn_freqs=16, ffn_hidden=32, activation="SiLU")

CASES = [
    # About two million parameters, voice-activity decoder.
    ("deep_filter_net", "dfn_full", dict(DFN_BASE)),
    # Separable convolutions, no voice-activity decoder, linear filter taps,
    # encoder window ending on the newest frame.
    ("deep_filter_net", "dfn_separable_small",
     dict(DFN_BASE, conv_channels=16, embedding_size=64, erb_bands=16, df_bins=32, df_order=3, df_lookahead=1,
          conv_lookahead=1, input_kernel_time=2, conv_kernel_time=2, separable=1, encoder_gru_layers=2,
          erb_decoder_gru_layers=1, df_decoder_gru_layers=1, linear_groups=4, mask_activation="ReLU",
          df_activation="Linear", vad=0)),
    # Fewer decoder layers than encoder blocks: the shallowest output is no skip.
    ("fast_enhancer", "fe_small", dict(FE_BASE)),
    ("fast_enhancer", "fe_large",
     dict(FE_BASE, channels=32, rnn_channels=32, rnn_freqs=32, ffn_hidden=64, encoder_blocks=4, decoder_layers=4,
          lookahead_frames=2, frames=4, rnn_blocks=3, activation="ReLU")),
    # Single tap, no look-ahead.
    ("fast_enhancer", "fe_one_frame",
     dict(FE_BASE, channels=8, rnn_channels=8, rnn_freqs=8, ffn_hidden=8, lookahead_frames=0, frames=1,
          encoder_blocks=1, lookahead_blocks=0, decoder_layers=1, rnn_blocks=1, activation="Tanh")),
]


def input_audio(samples):
    """Noise with a slowly gliding tone, at 48 kHz."""
    t = np.arange(samples)
    return 0.05 * rng.standard_normal(t.size) + 0.3 * np.sin(2 * np.pi * (300 + 0.5 * t / HOP) * t / 48000)


def input_frames(n):
    """Spectra of the test signal, as the transform gives them."""
    signal = input_audio(n * HOP + FFT)
    window = np.sqrt(np.hanning(FFT + 1)[:FFT])
    frames = np.empty((n, 2, BINS), np.float32)
    for i in range(n):
        spectrum = np.fft.rfft(signal[i * HOP:i * HOP + FFT] * window)
        frames[i, 0], frames[i, 1] = spectrum.real, spectrum.imag
    frames[n // 2] = 0.0  # one silent frame in the middle
    return frames


def main():
    out = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 110
    os.makedirs(out, exist_ok=True)
    index = []
    for kind, name, cfg in CASES:
        params = deep_filter_net(cfg) if kind == "deep_filter_net" else fast_enhancer(cfg)
        net = nets.DeepFilterNet(cfg, params) if kind == "deep_filter_net" else nets.FastEnhancer(cfg, params)
        frames_needed = cfg["df_order"] if kind == "deep_filter_net" else cfg["frames"]
        history = nets.History(BINS, frames_needed)
        frames = input_frames(n)
        expect = np.empty((n, 2, BINS))
        vad = np.empty(n)
        for i in range(n):
            expect[i], v = net.forward(history.push(frames[i].astype(np.float64)))
            vad[i] = -1.0 if v is None else v
        arrays = {}
        for k, v in cfg.items():
            arrays["cfg." + k] = ref.ACTIVATIONS.index(v) if isinstance(v, str) else int(v)
        arrays.update(params)
        arrays["frames"] = frames
        arrays["expect"] = expect
        if kind == "deep_filter_net" and cfg["vad"]:
            arrays["expect_vad"] = vad
        # The same network behind the processor's transform: mono audio in,
        # the wet signal out, hop after hop from a fresh state.
        net = nets.DeepFilterNet(cfg, params) if kind == "deep_filter_net" else nets.FastEnhancer(cfg, params)
        audio = input_audio(n * HOP).astype(np.float32)
        wet, probs = nets.wet_path(net, audio.astype(np.float64), FFT, HOP, frames_needed)
        arrays["audio"] = audio
        arrays["expect_audio"] = wet
        if kind == "deep_filter_net" and cfg["vad"]:
            arrays["expect_audio_vad"] = probs
        cases.write_case(out, index, kind, name, arrays)
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(index) + "\n")


if __name__ == "__main__":
    main()
