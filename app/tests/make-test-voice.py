#!/usr/bin/env python3
"""Writes the PipeWire call tests' voice into FOLDER: clean.wav (the first
8 s of VOICE at 48 kHz, peak 0.3) and microphone.wav (the same with a 120-Hz
hum mixed in), both 32-bit float.
Usage: make-test-voice.py VOICE FOLDER"""
import sys

import numpy as np
import soundfile
from scipy.signal import resample_poly

voice, rate = soundfile.read(sys.argv[1], dtype="float32")
if voice.ndim > 1:
    voice = voice[:, 0]
voice = resample_poly(voice, 48000, rate).astype(np.float32)
rate = 48000
voice = voice[: 8 * rate]
voice = 0.3 * voice / np.max(np.abs(voice))
hum = 0.05 * np.sin(2 * np.pi * 120 * np.arange(len(voice)) / rate)
soundfile.write(f"{sys.argv[2]}/clean.wav", voice, rate, subtype="FLOAT")
soundfile.write(f"{sys.argv[2]}/microphone.wav", (voice + hum).astype(np.float32), rate, subtype="FLOAT")
