#!/usr/bin/python3
"""SI-SDR of the validation mixtures before and after enhancement, per
noise kind and per SNR band, for a checkpoint.

The validation mixtures (noise.validation_set) use held-back speech files
and held-back recordings only: every noise kind at five SNR bands, three
4-second mixtures per cell. The enhanced signal is what the runtime gives
(the parity test shows the runtime equals this PyTorch computation), moved
back by the model's delay.

Usage: evaluate.py CHECKPOINT [--data DIR] [--threads N]
Prints Markdown tables.
"""

import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hushnet  # noqa: E402
import noise  # noqa: E402
import train  # noqa: E402
from export import load_model  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    hushnet.set_threads(args.threads)
    model, ckpt = load_model(args.checkpoint)
    _, n_fft, hop = hushnet.transform_sizes(model.cfg)
    stft = hushnet.Stft(n_fft, hop)
    val = noise.validation_set(args.data, per_cell=3)
    before, after = train.evaluate(model, stft, val)
    gain = after - before
    kinds = np.array([v[2] for v in val])
    snrs = np.array([v[3] for v in val])
    print(f"Checkpoint step {ckpt['step']}: {len(val)} mixtures of 4 s; SI-SDR {before.mean():.2f} -> "
          f"{after.mean():.2f} dB, mean gain {gain.mean():+.2f} dB\n")
    print("| noise kind | SI-SDR before | after | gain |")
    print("|---|---|---|---|")
    for k in noise.KINDS:
        m = kinds == k
        print(f"| {k} | {before[m].mean():.2f} | {after[m].mean():.2f} | {gain[m].mean():+.2f} |")
    print("\n| input SNR band | SI-SDR before | after | gain |")
    print("|---|---|---|---|")
    for b in range(5):
        lo = -5 + 5 * b
        m = (snrs >= lo) & (snrs < lo + 5)
        print(f"| {lo}…{lo + 5} dB | {before[m].mean():.2f} | {after[m].mean():.2f} | {gain[m].mean():+.2f} |")


if __name__ == "__main__":
    main()
