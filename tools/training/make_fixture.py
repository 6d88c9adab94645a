#!/usr/bin/python3
"""Writes the small 48 kHz fixtures the CI test runs the shipped model on,
in the reference case format:

- OUT_FILE (model/denoise-48k.bin): 2 s of held-back speech (a validation
  file, never trained on) with fan hum and keyboard clicks at 0 dB SNR plus
  a broadband hiss that reaches above 8 kHz, at about -26 dBFS. Arrays
  "noisy" and "clean" (the speech alone, as the model should give it back).
- with --unseen FILE (model/unseen-48k.bin), the do-no-harm cases on a
  voice never trained on: "clean" (2 s of an unseen speaker's speech at
  about -26 dBFS, the 0-8 kHz band the model works on) and noise alone,
  0.75 s of each kind at about -30 dBFS: "noise.fan_hum", "noise.clicks",
  "noise.pink" and "noise.recorded" (a held-back recording of machines).

Usage: make_fixture.py [OUT_FILE] [--data DIR] [--unseen FILE]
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
    ap.add_argument("out", nargs="?")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    ap.add_argument("--unseen", default=None)
    args = ap.parse_args()
    if args.unseen:
        write(args.unseen, unseen_arrays(args.data))
    if not args.out:
        return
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
    write(args.out, {"noisy": noisy, "clean": clean})


# A held-back recording of machines (lincity's others include crowds and
# children: voices, not noise alone).
RECORDED_MACHINE = "lincity/IndustryLight1.wav"


def unseen_arrays(data_dir):
    rng = np.random.default_rng(48001)
    speech, recordings = noise.load(data_dir, "unseen")
    s48 = signal.resample_poly(noise.speech_segment(rng, speech, 2 * noise.RATE), 3, 1)
    arrays = {"clean": s48 * (0.05 / noise.rms(s48))}
    n16 = 3 * noise.RATE // 4
    machine = list(recordings.names).index(RECORDED_MACHINE)
    for kind in ("fan_hum", "clicks", "pink", "recorded"):
        if kind == "recorded":
            v = np.resize(recordings.clip(machine), n16)  # repeated if shorter
        else:
            v = noise.make_noise(rng, kind, n16, speech, recordings)
        v48 = signal.resample_poly(v, 3, 1)
        arrays["noise." + kind] = v48 * (0.0316 / noise.rms(v48))
    return arrays


def write(path, arrays):
    out_dir = os.path.dirname(os.path.abspath(path))
    cases.write_case(out_dir, [], "fixture", "tmp", {k: np.asarray(v, np.float32) for k, v in arrays.items()})
    os.replace(os.path.join(out_dir, "fixture.tmp.bin"), path)


if __name__ == "__main__":
    main()
