#!/usr/bin/python3
"""Exports a checkpoint as the application's model file and writes the
parity fixture that lets CI check the runtime against PyTorch.

Usage: export.py CHECKPOINT EXPORT_TOOL OUT_DIR [--data DIR] [--half-weights | --byte-weights]

EXPORT_TOOL is the built hcx-training-export (build/release/tools/training/).
Writes into OUT_DIR:
- core.hcx: the model file (through the project's model writer, arena sizes
  measured by the arena sizer);
- parity.bin: a noisy mixture at 16 kHz ("audio"), its transform frames
  ("frames" [N, 2, bins]), the network's output frames computed by PyTorch
  frame by frame ("expect" [N, 2, bins]) and the resynthesised wet signal
  ("expect_audio");
- checkpoint.pt: the checkpoint itself (weights, optimizer state,
  configuration, step), what train.py --resume-from takes.

--half-weights rounds the GRU and grouped linear weights to halves before
core.hcx and parity.bin are made (see round_packed_weights); --byte-weights
rounds them to 255 levels per output unit (see quantize_packed_weights);
checkpoint.pt keeps the trained weights.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
import generate_tessel_cases as cases  # noqa: E402
import deepfilter  # noqa: E402
import hushnet  # noqa: E402
import noise  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def load_model(path):
    ckpt = torch.load(path, map_location="cpu")
    model = hushnet.make_model(ckpt["config"])
    model.load_state_dict(ckpt["model"])
    model.eval()
    return model, ckpt


def packed_weights(model):
    """The weights Hushcore packs for its one-row steps: every GRU layer's
    input and hidden weights and every group's weight of a grouped linear
    layer, and nothing else (no bias)."""
    for m in model.modules():
        if isinstance(m, torch.nn.GRU):
            yield from (getattr(m, f"weight_{kind}_l{layer}") for layer in range(m.num_layers)
                        for kind in ("ih", "hh"))
        elif isinstance(m, deepfilter.Grouped):
            yield from (linear.weight for linear in m.layers)


def round_packed_weights(model):
    """Rounds the packed weights to the nearest halves (IEEE binary16): the
    runtime then holds them as halves, half the bytes to fetch per hop, and
    computes what PyTorch computes with them rounded."""
    with torch.no_grad():
        for w in packed_weights(model):
            w.copy_(w.half().to(w.dtype))


def quantize_packed_weights(model):
    """Rounds each output unit's packed weights (a row of PyTorch's weight)
    to whole multiples, -127 to 127, of that row's own step: its largest
    magnitude over 127, kept to 17 significant bits so that every multiple
    is a float exactly and the largest one is exactly 127 steps. The runtime
    finds the step again from the largest weight and holds the multiples as
    bytes, a quarter of the floats' bytes, computing within rounding what
    PyTorch computes with them rounded."""
    with torch.no_grad():
        for w in packed_weights(model):
            largest = w.abs().amax(dim=1, keepdim=True).to(torch.float64)
            step = largest / 127
            mantissa, exponent = torch.frexp(step)
            step = torch.ldexp(torch.round(mantissa * 2.0**17) / 2.0**17, exponent).to(torch.float32)
            multiples = torch.where(step > 0, torch.round(w / torch.where(step > 0, step, 1.0)), 0.0)
            w.copy_(multiples.clamp(-127, 127) * step + 0.0)  # + 0.0: no negative zero, which no byte holds


def case_arrays(model):
    arrays = {}
    cfg = model.cfg
    for k, v in model.reference_config().items():
        arrays["cfg." + k] = hushnet.ACTIVATIONS.index(v) if isinstance(v, str) else int(v)
    rate, n_fft, hop = hushnet.transform_sizes(cfg)
    arrays["cfg.sample_rate"] = rate
    arrays["cfg.fft_size"] = n_fft
    arrays["cfg.hop_size"] = hop
    arrays["cfg.delay_hops"] = model.delay_hops()
    if cfg.get("synthesis_size"):
        arrays["cfg.synthesis_size"] = int(cfg["synthesis_size"])
    arrays.update(model.export_arrays())
    return arrays


def parity_arrays(model, data_dir, hops=80):
    cfg = model.cfg
    _, n, h = hushnet.transform_sizes(cfg)
    K = cfg["df_order"] if cfg.get("network") == "deep_filter_net" else cfg["frames"]
    bins = n // 2 + 1
    speech, noise_clips = noise.load(data_dir, "val")
    rng = np.random.default_rng(5)
    x, _, _, _ = noise.mixture(rng, hops * h, speech, noise_clips, kind="fan_hum", snr=5.0, reverb=False)
    x = x * (0.1 / max(noise.rms(x), 1e-9))
    stft = hushnet.make_stft(cfg)
    with torch.no_grad():
        audio = torch.from_numpy(x)[None]
        frames = stft.analyze(audio)  # [1, 2, N, bins]
        hist = torch.zeros(1, 2, bins, K)
        states, outs = None, []
        for t in range(frames.shape[2]):
            hist = torch.cat([hist[..., 1:], frames[:, :, t, :, None]], dim=-1)
            out, states = model.step(hist, states)
            outs.append(out[0])
        expect = torch.stack(outs)  # [N, 2, bins]
        wet = stft.synthesize(model(frames))[0]
    arrays = {"cfg.delay_hops": model.delay_hops(), "audio": x, "frames": frames[0].permute(1, 0, 2).numpy(),
              "expect": expect.numpy(), "expect_audio": wet.numpy()}
    if cfg.get("synthesis_size"):
        arrays["cfg.synthesis_size"] = int(cfg["synthesis_size"])
    return arrays


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("tool")
    ap.add_argument("out")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    rounding = ap.add_mutually_exclusive_group()
    rounding.add_argument("--half-weights", action="store_true",
                          help="round the GRU and grouped linear weights to halves, which Hushcore then streams "
                               "in half the bytes")
    rounding.add_argument("--byte-weights", action="store_true",
                          help="round each output unit's GRU and grouped linear weights to 255 levels of its own "
                               "step, which Hushcore then streams in a quarter of the bytes")
    args = ap.parse_args()
    torch.manual_seed(0)
    model, ckpt = load_model(args.checkpoint)
    network = model.cfg.get("network", "fast_enhancer")
    if network not in ("fast_enhancer", "deep_filter_net"):
        raise SystemExit(f"export.py: Hushcore has no runtime for the {network} network; only fast_enhancer and "
                         "deep_filter_net checkpoints can be exported")
    if model.cfg.get("norm_tau", 0.0) > 0:
        raise SystemExit("export.py: Hushcore's deep_filter_net has no normalised features; a checkpoint trained "
                         "with norm_tau > 0 cannot be exported")
    if args.half_weights:
        round_packed_weights(model)
    elif args.byte_weights:
        quantize_packed_weights(model)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cases.write_case(tmp, [], "trained", "model", case_arrays(model))
        kind = "deepfilternet" if model.cfg.get("network") == "deep_filter_net" else "fastenhancer"
        model_id = f"{kind}-16k-step{ckpt['step']}"
        subprocess.run([args.tool, os.path.join(tmp, "trained.model.bin"), os.path.join(args.out, "core.hcx"),
                        model_id], check=True)
    index = []
    cases.write_case(args.out, index, "trained", "parity", parity_arrays(model, args.data))
    os.replace(os.path.join(args.out, "trained.parity.bin"), os.path.join(args.out, "parity.bin"))
    torch.save(ckpt, os.path.join(args.out, "checkpoint.pt"))
    print(f"exported step {ckpt['step']} as {model_id} to {args.out}")


if __name__ == "__main__":
    main()
