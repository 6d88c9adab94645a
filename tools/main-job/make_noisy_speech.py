#!/usr/bin/python3
"""Makes the main job's microphone sample: a recorded voice (voice.flac beside
this script, 16 kHz) mixed with a fan and a keyboard, 48 kHz mono float WAV.
Also writes the clean speech and the noise alone beside it, so a listener can
compare.

voice.flac is the prompt "demo-moreinfo" of Debian's
asterisk-core-sounds-en-g722 (voice of Allison Smith, CC-BY-SA-3.0), decoded
to 16 kHz; the model's training never saw it.

Usage: make_noisy_speech.py OUTPUT_DIR

Deterministic: the same inputs give the same files.
"""
import os
import sys

import numpy as np
import soundfile
from scipy import signal

RATE = 48000
VOICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "voice.flac")


def speech() -> np.ndarray:
    voice, rate = soundfile.read(VOICE, dtype="float64")
    if voice.ndim > 1:
        voice = voice.mean(axis=1)
    g = np.gcd(RATE, rate)
    voice = signal.resample_poly(voice, RATE // g, rate // g)
    voice *= 0.25 / max(np.max(np.abs(voice)), 1e-9)  # peaks at -12 dBFS
    lead = np.zeros(RATE // 2)  # half a second of noise alone first
    return np.concatenate([lead, voice, lead])


def fan(n: int, rng: np.random.Generator) -> np.ndarray:
    # Broadband air noise shaped towards the low end, plus the blade hum.
    white = rng.standard_normal(n)
    b, a = signal.butter(2, 900, fs=RATE)
    air = signal.lfilter(b, a, white)
    air *= 0.01 / np.sqrt(np.mean(air ** 2))
    t = np.arange(n) / RATE
    hum = 0.006 * np.sin(2 * np.pi * 120 * t) + 0.003 * np.sin(2 * np.pi * 240 * t + 0.7)
    return air + hum


def keyboard(n: int, rng: np.random.Generator) -> np.ndarray:
    # Key strikes: short bright bursts with a fast decay, about six a second.
    out = np.zeros(n)
    click_len = int(0.012 * RATE)
    envelope = np.exp(-np.arange(click_len) / (0.0015 * RATE))
    b, a = signal.butter(2, [1500, 9000], btype="band", fs=RATE)
    position = int(0.1 * RATE)
    while position + click_len < n:
        burst = signal.lfilter(b, a, rng.standard_normal(click_len)) * envelope
        out[position:position + click_len] += rng.uniform(0.03, 0.08) * burst / np.max(np.abs(burst))
        position += int(rng.uniform(0.08, 0.3) * RATE)
    return out


def main() -> None:
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261212)
    clean = speech()
    noise = fan(len(clean), rng) + keyboard(len(clean), rng)
    noisy = np.clip(clean + noise, -1.0, 1.0)
    for name, data in (("noisy-speech.wav", noisy), ("clean-speech.wav", clean), ("noise.wav", noise)):
        soundfile.write(os.path.join(out_dir, name), data.astype(np.float32), RATE, subtype="FLOAT")


if __name__ == "__main__":
    main()
