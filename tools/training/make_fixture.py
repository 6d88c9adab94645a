#!/usr/bin/python3
"""Writes the small 48 kHz fixture the CI test runs the shipped model on:
2 s of held-back speech (a validation file, never trained on) with fan hum
and keyboard clicks at 0 dB SNR plus a broadband hiss that reaches above
8 kHz, at about -26 dBFS. Arrays "noisy" and "clean" (the speech alone, as
the model should give it back) in the reference case format.

Usage: make_fixture.py OUT_FILE [--data DIR]
"""

import argparse
import os
import sys

import numpy as np
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
import generate_tessel_cases as cases  # noqa: E402
import noise  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    args = ap.parse_args()
    rng = np.random.default_rng(48000)
    speech, _ = noise.load(args.data, "val")
    n16 = 2 * noise.RATE
    s = noise.speech_segment(rng, speech, n16)
    fan, keys = noise.fan_hum(rng, n16), noise.clicks(rng, n16)
    v = fan / noise.rms(fan) + keys / noise.rms(keys)
    s48 = signal.resample_poly(s, 3, 1)
    v48 = signal.resample_poly(v, 3, 1)
    v48 = v48 / noise.rms(v48) + 0.3 * rng.standard_normal(v48.size)
    v48 *= noise.rms(s48) / noise.rms(v48)  # 0 dB
    level = 0.05 / noise.rms(s48 + v48)
    noisy, clean = (s48 + v48) * level, s48 * level
    out_dir = os.path.dirname(os.path.abspath(args.out))
    cases.write_case(out_dir, [], "fixture", "tmp", {"noisy": noisy.astype(np.float32),
                                                     "clean": clean.astype(np.float32)})
    os.replace(os.path.join(out_dir, "fixture.tmp.bin"), args.out)


if __name__ == "__main__":
    main()
