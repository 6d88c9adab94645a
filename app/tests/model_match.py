"""Whether a call on PipeWire is the model's output (call-on-pipewire.sh).

The recording is compared with the model's own output on the microphone's
signal (and, for contrast, with the microphone's signal) second by second:
each window of one second is placed on the looped reference at its own lag,
and each quarter second of it at its own lag up to 25 ms from the window's
(while the engine fills up its cushion a frame per buffer, or corrects its
drift, the call slides against both signals by a frame per buffer, and a
graph cycle the test's own clients lose moves it by a whole cycle: 10.7 ms
at 512 frames, 21.3 at 1,024). A window where the recording jumps by more
than that (pw-record, on a busy machine, loses whole seconds of cycles it
was never woken for) matches neither signal for what follows the jump: it
counts against the call like any other, but it is only one second of the
call, not the whole piece around it.

The call is the model's output when the median window matches the model's
output better than 0.9 and better than it matches the microphone, and the
same holds for the last quarter of the windows: a path that stops using the
model (or changes its output for good) midway through the call fails even
where the windows before outnumber the rest. The jumps the recording makes
between windows that match the model are summed: a recording whose content
jumps by more than it lost (what the graph ran while it recorded and the
file does not hold, and its breaks of digital silence) did not make them
itself; the path moved its output, and the call fails.
"""

import numpy as np

MATCH = 0.9


def _next_pow2(n):
    return 1 << int(np.ceil(np.log2(n)))


class Reference:
    """A looped reference signal (three periods of the microphone's file),
    searched from 3 s before its second period to the end of its third."""

    def __init__(self, looped, period, rate):
        self.period, self.rate = period, rate
        self.span = np.asarray(looped[period - 3 * rate : 3 * period], dtype=np.float64)
        # Each window's lag is found on the signals averaged in fours (12 kHz
        # at 48 kHz: the voice's energy lies below 6 kHz), then to the frame.
        self.factor = max(rate // 12000, 1)
        self.coarse_size = _next_pow2((period + 2 * rate) // self.factor)
        self.coarse = np.fft.rfft(self._coarse(self.span[: period + rate]), self.coarse_size)

    def _coarse(self, signal):
        usable = len(signal) // self.factor * self.factor
        return signal[:usable].reshape(-1, self.factor).mean(axis=1)

    def lag(self, window):
        """The lag (within one period) at which `window` matches best."""
        corr = np.fft.irfft(self.coarse * np.conj(np.fft.rfft(self._coarse(window), self.coarse_size)),
                            self.coarse_size)
        coarse = int(np.argmax(corr[: self.period // self.factor])) * self.factor
        start = max(coarse - 2 * self.factor, 0)
        near = self.span[start : coarse + len(window) + 2 * self.factor]
        return start + int(np.argmax(np.correlate(near, window, "valid")))

    def aligned(self, window, lag, quarter, reach):
        """Each quarter of `window` with the piece of the reference at its
        own best lag within `reach` of the window's."""
        size = _next_pow2(quarter + 2 * reach + quarter)
        for at in range(0, len(window) - quarter + 1, quarter):
            part = window[at : at + quarter]
            start = max(lag + at - reach, 0)
            near = self.span[start : lag + at + quarter + reach]
            if len(near) < quarter:
                continue
            scores = np.fft.irfft(np.fft.rfft(near, size) * np.conj(np.fft.rfft(part, size)), size)
            best = start + int(np.argmax(scores[: len(near) - quarter + 1]))
            yield part, self.span[best : best + quarter]

    def correlation(self, window, lag, quarter, reach):
        """(the window's correlation, each quarter of it at its own best lag
        within `reach` of the window's; the window's energy)."""
        dot = window_energy = ref_energy = 0.0
        for part, ref in self.aligned(window, lag, quarter, reach):
            dot += float(np.dot(part, ref))
            window_energy += float(np.dot(part, part))
            ref_energy += float(np.dot(ref, ref))
        return dot / np.sqrt(window_energy * ref_energy + 1e-30), window_energy


class Window:
    def __init__(self, second, model, microphone, lag, level):
        self.second, self.model, self.microphone, self.lag, self.level = second, model, microphone, lag, level
        self.jump = None  # frames the content moved since the last window that matched

    def matches(self):
        return self.model > MATCH and self.model > self.microphone


def judge(heard, model_output, microphone, period, rate, first_second, lost_frames):
    """(problems, windows, summary) of a call whose recording from its first
    sound is `heard`; `model_output` and `microphone` are the looped
    references; `lost_frames` is what the recording lost by itself (its
    shortfall and its breaks)."""
    heard = np.asarray(heard, dtype=np.float64)
    model = Reference(model_output, period, rate)
    mic = Reference(microphone, period, rate)
    quarter, reach = rate // 4, rate // 40
    windows = []
    for second in range(first_second, len(heard) // rate):
        piece = heard[second * rate : (second + 1) * rate]
        lag = model.lag(piece)
        with_model, level = model.correlation(piece, lag, quarter, reach)
        with_microphone, _ = mic.correlation(piece, mic.lag(piece), quarter, reach)
        windows.append(Window(second, with_model, with_microphone, lag, level))
    problems = []
    if not windows:
        return ["the call is too short to compare with the model's output"], windows, None

    # The content's jumps between windows that match: the next such window
    # lies (its seconds apart) × rate further on, but for what the
    # recording skipped or repeated (taken within half a period).
    last, jumped = None, 0
    for w in windows:
        if not w.matches():
            continue
        if last is not None:
            moved = (w.lag - last.lag - (w.second - last.second) * rate + period // 2) % period - period // 2
            if abs(moved) > reach:
                w.jump = moved
                jumped += abs(moved)
        last = w

    def medians(part):
        return float(np.median([w.model for w in part])), float(np.median([w.microphone for w in part]))

    model_match, microphone_match = medians(windows)
    tail = windows[-max(len(windows) // 4, 1) :]
    tail_model, tail_microphone = medians(tail)
    if not (model_match > MATCH and model_match > microphone_match):
        problems.append(f"the call is not the model's output (correlation {model_match:.3f} with the model's, "
                        f"{microphone_match:.3f} with the microphone, median of {len(windows)} windows of 1 s)")
    elif not (tail_model > MATCH and tail_model > tail_microphone):
        problems.append(f"the call is not the model's output at its end (correlation {tail_model:.3f} with the "
                        f"model's, {tail_microphone:.3f} with the microphone, median of its last {len(tail)} s)")
    if jumped > lost_frames + reach:
        jumps = [(w.second, w.jump) for w in windows if w.jump is not None]
        problems.append(f"the call's content jumps by {1000 * jumped / rate:.1f} ms in all, more than the recording "
                        f"lost ({1000 * lost_frames / rate:.1f} ms): (s, frames) {jumps[:10]}")
    summary = dict(model=model_match, microphone=microphone_match, tail_model=tail_model,
                   tail_microphone=tail_microphone, tail=len(tail), jumped=jumped)
    return problems, windows, summary


def why(window, windows, breaks, rate, quiet_level):
    """Why a window does not match, as far as the recording shows."""
    reasons = []
    if window.level < quiet_level:
        reasons.append("the call is quiet there (20 dB or more below its median second)")
    later = [w for w in windows if w.second > window.second and w.jump is not None and w.matches()]
    if later and later[0].second - window.second <= 1 or window.jump is not None:
        moved = window.jump if window.jump is not None else later[0].jump
        reasons.append(f"the recording jumps {1000 * moved / rate:+.1f} ms")
    inside = [at for at, _ in breaks if window.second * rate <= at < (window.second + 1) * rate]
    if inside:
        reasons.append(f"{len(inside)} break(s) in it")
    return "; ".join(reasons) or "no jump, break or quiet second seen"


def sisdr(heard, reference, period, rate, first_second, seconds=4):
    """The SI-SDR of a recording against a looped reference (the clean
    voice) as a listener hears it: the median over windows of `seconds`,
    each second of a window placed on the reference at its own lag and
    each quarter second at its own within 25 ms of that (as the windows of
    judge are), the target's and the residue's energies summed over the
    window. A recording that lost cycles (pw-record on a busy machine, or
    the path) moves against the reference at each loss; placed once, a
    window would count everything after its first jump as residue (a
    window half moved scores 0 dB, whatever was heard)."""
    heard = np.asarray(heard, dtype=np.float64)
    ref = Reference(reference, period, rate)
    quarter, reach = rate // 4, rate // 40
    pairs = []
    for second in range(first_second, len(heard) // rate):
        piece = heard[second * rate : (second + 1) * rate]
        pairs.append(list(ref.aligned(piece, ref.lag(piece), quarter, reach)))
    values = []
    for at in range(0, len(pairs) - seconds + 1, seconds):
        window = [pair for second in pairs[at : at + seconds] for pair in second]
        dot = sum(float(np.dot(part, clean)) for part, clean in window)
        energy = sum(float(np.dot(clean, clean)) for _, clean in window)
        scale = dot / (energy + 1e-30)
        residue = sum(float(np.sum((part - scale * clean) ** 2)) for part, clean in window)
        values.append(10 * np.log10(scale * scale * energy / (residue + 1e-30) + 1e-30))
    return float(np.median(values)) if values else float("nan"), values
