"""Noisy speech mixtures for training and validation, at 16 kHz.

Noise kinds: generated (fan and hum, keyboard and mouse clicks, pink, brown
and white noise, rain-like crackle, babble of other speech) and recorded
(openttd, lincity, freedesktop sound files; recorded key strokes; games'
sound effects; engines and machines; desktops' and messengers' alerts).
Every mixture comes from one random generator, so a seed names a mixture
exactly.
"""

import os

import numpy as np
from scipy import signal

RATE = 16000
GENERATED = ["white", "pink", "brown", "fan_hum", "clicks", "rain", "babble"]
RECORDED = ["openttd", "lincity", "freedesktop", "typing", "effects", "machines", "alerts"]
KINDS = GENERATED + RECORDED
SNR_RANGE = (-5.0, 20.0)


class Clips:
    def __init__(self, path):
        z = np.load(path)
        self.audio, self.offsets, self.names = z["audio"], z["offsets"], z["names"]
        self.sources = z["sources"] if "sources" in z.files else None
        self.speakers = z["speakers"] if "speakers" in z.files else None
        self.weights = self.cdf = None  # every clip as likely as any other

    def __len__(self):
        return len(self.offsets) - 1

    def clip(self, i):
        return self.audio[self.offsets[i]:self.offsets[i + 1]]

    def draw(self, rng):
        """A clip's index: any clip alike, or as balance_speakers set."""
        if self.cdf is None:
            return int(rng.integers(len(self)))
        return min(int(np.searchsorted(self.cdf, rng.random(), side="right")), len(self) - 1)

    def balance_speakers(self):
        """From now on draw shares each speaker by the square root of its
        clip count, not by the count: a package that brings hundreds of
        clips per speaker no longer outweighs the many voices with a few
        dozen, and a speaker with a handful is not repeated endlessly.
        Data made before clips were tagged by speaker cannot be balanced:
        make_data.py makes it again."""
        if self.speakers is None or len(self.speakers) != len(self):
            raise ValueError("these clips are not tagged by speaker: run make_data.py again to balance them")
        _, which, counts = np.unique(self.speakers, return_inverse=True, return_counts=True)
        self.weights = self.drawn() / np.sqrt(counts[which])
        self.cdf = np.cumsum(self.weights) / self.weights.sum()

    def keep_speakers(self, names):
        """From now on draw only the clips of these speakers (as they were
        drawn among themselves before). Refuses a name no clip has, and
        clips not tagged by speaker."""
        if self.speakers is None or len(self.speakers) != len(self):
            raise ValueError("these clips are not tagged by speaker: run make_data.py again to choose among them")
        missing = sorted(set(names) - set(self.speakers.tolist()))
        if missing:
            raise ValueError(f"no clips of {', '.join(missing)}")
        self.weights = self.drawn() * np.isin(self.speakers, list(names))
        self.cdf = np.cumsum(self.weights) / self.weights.sum()

    def drawn(self):
        """Each clip's weight in the draw now."""
        return np.ones(len(self)) if self.weights is None else self.weights


def rms(x):
    return float(np.sqrt(np.mean(x ** 2) + 1e-20))


def shaped(rng, n, exponent):
    """Gaussian noise with power falling as f^-exponent."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spectrum.size, dtype=np.float64)
    f[0] = 1.0
    spectrum *= f ** (-exponent / 2)
    spectrum[0] = 0.0
    return np.fft.irfft(spectrum, n)


def fan_hum(rng, n):
    t = np.arange(n) / RATE
    air = signal.lfilter(*signal.butter(2, rng.uniform(250, 2000), fs=RATE), rng.standard_normal(n))
    air /= rms(air)
    out = air * rng.uniform(0.3, 1.0)
    base = rng.choice([50.0, 60.0, rng.uniform(70, 320)])
    wobble = 1 + 0.003 * np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * t)
    for k in range(1, rng.integers(2, 9)):
        out += rng.uniform(0.05, 1.0) / k * np.sin(2 * np.pi * base * k * np.cumsum(wobble) / RATE + rng.uniform(0, 6.3))
    return out


def clicks(rng, n):
    """Keyboard strikes (bright bursts, several a second) or mouse clicks
    (short sharp pairs), over a quiet room."""
    out = 0.01 * shaped(rng, n, 1.0)
    out /= max(rms(out), 1e-9) / 0.01
    mouse = rng.random() < 0.3
    rate = rng.uniform(1, 3) if mouse else rng.uniform(3, 12)
    pos = int(rng.uniform(0, 0.3) * RATE)
    lo, hi = (2000, 7000) if mouse else (rng.uniform(500, 2000), rng.uniform(4000, 7500))
    b, a = signal.butter(2, [lo, hi], btype="band", fs=RATE)
    while pos < n:
        length = int((0.004 if mouse else rng.uniform(0.008, 0.03)) * RATE)
        env = np.exp(-np.arange(length) / (rng.uniform(0.0005, 0.004) * RATE))
        burst = signal.lfilter(b, a, rng.standard_normal(length)) * env
        burst *= rng.uniform(0.3, 1.0) / max(np.max(np.abs(burst)), 1e-9)
        for extra in ([0, int(0.08 * RATE)] if mouse else [0]):
            p = pos + extra
            m = min(length, n - p)
            if m > 0:
                out[p:p + m] += burst[:m]
        pos += int(rng.exponential(1.0 / rate) * RATE) + length
    return out


def rain(rng, n):
    """Many small drops with heavy-tailed sizes over a hiss."""
    out = signal.lfilter(*signal.butter(2, 1000, "high", fs=RATE), rng.standard_normal(n)) * 0.2
    count = int(rng.uniform(300, 3000) * n / RATE)
    where = rng.integers(0, n, count)
    drops = np.zeros(n)
    np.add.at(drops, where, rng.pareto(2.5, count) * rng.choice([-1, 1], count))
    ring = np.exp(-np.arange(int(0.003 * RATE)) / (0.0006 * RATE))
    drops = np.convolve(drops, ring)[:n]
    drops = signal.lfilter(*signal.butter(2, rng.uniform(800, 3000), "high", fs=RATE), drops)
    return out + drops / max(rms(drops), 1e-9)


def decays(rng, n):
    """Bangs, thumps and crashes: 1-4 broadband bursts at random times, each
    falling away over 0.05-1 s, darker or brighter, over a quiet room: few
    of the recorded effects are like them."""
    out = 0.003 * shaped(rng, n, 1.0)
    out /= max(rms(out), 1e-9) / 0.003
    for _ in range(rng.integers(1, 5)):
        at = int(rng.integers(0, max(n - int(0.05 * RATE), 1)))
        length = min(int(rng.uniform(0.3, 2.0) * RATE), n - at)
        t = np.arange(length) / RATE
        burst = rng.standard_normal(length) * np.exp(-t / rng.uniform(0.05, 1.0))
        burst = signal.lfilter(*signal.butter(2, rng.uniform(800, 7500), fs=RATE), burst)
        burst[:int(0.003 * RATE)] *= np.linspace(0, 1, len(burst[:int(0.003 * RATE)]))
        out[at:at + length] += burst / max(np.max(np.abs(burst)), 1e-9) * rng.uniform(0.2, 1.0)
    return out


# Alerts, whines and chimes: one to three steady tones (TONE_HZ), sounding
# throughout or as beeps. Networks trained with such tones only alone let a
# steady two-tone sound pass under a high voice and took the voice, after a
# pause, for one more tone (tone_voice).
TONE_HZ = (400.0, 3000.0)
TONE_COUNT = (1, 3)
TONE_SNR_DB = (10.0, 35.0)


def tones(rng, n):
    """One to three sinusoids at 400-3000 Hz (TONE_HZ), each at its own
    level; half the time steady over the clip, half the time beeps (on
    0.1-1 s, off 0.05-0.5 s, 5-ms edges)."""
    t = np.arange(n) / RATE
    out = np.zeros(n)
    for _ in range(rng.integers(TONE_COUNT[0], TONE_COUNT[1] + 1)):
        out += rng.uniform(0.3, 1.0) * np.sin(2 * np.pi * rng.uniform(*TONE_HZ) * t + rng.uniform(0, 2 * np.pi))
    if rng.random() < 0.5:
        gate = np.zeros(n)
        pos = int(rng.uniform(0, 0.5) * RATE)
        edge = int(0.005 * RATE)
        while pos < n:
            on = int(rng.uniform(0.1, 1.0) * RATE)
            g = np.ones(on)
            g[:edge] = np.linspace(0.0, 1.0, edge)
            g[-edge:] = np.linspace(1.0, 0.0, edge)
            m = min(on, n - pos)
            gate[pos:pos + m] = g[:m]
            pos += on + int(rng.uniform(0.05, 0.5) * RATE)
        out *= gate
    return out


# Resampling ratios (up, down) for voices a little higher or lower and
# faster or slower than the three recorded speakers: about -14 % to +17 %.
VOICE_RATIOS = [(6, 7), (7, 8), (8, 9), (9, 10), (10, 11), (11, 10), (10, 9), (9, 8), (8, 7), (7, 6)]
# Voices three to seven semitones higher still (a child's, a high woman's),
# for a run that asks for them: training has few voices above 300 Hz.
HIGHER_VOICE_RATIOS = [(5, 6), (4, 5), (3, 4), (2, 3)]


def widen_voices():
    """From now on other_voice also makes the higher voices."""
    global VOICE_RATIOS
    if not set(HIGHER_VOICE_RATIOS) <= set(VOICE_RATIOS):
        VOICE_RATIOS = VOICE_RATIOS + HIGHER_VOICE_RATIOS


def other_voice(rng, c):
    """The clip as another voice might say it: resampled (pitch and pace
    together) and tilted in spectrum by a gentle shelf."""
    up, down = VOICE_RATIOS[rng.integers(len(VOICE_RATIOS))]
    c = signal.resample_poly(c, up, down)
    b, a = signal.butter(1, rng.uniform(300, 3000), "high" if rng.random() < 0.5 else "low", fs=RATE)
    return c + rng.uniform(-0.5, 0.5) * signal.lfilter(b, a, c)


def mid_word(rng, c):
    """c from a random 10-ms frame on that is no more than 6 dB below c's
    RMS (c whole if it has none): speech cut mid-word."""
    frames = np.sqrt(np.mean(c[:len(c) // 160 * 160].reshape(-1, 160) ** 2, axis=1))
    loud = np.flatnonzero(frames >= rms(c) / 2)
    return c[int(loud[rng.integers(len(loud))]) * 160:] if len(loud) else c


# A voice often begins on a hum or a nasal: for its first tenth to third of
# a second only its lowest harmonics sound, as steady as an alert's tone.
# Networks trained without such starts took many of them for a beep and
# muted the first words (hum_start).
HUM_SECONDS = (0.1, 0.3)
HUM_CUTOFF_HZ = (350.0, 900.0)
HUM_FADE_SECONDS = 0.05


def hum_start(rng, c):
    """c with its first 0.1-0.3 s (HUM_SECONDS) low-passed at 350-900 Hz
    (HUM_CUTOFF_HZ, fourth order), the full band back over the next 50 ms:
    speech that begins on a hum. A clip begins where its sound does
    (make_data.py trims its silent ends)."""
    c = np.asarray(c, np.float64)
    n = min(len(c), int(rng.uniform(*HUM_SECONDS) * RATE))
    fade = min(len(c) - n, int(HUM_FADE_SECONDS * RATE))
    b, a = signal.butter(4, rng.uniform(*HUM_CUTOFF_HZ), fs=RATE)
    head = c[:n + fade]
    w = np.concatenate([np.zeros(n), np.linspace(0.0, 1.0, fade, endpoint=False)])
    out = c.copy()
    out[:n + fade] = w * head + (1.0 - w) * signal.lfilter(b, a, head)
    return out


# A high voice's vowel can be, for a moment in mid-word, little more than
# its gliding fundamental, as pure as an alert's sweep: networks trained
# with hums only at a clip's start muted such moments (hum_moment).
HUM_MOMENT_SECONDS = (0.15, 0.5)


def hum_moment(rng, c):
    """c with a stretch of 0.15-0.5 s (HUM_MOMENT_SECONDS), anywhere in it,
    low-passed at 350-900 Hz (HUM_CUTOFF_HZ, fourth order), faded to and
    from the full band over 50 ms on either side: speech that for a moment
    keeps only its lowest harmonics."""
    c = np.asarray(c, np.float64)
    fade = int(HUM_FADE_SECONDS * RATE)
    n = min(int(rng.uniform(*HUM_MOMENT_SECONDS) * RATE), len(c) - 2 * fade)
    if n <= 0:
        return c.copy()
    begin = int(rng.integers(0, len(c) - n - 2 * fade + 1))
    end = begin + n + 2 * fade
    b, a = signal.butter(4, rng.uniform(*HUM_CUTOFF_HZ), fs=RATE)
    low = signal.lfilter(b, a, c[:end])[begin:end]  # from the clip's start: no filter transient
    w = np.concatenate([np.linspace(1.0, 0.0, fade, endpoint=False), np.zeros(n),
                        np.linspace(0.0, 1.0, fade, endpoint=False)])
    out = c.copy()
    out[begin:end] = w * c[begin:end] + (1.0 - w) * low
    return out


# When late_voice's speech begins: the noise has sounded alone that long.
LATE_VOICE_SECONDS = (0.5, 1.75)


def speech_segment(rng, speech, n, augment=False, at_start=False, cut=False, hum=False, late=False,
                   moment=False):
    """Speech clips one after another (short pauses between) to fill n;
    with augment, half of them as other voices; with at_start, the first
    clip from the first sample; with cut as well, the first clip from the
    middle of a word (mid_word); with hum, every clip begins on a hum
    (hum_start); with late, the first clip 0.5-1.75 s in
    (LATE_VOICE_SECONDS); with moment, every clip keeps only its lowest
    harmonics for a moment somewhere in it (hum_moment)."""
    out = np.zeros(n)
    if late:
        pos = int(rng.uniform(*LATE_VOICE_SECONDS) * RATE)
    else:
        pos = 0 if at_start else int(rng.uniform(0, 0.2) * RATE)
    first = True
    while pos < n:
        c = speech.clip(speech.draw(rng))
        if augment and rng.random() < 0.5:
            c = other_voice(rng, c)
        c = c / rms(c)
        if cut and at_start and first:
            c = mid_word(rng, c)
        if hum:
            c = hum_start(rng, c)
        if moment:
            c = hum_moment(rng, c)
        first = False
        m = min(len(c), n - pos)
        out[pos:pos + m] = c[:m]
        pos += m + int(rng.uniform(0.05, 0.5) * RATE)
    return out


def babble(rng, n, speech, augment=False):
    out = np.zeros(n)
    for _ in range(rng.integers(3, 8)):
        s = speech_segment(rng, speech, n, augment)
        out += s * rng.uniform(0.5, 1.0)
    return out


# Wider ratios for recorded sounds: the same alert or machine an octave
# lower to a fifth higher.
SOUND_RATIOS = [(2, 1), (5, 3), (3, 2), (4, 3), (5, 4), (4, 5), (3, 4), (2, 3)]


def other_sound(rng, c):
    """The recording pitched and paced up or down, tilted in spectrum."""
    up, down = SOUND_RATIOS[rng.integers(len(SOUND_RATIOS))]
    c = signal.resample_poly(c, up, down)
    b, a = signal.butter(1, rng.uniform(300, 3000), "high" if rng.random() < 0.5 else "low", fs=RATE)
    return c + rng.uniform(-0.5, 0.5) * signal.lfilter(b, a, c)


# Recordings of people (a school, markets, a sports crowd, a university, by
# their names): voices, like babble. Training never draws them as noise
# alone: a model taught to silence a crowd when nobody is in front learns to
# silence voices.
VOICE_RECORDINGS = ("lincity/School", "lincity/Market", "lincity/SportsCroud", "lincity/University",
                    # Games' effects that are people: applause, snoring, a
                    # chat, and exclamations ("damn", "very good", "excuse
                    # me", "I won't give up").
                    "frozen-bubble-data/applause.", "frozen-bubble-data/chatted.", "frozen-bubble-data/hurry.",
                    "frozen-bubble-data/noh.", "frozen-bubble-data/snore.", "frozen-bubble-data/lose.",
                    "lbreakout2-data/dammit.", "lbreakout2-data/damn.", "lbreakout2-data/excellent.",
                    "lbreakout2-data/verygood.", "lbreakout2-data/wontgiveup.", "tuxtype-data/excuseme.",
                    "tuxtype-data/win.", "tuxtype-data/winfinal.", "tuxtype-data/lose.")


def recorded(rng, n, noise, source, augment=False, voices=True):
    """Recordings of one source one after another to fill n; with augment,
    half of them pitched and tilted; without voices, none of
    VOICE_RECORDINGS."""
    idx = [i for i in range(len(noise)) if noise.sources[i] == source
           and (voices or not str(noise.names[i]).startswith(VOICE_RECORDINGS))]
    out = np.zeros(n)
    pos = 0
    while pos < n:
        c = noise.clip(idx[rng.integers(len(idx))])
        if augment and rng.random() < 0.5:
            c = other_sound(rng, c)
        start = rng.integers(len(c)) if pos == 0 and len(c) > n else 0
        c = c[start:]
        m = min(len(c), n - pos)
        out[pos:pos + m] = c[:m] * rng.uniform(0.5, 1.0)
        pos += m + (int(rng.uniform(0, 0.5) * RATE) if rng.random() < 0.5 else 0)
    return out


def make_noise(rng, kind, n, speech, noise, augment=False, voices=True):
    if kind == "white":
        return rng.standard_normal(n)
    if kind == "pink":
        return shaped(rng, n, 1.0)
    if kind == "brown":
        return shaped(rng, n, 2.0)
    if kind == "fan_hum":
        return fan_hum(rng, n)
    if kind == "clicks":
        return clicks(rng, n)
    if kind == "rain":
        return rain(rng, n)
    if kind == "babble":
        return babble(rng, n, speech, augment)
    if kind == "decays":
        return decays(rng, n)
    if kind == "tones":
        return tones(rng, n)
    return recorded(rng, n, noise, kind, augment, voices)


def room(rng):
    """A synthetic room response: direct path, then exponentially decaying
    noise (RT60 0.15 to 0.7 s)."""
    rt60 = rng.uniform(0.15, 0.7)
    length = int(rt60 * RATE)
    t = np.arange(length) / RATE
    h = rng.standard_normal(length) * np.exp(-6.9 * t / rt60) * rng.uniform(0.1, 0.5)
    h[:int(0.002 * RATE)] = 0.0
    h[0] = 1.0
    return h / np.sqrt(np.sum(h ** 2))


def loud_start(rng, n, seconds=(0.2, 0.8)):
    """Gains over n samples that raise the first 0.2-0.8 s (`seconds`) by
    6-15 dB, falling back to 1 over 50 ms: a noise that starts with a
    burst."""
    length, fall = int(rng.uniform(*seconds) * RATE), int(0.05 * RATE)
    boost = 10 ** (rng.uniform(6.0, 15.0) / 20)
    gains = np.ones(n)
    gains[:length] = boost
    gains[length:length + fall] = np.linspace(boost, 1.0, fall)[:max(0, n - length)]
    return gains


def late_start(rng, n):
    """Gains over n samples that keep silent the first 0.3-2 s and rise to
    1 over 20 ms: a noise that begins while the model already runs."""
    begin, rise = int(rng.uniform(0.3, 2.0) * RATE), int(0.02 * RATE)
    gains = np.ones(n)
    gains[:begin] = 0.0
    gains[begin:begin + rise] = np.linspace(0.0, 1.0, rise)[:max(0, n - begin)]
    return gains


def soft_start(rng, n, depth=(8.0, 20.0)):
    """Gains over n samples that keep the first 0.5-1.5 s 8-20 dB (`depth`)
    down and rise to 1 over 50-150 ms: a talker who begins softly, or away
    from the microphone, then comes nearer."""
    length, rise = int(rng.uniform(0.5, 1.5) * RATE), int(rng.uniform(0.05, 0.15) * RATE)
    low = 10 ** (-rng.uniform(*depth) / 20)
    gains = np.ones(n)
    gains[:length] = low
    gains[length:length + rise] = np.linspace(low, 1.0, rise)[:max(0, n - length)]
    return gains


def burst_only(rng, n):
    """Gains over n samples that keep the first 0.05-0.4 s and fall to
    silence over 20 ms: a sound that stops before anyone speaks."""
    length, fall = int(rng.uniform(0.05, 0.4) * RATE), int(0.02 * RATE)
    gains = np.zeros(n)
    gains[:length] = 1.0
    gains[length:length + fall] = np.linspace(1.0, 0.0, fall)[:max(0, n - length)]
    return gains


def bang(rng, n):
    """A broadband bang of peak 1 at 0-0.1 s into n samples, falling 1/e in
    5-30 ms, and the span it takes (start, end): a slammed door, a game's
    explosion, a dropped thing."""
    at = int(rng.uniform(0.0, 0.1) * RATE)
    length = min(int(rng.uniform(0.03, 0.15) * RATE), n - at)
    t = np.arange(length) / RATE
    burst = rng.standard_normal(length) * np.exp(-t / rng.uniform(0.005, 0.03))
    if rng.random() < 0.5:
        burst = signal.lfilter(*signal.butter(2, rng.uniform(3000, 7500), fs=RATE), burst)
    out = np.zeros(n)
    out[at:at + length] = burst / max(np.max(np.abs(burst)), 1e-9)
    return out, (at, at + length)


def level_ride(rng, n):
    """Gains over n samples that move the level 2-4 times by -12..+6 dB,
    each move over 30-300 ms: a talker turning away or leaning in, a noise
    coming nearer."""
    gains = np.ones(n)
    level = 1.0
    for at in np.sort(rng.integers(0, n, rng.integers(2, 5))):
        to = 10 ** (rng.uniform(-12.0, 6.0) / 20)
        ramp = int(rng.uniform(0.03, 0.3) * RATE)
        m = min(ramp, n - at)
        gains[at:at + m] = np.linspace(level, to, ramp)[:m]
        gains[at + m:] = to
        level = to
    return gains


# The mixtures' RMS levels, dB against full scale.
LEVEL_RANGE_DB = (-40.0, -15.0)


def at_level(rng, x, s, levels):
    """(x, s) both scaled so that x's RMS is drawn from `levels` (a dB
    range), then brought under full scale where x's peak would reach it."""
    gain = 10 ** (rng.uniform(*levels) / 20) / rms(x)
    x, s = x * gain, s * gain
    peak = np.max(np.abs(x))
    if peak > 0.99:
        x, s = x * 0.99 / peak, s * 0.99 / peak
    return x, s


def mixture(rng, n, speech, noise, kind=None, snr=None, reverb=None, augment=False, with_speech=True,
            voices=True, onset=False, late=False, at_start=False, ride=False, soft=False, burst=False, deep=False,
            banged=False, cut=False, hum=False, late_voice=False, moment=False):
    """Returns (noisy, clean, kind, snr): clean is the speech as it reaches
    the microphone (with the room when there is one); both at the same
    random level. An infinite snr gives the speech alone (no noise drawn);
    with_speech=False gives the noise alone (clean all zeros). With augment,
    the speakers' voices and the recorded sounds are varied (training only:
    the validation sets are as recorded). Without voices, recorded noise
    holds none of VOICE_RECORDINGS. With onset, the speech starts at the
    first sample and the noise with a burst (loud_start), the SNR counted
    over the whole mixture: the model meets both with its state at rest,
    as when the application starts it. With late, the noise begins only
    after the first 0.3-2 s (late_start). With at_start, the speech starts
    at the first sample whatever the noise does. With ride, the speech's
    and the noise's levels move over the clip (level_ride; the target
    moves with the speech). With soft, the speech starts at the first sample
    but softly (soft_start), and the noise with a short burst (0.05-0.3 s):
    soft speech after a loud sound is still speech, and the model, at rest
    or just closed on the sound, has to open for it at once. With burst as
    well, the noise is that burst alone (burst_only): after a short sound,
    the model must not stay closed on the silence and soft speech that
    follow. With deep, the speech starts far softer (DEEP_SOFT_DB), the
    noise with a short sound (burst_only) BURST_OVER_SOFT_DB above that soft
    speech, then either stops or goes on at snr under the whole speech: the
    sound must not close the model on the quiet words after it. With banged
    (noise alone), the noise begins, out of digital silence, with a bang
    (bang) BANG_OVER_NOISE_DB above it: the bang must go as the noise does,
    though it comes before the model has heard anything. With cut, the
    speech starts at the first sample in the middle of a word (mid_word),
    as when the application starts the model while someone talks. With hum,
    every speech clip begins on a hum (hum_start); with moment, every clip
    keeps only its lowest harmonics for a moment (hum_moment). With late_voice, the
    speech begins only after the noise has sounded alone for 0.5-1.75 s
    (LATE_VOICE_SECONDS): a voice that starts, loud and sudden, after a
    pause is speech however the noise before it made the model close."""
    kind = kind or KINDS[rng.integers(len(KINDS))]
    snr = rng.uniform(*SNR_RANGE) if snr is None else snr
    s = speech_segment(rng, speech, n, augment, at_start=onset or at_start or soft or deep or cut, cut=cut,
                       hum=hum, late=late_voice, moment=moment) if with_speech else np.zeros(n)
    v = make_noise(rng, kind, n, speech, noise, augment, voices) if np.isfinite(snr) or not with_speech else np.zeros(n)
    if banged and not with_speech:
        b, (at, end) = bang(rng, n)
        v[:at] = 0.0
        v = v + b * rms(v) / rms(b[at:end]) * 10 ** (rng.uniform(*BANG_OVER_NOISE_DB) / 20)
    if np.isfinite(snr) and rng.random() < 0.25:
        # Now and then a second, quieter noise of another kind.
        other = KINDS[rng.integers(len(KINDS))]
        w = make_noise(rng, other, n, speech, noise, augment)
        v = v / rms(v) + w / rms(w) * rng.uniform(0.1, 0.5)
    reverb = rng.random() < 0.3 if reverb is None else reverb
    if reverb:
        s = signal.fftconvolve(s, room(rng))[:n] if with_speech else s
        v = signal.fftconvolve(v, room(rng))[:n] if np.isfinite(snr) or not with_speech else v
    if onset and (np.isfinite(snr) or not with_speech):
        v = v * loud_start(rng, n)
    if soft and with_speech:
        s = s * soft_start(rng, n)
        v = v * (burst_only(rng, n) if burst else loud_start(rng, n, (0.05, 0.3))) if np.isfinite(snr) else v
    deep = deep and with_speech and np.isfinite(snr)
    if deep:
        gains = soft_start(rng, n, DEEP_SOFT_DB)
        s = s * gains
        quiet = rms(s[gains == gains[0]])
        b = burst_only(rng, n)
        first = v * b
        first *= max(quiet, rms(s) * 1e-2) / rms(first[b == 1.0]) * 10 ** (rng.uniform(*BURST_OVER_SOFT_DB) / 20)
        rest = v * (1.0 - b) if rng.random() < 0.5 else np.zeros(n)
        if np.any(rest):
            rest *= rms(s) / rms(rest) * 10 ** (-snr / 20)
        v = first + rest
    if late and (np.isfinite(snr) or not with_speech):
        v = v * late_start(rng, n)
    if ride:
        s = s * level_ride(rng, n) if with_speech else s
        v = v * level_ride(rng, n) if np.isfinite(snr) or not with_speech else v
    if with_speech and np.isfinite(snr) and not deep:
        v *= rms(s) / rms(v) * 10 ** (-snr / 20)
    x, s = at_level(rng, s + v, s, LEVEL_RANGE_DB)
    return x.astype(np.float32), s.astype(np.float32), kind, snr


# What training draws besides the usual mixtures (SNR_RANGE): speech with
# little or no noise and noise with no speech, so that the model learns to
# leave clean speech alone and to silence noise when nobody speaks; on
# request (--draws onset=P), a noise that starts with a burst, under speech
# from the first sample at a high SNR or alone, and (late_noise=P) a noise
# that begins only after the clip has started, under speech or alone;
# (soft_start=P) speech that begins softly after a short loud noise, at a
# high SNR; (burst_start=P) the same speech after a short sound and no
# other noise; (decays=P) bangs and crashes (decays), alone or under speech;
# (deep_start=P) speech that begins far softer after a short sound louder
# than it; (bang_start=P) noise alone that begins with a bang; (mid_word=P)
# speech cut mid-word at the first sample, alone or at a high SNR;
# (hum_start=P) speech whose every clip begins on a hum, alone or at a high
# SNR; (tone_voice=P) steady tones or beeps (tones) alone or under speech at
# TONE_SNR_DB; (late_voice=P) speech that begins after the noise has
# sounded alone for 0.5-1.75 s, at a high SNR; (hum_moment=P) speech whose
# every clip keeps only its lowest harmonics for a moment somewhere in it,
# alone or at a high SNR.
TRAINING_DRAWS = (("clean", 0.08), ("noise_alone", 0.06), ("high_snr", 0.11), ("onset", 0.0), ("late_noise", 0.0),
                  ("soft_start", 0.0), ("decays", 0.0), ("burst_start", 0.0), ("deep_start", 0.0),
                  ("bang_start", 0.0), ("mid_word", 0.0), ("hum_start", 0.0),
                  ("tone_voice", 0.0), ("late_voice", 0.0), ("hum_moment", 0.0))
# How far below its loud words deep_start's speech begins, how much louder
# than those soft words the sound before them is, and how much louder than
# the noise bang_start's bang is (over its own span): a game's sound out of
# silence over a voice still away from the microphone closes today's model
# on the words for a second.
DEEP_SOFT_DB = (20.0, 32.0)
BURST_OVER_SOFT_DB = (5.0, 15.0)
BANG_OVER_NOISE_DB = (6.0, 20.0)
# The share of onset and late-noise draws with no speech: the network must
# tell noise from speech by its sound, not by what it heard first.
ALONE_SHARE = 1 / 3
HIGH_SNR_RANGE = (20.0, 40.0)
# A microphone's own offset: many converters add a constant to every
# sample, up to this loud against the signal. The recordings carry such
# offsets too (one market recording 25 dB below the speech over it).
DC_OFFSET_DB = (-45.0, -15.0)


# The share of speech mixtures whose speech starts at the first sample (the
# application starts the model when a call opens, often mid-word), and of
# mixtures whose levels move (level_ride).
AT_START_SHARE = 0.3
RIDE_SHARE = 0.3
# Noise with nobody speaking is, in a call, above all the user's own typing
# and clicking and the machine's alerts: half the noise-alone draws are of
# these sharp, short kinds.
IMPULSIVE_KINDS = ["clicks", "typing", "effects", "alerts", "openttd"]
IMPULSIVE_ALONE_SHARE = 0.5


def with_dc_offset(rng, x, s):
    """(x with a constant added, s): the constant -45..-15 dB against x's
    RMS, either sign; the target has none, so the network learns to remove
    an offset steadily rather than let its gains move it."""
    offset = np.sqrt(np.mean(np.asarray(x, np.float64) ** 2)) * 10 ** (rng.uniform(*DC_OFFSET_DB) / 20)
    x = x + np.float32(offset if rng.random() < 0.5 else -offset)
    peak = np.max(np.abs(x))
    if peak > 0.99:
        x, s = x * np.float32(0.99 / peak), s * np.float32(0.99 / peak)
    return x, s


def training_mixture(rng, n, speech, noise, kind=None, augment=False, draws=TRAINING_DRAWS,
                     high_snr=HIGH_SNR_RANGE, dc_offsets=0.0, levels=None):
    """See _training_mixture; with levels (a dB range), the mixture is
    brought to a level drawn from it in place of LEVEL_RANGE_DB; with
    dc_offsets, that share of the mixtures gets a microphone's offset
    (with_dc_offset)."""
    x, s, kind, snr = _training_mixture(rng, n, speech, noise, kind, augment, draws, high_snr)
    if levels is not None:
        x, s = (v.astype(np.float32) for v in at_level(rng, x.astype(np.float64), s.astype(np.float64), levels))
    if dc_offsets > 0 and rng.random() < dc_offsets:
        x, s = with_dc_offset(rng, x, s)
    return x, s, kind, snr


def _training_mixture(rng, n, speech, noise, kind, augment, draws, high_snr):
    """A training mixture: mostly at SNR_RANGE, some clean speech, some at a
    high SNR (`high_snr`, a range), some noise alone, never of voices, and
    some onsets (a noise burst at the start, under speech at a high SNR or
    alone), some late noises (beginning after the start, under speech at
    SNR_RANGE or alone), some soft starts (soft speech after a short loud
    noise, at a high SNR; with burst_start, the burst the only noise; with
    deep_start, far softer speech after a short sound louder than it), some
    bangs (decays, under speech at SNR_RANGE or alone), some noise alone
    that starts with a bang (bang_start), some speech cut mid-word at
    the first sample, clean or at a high SNR (mid_word), and some speech
    whose every clip begins on a hum, clean or at a high SNR (hum_start),
    and some steady tones or beeps (tones), alone or under speech at
    TONE_SNR_DB (tone_voice), and some speech that begins after the noise
    has sounded alone for a while, at a high SNR (late_voice), and some
    speech whose every clip keeps only its lowest harmonics for a moment,
    clean or at a high SNR (hum_moment) (`draws`:
    (what, probability) pairs)."""
    draw = rng.random()
    for what, p in draws:
        if draw < p:
            break
        draw -= p
    else:
        what = "noisy"
    at_start, ride = rng.random() < AT_START_SHARE, rng.random() < RIDE_SHARE
    if what == "clean":
        return mixture(rng, n, speech, noise, kind=kind, snr=np.inf, augment=augment, at_start=at_start, ride=ride)
    if what == "mid_word":
        snr = np.inf if rng.random() < 0.5 else rng.uniform(*high_snr)
        return mixture(rng, n, speech, noise, kind=kind, snr=snr, augment=augment, ride=ride, cut=True)
    if what == "hum_start":
        snr = np.inf if rng.random() < 0.5 else rng.uniform(*high_snr)
        return mixture(rng, n, speech, noise, kind=kind, snr=snr, augment=augment, at_start=at_start, ride=ride,
                       hum=True)
    if what == "hum_moment":
        snr = np.inf if rng.random() < 0.5 else rng.uniform(*high_snr)
        return mixture(rng, n, speech, noise, kind=kind, snr=snr, augment=augment, at_start=at_start, ride=ride,
                       moment=True)
    if what == "tone_voice":
        if rng.random() < ALONE_SHARE:
            return mixture(rng, n, speech, noise, kind="tones", snr=np.inf, with_speech=False, ride=ride)
        return mixture(rng, n, speech, noise, kind="tones", snr=rng.uniform(*TONE_SNR_DB), augment=augment,
                       at_start=at_start, ride=ride)
    if what == "late_voice":
        return mixture(rng, n, speech, noise, kind=kind, snr=rng.uniform(*high_snr), augment=augment, ride=ride,
                       late_voice=True)
    if what == "decays":
        kind = "decays"
    alone = what in ("noise_alone", "bang_start") or \
        (what in ("onset", "late_noise", "decays") and rng.random() < ALONE_SHARE)
    if alone and what != "decays":
        if rng.random() < IMPULSIVE_ALONE_SHARE:
            kind = IMPULSIVE_KINDS[rng.integers(len(IMPULSIVE_KINDS))]
        elif kind == "babble" or kind is None:
            kind = NOISE_ALONE_KINDS[rng.integers(len(NOISE_ALONE_KINDS))]
    if alone:
        return mixture(rng, n, speech, noise, kind=kind, snr=np.inf, augment=augment, with_speech=False,
                       voices=False, onset=what == "onset", late=what == "late_noise", ride=ride,
                       banged=what == "bang_start")
    soft = what in ("soft_start", "burst_start")
    deep = what == "deep_start"
    snr = rng.uniform(*high_snr) if what in ("high_snr", "onset") or soft or deep else None
    return mixture(rng, n, speech, noise, kind=kind, snr=snr, augment=augment, onset=what == "onset",
                   late=what == "late_noise", at_start=at_start, ride=ride and not (soft or deep),
                   soft=soft, burst=what == "burst_start", deep=deep)


def load(data_dir, split):
    """Speech of one split (train, val: held-back files of the trained
    voices, unseen: voices never trained on) and the noise recordings that
    go with it (held-back recordings for both validation splits)."""
    return (Clips(os.path.join(data_dir, f"speech_{split}.npz")),
            Clips(os.path.join(data_dir, f"noise_{'train' if split == 'train' else 'val'}.npz")))


# Input SNR bands of the validation sets: the seen-voice set keeps the five
# of the training range; the unseen-voice set adds 20..25 dB, where a model
# that does no harm must leave the speech at least as clean as it came.
SEEN_BANDS = 5
UNSEEN_BANDS = 6


def validation_set(data_dir, seconds=4.0, per_cell=3, seed=20261212, split="val", bands=SEEN_BANDS):
    """The fixed validation mixtures: every noise kind at SNRs spread over
    `bands` 5-dB bands from -5 dB (-5..0, 0..5, ...), from held-back speech
    (split "val": held-back files of the trained voices; "unseen": voices
    never trained on) and held-back recordings; babble from the same
    speech."""
    speech, noise = load(data_dir, split)
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    out = []
    for kind in KINDS:
        for band in range(bands):
            for _ in range(per_cell):
                snr = -5 + 5 * band + rng.uniform(0, 5)
                x, s, _, _ = mixture(rng, n, speech, noise, kind=kind, snr=snr)
                out.append((x, s, kind, snr))
    return out


# Microphone offsets of the clean-speech set: this far below the speech, in
# dB, either sign.
CLEAN_OFFSETS_DB = (30.0, 20.0)


def clean_set(data_dir, count=24, seconds=4.0, seed=20261213, split="unseen"):
    """(input, reference) pairs of speech with no noise at all, at random
    levels: a third in a room, a third from the first sample of a clip, the
    first eight again with a microphone's constant offset
    (CLEAN_OFFSETS_DB, signs alternating), the reference without it, and
    count / 3 more cut mid-word at the first sample (as when the
    application starts the model while someone talks; most clips begin
    with a breath of silence)."""
    speech, noise = load(data_dir, split)
    rng = np.random.default_rng(seed)
    clips = [mixture(rng, int(seconds * RATE), speech, noise, snr=np.inf, reverb=i % 3 == 2,
                     at_start=i % 3 == 1)[0] for i in range(count)]
    pairs = [(c, c) for c in clips]
    for i, c in enumerate(clips[:8]):
        below = CLEAN_OFFSETS_DB[i % 2]
        offset = (1 if i % 4 < 2 else -1) * rms(c) * 10 ** (-below / 20)
        pairs.append(((c + offset).astype(np.float32), c))
    rng = np.random.default_rng([seed, 1])
    for _ in range(count // 3):
        c = mixture(rng, int(seconds * RATE), speech, noise, snr=np.inf, reverb=False, cut=True)[0]
        pairs.append((c, c))
    return pairs


# Noise kinds that are noise when nobody speaks (babble is other people's
# speech: a model that keeps voices keeps it).
NOISE_ALONE_KINDS = [k for k in KINDS if k != "babble"]


def noise_alone_set(data_dir, per_kind=8, seconds=4.0, seed=20261214):
    """(noise, kind) with no speech, from held-back recordings, none of
    them of people (VOICE_RECORDINGS)."""
    speech, noise = load(data_dir, "val")
    rng = np.random.default_rng(seed)
    return [(mixture(rng, int(seconds * RATE), speech, noise, kind=kind, snr=np.inf, with_speech=False,
                     voices=False)[0], kind)
            for kind in NOISE_ALONE_KINDS for _ in range(per_kind)]
