"""16 kHz signals at 48 kHz, as the processor meets them in the application:
nothing above 8 kHz.

scipy's default interpolator leaves images of the signal above 8 kHz about
30-40 dB down. The processor keeps only the model's band (0..8 kHz), so it
removed them, and SI-SDR against the upsampled clean speech counted that as
harm done by the model: clean speech through an untouched spectrum came out
at 34.5 dB instead of above 60.
"""

import numpy as np
from scipy import signal

# Kaiser (beta 9) low-pass, 385 taps at 48 kHz: flat to 7.4 kHz, images
# above 8.2 kHz about 90 dB down.
UP3_FILTER = signal.firwin(385, 7800, window=("kaiser", 9.0), fs=48000)


def up3(x):
    """x at 16 kHz -> the same signal at 48 kHz (float32)."""
    return signal.resample_poly(np.asarray(x, np.float64), 3, 1, window=UP3_FILTER).astype(np.float32)
