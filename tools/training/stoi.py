"""Short-time objective intelligibility (STOI, Taal et al. 2011) of a
processed or noisy signal against the clean speech, in NumPy: both at
10 kHz, frames of 256 samples with half overlap, the clean signal's frames
more than 40 dB below its loudest dropped from both, 15 one-third-octave
bands from 150 Hz, 384-ms segments (30 frames), the processed envelope
scaled to the clean one's and clipped 15 dB above it, and the mean
correlation of the envelopes over bands and segments.
"""

import numpy as np
from scipy import signal

RATE = 10000
FRAME = 256
FFT = 512
BANDS = 15
LOWEST = 150.0
SEGMENT = 30
CLIP_DB = -15.0
RANGE_DB = 40.0


def _window():
    return np.hanning(FRAME + 2)[1:-1]


def _frames(x):
    count = 1 + (len(x) - FRAME) // (FRAME // 2)
    idx = np.arange(FRAME)[None, :] + (FRAME // 2) * np.arange(count)[:, None]
    return x[idx] * _window()


def _drop_silent(x, y):
    fx, fy = _frames(x), _frames(y)
    energy = 20 * np.log10(np.linalg.norm(fx, axis=1) / np.sqrt(FRAME) + 1e-20)
    keep = energy > energy.max() - RANGE_DB
    fx, fy = fx[keep], fy[keep]
    n = (len(fx) - 1) * (FRAME // 2) + FRAME if len(fx) else 0
    xs, ys = np.zeros(n), np.zeros(n)
    for i in range(len(fx)):
        xs[i * FRAME // 2:i * FRAME // 2 + FRAME] += fx[i]
        ys[i * FRAME // 2:i * FRAME // 2 + FRAME] += fy[i]
    return xs, ys


def _octave_bands():
    freqs = np.linspace(0, RATE, FFT + 1)[:FFT // 2 + 1]
    k = np.arange(BANDS)
    low = LOWEST * 2.0 ** ((2 * k - 1) / 6)
    high = LOWEST * 2.0 ** ((2 * k + 1) / 6)
    bands = np.zeros((BANDS, len(freqs)))
    for b in range(BANDS):
        lo = np.argmin((freqs - low[b]) ** 2)
        hi = np.argmin((freqs - high[b]) ** 2)
        bands[b, lo:hi] = 1.0
    return bands


def _envelopes(x):
    spectrum = np.fft.rfft(_frames(x), FFT, axis=1)  # [frames, bins]
    return np.sqrt(_octave_bands() @ (np.abs(spectrum) ** 2).T)  # [bands, frames]


def stoi(clean, processed, rate):
    """STOI in 0..1 (higher is more intelligible) of `processed` against
    `clean`, both at `rate` Hz and equally long."""
    clean = np.asarray(clean, np.float64)
    processed = np.asarray(processed, np.float64)
    if rate != RATE:
        g = np.gcd(int(rate), RATE)
        clean = signal.resample_poly(clean, RATE // g, int(rate) // g)
        processed = signal.resample_poly(processed, RATE // g, int(rate) // g)
    clean, processed = _drop_silent(clean, processed)
    X, Y = _envelopes(clean), _envelopes(processed)
    if X.shape[1] < SEGMENT:
        raise ValueError("stoi: too little speech (fewer than 30 frames)")
    idx = np.arange(SEGMENT)[None, :] + np.arange(X.shape[1] - SEGMENT + 1)[:, None]
    xs, ys = X[:, idx], Y[:, idx]  # [bands, segments, SEGMENT]
    scale = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + 1e-20)
    ys = np.minimum(ys * scale, xs * (1 + 10 ** (-CLIP_DB / 20)))
    xs = xs - xs.mean(axis=2, keepdims=True)
    ys = ys - ys.mean(axis=2, keepdims=True)
    xs /= np.linalg.norm(xs, axis=2, keepdims=True) + 1e-20
    ys /= np.linalg.norm(ys, axis=2, keepdims=True) + 1e-20
    return float(np.mean(np.sum(xs * ys, axis=2)))
