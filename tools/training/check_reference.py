#!/usr/bin/python3
"""Checks the PyTorch FastEnhancer against the NumPy reference of the
runtime's network (tools/reference/tessel_networks.py) on random weights:
the sequence form used for training and the frame-by-frame form must both
give the reference's frames, and the PyTorch transform must give the
reference transform's spectra and resynthesis.

Usage: check_reference.py   (exit status 1 on a mismatch)
"""

import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, HERE)
import deepfilter  # noqa: E402
import hushnet  # noqa: E402
import tessel_networks as nets  # noqa: E402

torch.manual_seed(7)
rng = np.random.default_rng(7)


def randomise(model):
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(torch.randn_like(p) * (0.3 / max(1, p.shape[-1]) ** 0.5) + 0.02 * torch.randn_like(p))
            # The export writes single precision; compare like with like.
            p.copy_(p.float().double())


def check(name, got, want, tol=1e-4):
    err = np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))
    name += f" (output peak {np.max(np.abs(want)):.3g})"
    ok = err <= tol
    print(f"{'ok  ' if ok else 'FAIL'} {name}: max relative error {err:.2e}")
    return ok


def main():
    ok = True
    configs = [hushnet.DEFAULT_CONFIG,
               dict(hushnet.DEFAULT_CONFIG, lookahead_frames=2, lookahead_blocks=2, frames=4, activation="ReLU",
                    decoder_layers=2, rnn_blocks=1)]
    for ci, cfg in enumerate(configs):
        model = hushnet.FastEnhancer(cfg).double()
        randomise(model)
        bins = cfg["n_fft"] // 2 + 1
        T = 40
        X = rng.standard_normal((1, 2, T, bins))
        X[:, :, T // 2] = 0.0
        ref_net = nets.FastEnhancer(model.reference_config(),
                                    {k: v.astype(np.float64) for k, v in model.export_arrays().items()})
        history = nets.History(bins, cfg["frames"])
        want = np.stack([ref_net.forward(history.push(X[0, :, t]))[0] for t in range(T)], axis=1)  # [2, T, bins]
        with torch.no_grad():
            got = model(torch.from_numpy(X))[0].numpy()
            ok &= check(f"config {ci}: sequence form", got, want)
            hist = torch.zeros(1, 2, bins, cfg["frames"], dtype=torch.float64)
            states, frames = None, []
            for t in range(T):
                hist = torch.cat([hist[..., 1:], torch.from_numpy(X[:, :, t, :, None])], dim=-1)
                out, states = model.step(hist, states)
                frames.append(out[0].numpy())
            ok &= check(f"config {ci}: frame by frame", np.stack(frames, axis=1), want)

    # The DeepFilterNet-style network: separable and dense, with the encoder
    # window ending on the output frame and one frame after it.
    dfn_configs = [deepfilter.DEFAULT_CONFIG,
                   dict(deepfilter.DEFAULT_CONFIG, separable=0, df_order=4, df_lookahead=2, conv_lookahead=1,
                        input_kernel_time=3, conv_kernel_time=2, encoder_gru_layers=2, erb_bands=16, df_bins=32,
                        mask_activation="ReLU", df_activation="Linear")]
    for ci, cfg in enumerate(dfn_configs):
        model = deepfilter.DeepFilterNet(cfg).double()
        randomise(model)
        bins = cfg["fft_size"] // 2 + 1
        T = 30
        X = rng.standard_normal((1, 2, T, bins)) * 20.0
        X[:, :, T // 2] = 0.0
        ref_net = nets.DeepFilterNet(model.reference_config(),
                                     {k: v.astype(np.float64) for k, v in model.export_arrays().items()})
        history = nets.History(bins, cfg["df_order"])
        want = np.stack([ref_net.forward(history.push(X[0, :, t]))[0] for t in range(T)], axis=1)
        with torch.no_grad():
            ok &= check(f"deep filter config {ci}: sequence form", model(torch.from_numpy(X))[0].numpy(), want)
            hist = torch.zeros(1, 2, bins, cfg["df_order"], dtype=torch.float64)
            states, frames = None, []
            for t in range(T):
                hist = torch.cat([hist[..., 1:], torch.from_numpy(X[:, :, t, :, None])], dim=-1)
                out, states = model.step(hist, states)
                frames.append(out[0].numpy())
            ok &= check(f"deep filter config {ci}: frame by frame", np.stack(frames, axis=1), want)

    # The transform and its resynthesis against the reference's.
    n, h = hushnet.DEFAULT_CONFIG["n_fft"], hushnet.DEFAULT_CONFIG["hop"]
    audio = rng.standard_normal(h * 30)
    ref_stft = nets.Stft(n, h)
    want_spectrum = np.stack([ref_stft.analyze(audio[j * h:(j + 1) * h]) for j in range(30)], axis=1)
    stft = hushnet.Stft(n, h).double()
    spectrum = stft.analyze(torch.from_numpy(audio)[None])
    ok &= check("transform", spectrum[0].numpy(), want_spectrum, tol=1e-5)
    mod = want_spectrum * rng.uniform(0.2, 1.0, want_spectrum.shape)
    ref_stft = nets.Stft(n, h)
    want_wave = np.concatenate([ref_stft.synthesize(mod[:, j]) for j in range(30)])
    ok &= check("resynthesis", stft.synthesize(torch.from_numpy(mod)[None])[0].numpy(), want_wave, tol=1e-5)
    print("parameters of the shipped size:", hushnet.count_parameters(hushnet.FastEnhancer(hushnet.DEFAULT_CONFIG)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
