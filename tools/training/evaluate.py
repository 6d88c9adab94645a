#!/usr/bin/python3
"""A checkpoint on voices it trained on and on voices it never heard, side
by side, and whether it does no harm.

- Seen voices: noise.validation_set split "val" (held-back files of the
  trained speakers, held-back recordings), every noise kind at five SNR
  bands (-5..20 dB), three 4-second mixtures per cell.
- Unseen voices: split "unseen" (speakers never trained on, held-back
  recordings), every noise kind at six bands (-5..25 dB), two per cell.
- Doing no harm on unseen voices: clean speech in (SI-SDR against itself
  and level change), the worst gain at input SNR >= 15 dB, noise alone
  (how much quieter it comes out, per kind).
- STOI of the unseen mixtures before and after.

The network's output is what the runtime gives (the parity test shows the
runtime equals this PyTorch computation), moved back by the model's delay.
With --hushcore, the unseen sets also go through the Hushcore library at
48 kHz in 10 ms blocks as the application runs it (the speech and noise
upsampled from 16 kHz with nothing left above 8 kHz, the output moved back
by the delay the processor reports), with the model file given by --model.

- What the model must show: the mean gain and the least noise kind's gain
  against their targets, and whether it meets every target.

With --before, a second checkpoint (and --before-model, its model file) is
measured the same way and shown beside the first (the model shipped before,
say).

Usage: evaluate.py CHECKPOINT [--data DIR] [--threads N]
                   [--hushcore LIBHUSHCORE.so --model CORE.hcx]
                   [--before CHECKPOINT [--before-model CORE.hcx]] [--only-hushcore]
Prints Markdown tables.
"""

import argparse
import ctypes
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hushnet  # noqa: E402
import noise  # noqa: E402
import stoi  # noqa: E402
import train  # noqa: E402
from export import load_model  # noqa: E402
from upsample import up3  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


class Hushcore:
    """The shipped processor through the library's C interface: one
    processor at `rate`, fixed blocks of `block` frames, mono."""

    def __init__(self, library, model_path, rate=48000, block=480):
        lib = ctypes.CDLL(library)
        lib.hcx_model_create_from_file.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
        lib.hcx_processor_create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.hcx_processor_initialize.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_size_t,
                                                 ctypes.c_bool]
        lib.hcx_processor_context_create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.hcx_processor_context_get_output_delay.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
        lib.hcx_processor_context_reset.argtypes = [ctypes.c_void_p]
        lib.hcx_processor_process_interleaved.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                                          ctypes.c_uint16, ctypes.c_size_t]
        for f in ("hcx_model_destroy", "hcx_processor_destroy", "hcx_processor_context_destroy"):
            getattr(lib, f).argtypes = [ctypes.c_void_p]
        self.lib, self.rate, self.block = lib, rate, block
        self.model, self.processor, self.context = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        self.check(lib.hcx_model_create_from_file(ctypes.byref(self.model), model_path.encode()), "model")
        self.check(lib.hcx_processor_create(ctypes.byref(self.processor), self.model), "processor")
        self.check(lib.hcx_processor_initialize(self.processor, rate, 1, block, False), "initialize")
        self.check(lib.hcx_processor_context_create(ctypes.byref(self.context), self.processor), "context")
        delay = ctypes.c_size_t()
        self.check(lib.hcx_processor_context_get_output_delay(self.context, ctypes.byref(delay)), "delay")
        self.delay = delay.value

    @staticmethod
    def check(code, what):
        if code != 0:
            raise RuntimeError(f"Hushcore: {what} failed with {code}")

    def process(self, x):
        """x at the processor's rate -> the output moved back by the delay
        (the same length: the input is followed by silence to flush it)."""
        self.check(self.lib.hcx_processor_context_reset(self.context), "reset")
        n = len(x)
        total = -(-(n + self.delay) // self.block) * self.block
        buf = np.zeros(total, np.float32)
        buf[:n] = x
        for at in range(0, total, self.block):
            block = buf[at:at + self.block].ctypes.data_as(ctypes.POINTER(ctypes.c_float))
            self.check(self.lib.hcx_processor_process_interleaved(self.processor, block, 1, self.block), "process")
        return buf[self.delay:self.delay + n].copy()

    def close(self):
        self.lib.hcx_processor_context_destroy(self.context)
        self.lib.hcx_processor_destroy(self.processor)
        self.lib.hcx_model_destroy(self.model)


def rows(label, values, masks, figures):
    """Markdown rows: per mask, before, after and gain of each set."""
    out = []
    for name, per_set in zip(values, masks):
        cells = []
        for f, m in zip(figures, per_set):
            if m is None or not m.any():
                cells += ["", "", ""]
            else:
                cells += [f"{f['before'][m].mean():.2f}", f"{f['after'][m].mean():.2f}", f"{f['gain'][m].mean():+.2f}"]
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    return out


def table(figures, titles):
    head = "| {} | " + " | ".join(f"{t} before | after | gain" for t in titles) + " |"
    rule = "|---|" + "---|---|---|" * len(titles)
    lines = [head.format("noise kind"), rule]
    lines += rows("kind", noise.KINDS, [[f["kinds"] == k for f in figures] for k in noise.KINDS], figures)
    lines += ["", head.format("input SNR band"), rule]
    bands = range(noise.UNSEEN_BANDS)
    names = [f"{-5 + 5 * b}…{5 * b} dB" for b in bands]
    masks = [[(f["snrs"] >= -5 + 5 * b) & (f["snrs"] < 5 * b) for f in figures] for b in bands]
    lines += rows("band", names, masks, figures)
    lines += ["", "| all | " + " | ".join(f"{f['before'].mean():.2f} | {f['after'].mean():.2f} | "
                                         f"{f['gain'].mean():+.2f}" for f in figures) + " |"]
    return "\n".join(lines)


# What the model must show on the unseen voices besides doing no harm.
MEAN_GAIN_DB = 10.0
KIND_GAIN_DB = 5.0


def least_kind(f):
    """The noise kind with the smallest mean gain, and that gain."""
    gains = {k: float(f["gain"][f["kinds"] == k].mean()) for k in noise.KINDS if (f["kinds"] == k).any()}
    kind = min(gains, key=gains.get)
    return kind, gains[kind]


def meets_every_target(f):
    return (f["harmless"] and f["gain"].mean() >= MEAN_GAIN_DB and least_kind(f)[1] >= KIND_GAIN_DB
            and all(after >= before for _, before, after in stoi_by_band(f)))


def harm_table(figures, titles):
    lines = ["| unseen voices | " + " | ".join(titles) + " | must |", "|---|" + "---|" * (len(titles) + 1)]

    def row(name, fmt, must):
        lines.append(f"| {name} | " + " | ".join(fmt(f) for f in figures) + f" | {must} |")

    row("mean SI-SDR gain", lambda f: f"{f['gain'].mean():+.2f} dB", f"≥ +{MEAN_GAIN_DB:.0f} dB")
    row("least noise kind gain", lambda f: "{} {:+.2f} dB".format(*least_kind(f)), f"≥ +{KIND_GAIN_DB:.0f} dB")
    row("clean speech in: SI-SDR worst (mean)", lambda f: f"{f['clean_sdr'].min():.1f} ({f['clean_sdr'].mean():.1f}) dB",
        f"≥ {train.CLEAN_SI_SDR_DB:.0f} dB")
    row("clean speech in: level change", lambda f: f"{f['clean_level'].min():+.2f} … {f['clean_level'].max():+.2f} dB",
        f"within ±{train.CLEAN_LEVEL_DB:.0f} dB")
    row(f"worst gain at input SNR ≥ {train.HIGH_SNR_DB:.0f} dB", lambda f: f"{f['worst_high_snr_gain']:+.2f} dB",
        "≥ 0 dB")
    row("noise alone: quieter by (mean)", lambda f: f"{f['quieter'].mean():.1f} dB",
        f"≥ {train.NOISE_ALONE_MEAN_DB:.0f} dB")
    for k in noise.NOISE_ALONE_KINDS:
        row(f"noise alone: {k}", lambda f: f"{f['per_kind_quieter'][k]:.1f} dB", f"≥ {train.NOISE_ALONE_KIND_DB:.0f} dB")
    row("STOI before → after", lambda f: f"{f['stoi_before']:.3f} → {f['stoi_after']:.3f}", "not lower")
    for b, (band, _, _) in enumerate(stoi_by_band(figures[0])):
        row(f"STOI at {band}", lambda f: "{:.3f} → {:.3f}".format(*stoi_by_band(f)[b][1:]), "not lower")
    row("does no harm", lambda f: "yes" if f["harmless"] else "**no**", "")
    row("meets every target", lambda f: "yes" if meets_every_target(f) else "**no**", "")
    return "\n".join(lines)


def worst_high_snr(f, count=4):
    """The mixtures at input SNR >= the high-SNR limit that gained least:
    "kind at SNR: gain" items."""
    at = np.flatnonzero(f["snrs"] >= train.HIGH_SNR_DB)
    at = at[np.argsort(f["gain"][at])][:count]
    return ", ".join(f"{f['kinds'][i]} at {f['snrs'][i]:.1f} dB: {f['gain'][i]:+.2f}" for i in at)


def with_stoi(f, grid, outputs, rate):
    f["stoi_each_before"] = np.array([stoi.stoi(g[1], g[0], rate) for g in grid])
    f["stoi_each_after"] = np.array([stoi.stoi(g[1], y, rate) for g, y in zip(grid, outputs)])
    f["stoi_before"] = float(f["stoi_each_before"].mean())
    f["stoi_after"] = float(f["stoi_each_after"].mean())
    return f


def stoi_by_band(f):
    """(band name, STOI before, after) per input SNR band."""
    out = []
    for b in range(noise.UNSEEN_BANDS):
        m = (f["snrs"] >= -5 + 5 * b) & (f["snrs"] < 5 * b)
        if m.any():
            out.append((f"{-5 + 5 * b}…{5 * b} dB", f["stoi_each_before"][m].mean(), f["stoi_each_after"][m].mean()))
    return out


class Cached:
    """outputs(signals) that runs each list of signals once: the judge and
    STOI ask for the same outputs (the same arrays, which the sets keep
    alive, so their ids name them)."""

    def __init__(self, outputs):
        self.outputs, self.seen = outputs, {}

    def __call__(self, signals):
        key = tuple(id(x) for x in signals)
        if key not in self.seen:
            self.seen[key] = self.outputs(signals)
        return self.seen[key]


def measure(checkpoint, model_file, library, sets, torch_figures=True):
    """The figures of one checkpoint: its network in PyTorch on the seen and
    unseen sets (unless not torch_figures), and with `library` its model
    file through Hushcore at 48 kHz on the unseen sets. Returns (step,
    seen, unseen, hushcore; each None when not measured, Hushcore's
    delay)."""
    seen, grid, clean, alone = sets
    model, ckpt = load_model(checkpoint)
    stft = hushnet.make_stft(model.cfg)
    f_seen = f_unseen = f_core = delay = None
    if torch_figures:
        torch_outputs = Cached(lambda signals: train.enhance_all(model, stft, signals))
        # The seen-voice set has no do-no-harm cases of its own: only its grid is judged.
        f_seen = train.judge(torch_outputs, seen, clean[:1], alone[:1])
        f_unseen = train.judge(torch_outputs, grid, clean, alone)
        with_stoi(f_unseen, grid, torch_outputs([g[0] for g in grid]), noise.RATE)
    if library:
        core = Hushcore(library, model_file)
        try:
            core_outputs = Cached(lambda signals: [core.process(x) for x in signals])
            grid48 = [(up3(g[0]), up3(g[1]), g[2], g[3]) for g in grid]
            f_core = train.judge(core_outputs, grid48, [(up3(c[0]), up3(c[1])) for c in clean],
                                 [(up3(a[0]), a[1]) for a in alone])
            with_stoi(f_core, grid48, core_outputs([g[0] for g in grid48]), 48000)
            delay = core.delay
        finally:
            core.close()
    return ckpt["step"], f_seen, f_unseen, f_core, delay


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--hushcore", default=None, help="the built libHushcore.so: also run the model file through it")
    ap.add_argument("--model", default=os.path.join(HERE, "model", "core.hcx"))
    ap.add_argument("--before", default=None, metavar="CHECKPOINT",
                    help="a model to compare with (the one shipped before, say), shown before this one")
    ap.add_argument("--before-model", default=None, metavar="CORE.hcx", help="the model file of --before")
    ap.add_argument("--only-hushcore", action="store_true",
                    help="with --hushcore, measure only through Hushcore (no PyTorch figures: far quicker)")
    args = ap.parse_args()
    if args.before and args.hushcore and not args.before_model:
        raise SystemExit("evaluate.py: --before with --hushcore needs --before-model")
    if args.only_hushcore and not args.hushcore:
        raise SystemExit("evaluate.py: --only-hushcore needs --hushcore")
    hushnet.set_threads(args.threads)
    sets = (noise.validation_set(args.data, per_cell=3), *train.unseen_sets(args.data, per_cell=train.FULL_PER_CELL))
    torch_figures = not args.only_hushcore
    runs = [measure(args.checkpoint, args.model, args.hushcore, sets, torch_figures)]
    if args.before:
        runs.insert(0, measure(args.before, args.before_model, args.hushcore, sets, torch_figures))
    seen, grid, clean, alone = sets
    print(f"Seen voices {len(seen)} mixtures of 4 s, unseen voices {len(grid)} (+{len(clean)} clean, "
          f"+{len(alone)} noise alone).")
    for step, f_seen, f_unseen, f_core, _ in runs:
        parts = ([f"seen {f_seen['gain'].mean():+.2f} dB", f"unseen {f_unseen['gain'].mean():+.2f} dB"]
                 if f_seen else []) + ([f"Hushcore 48 kHz {f_core['gain'].mean():+.2f} dB"] if f_core else [])
        print(f"- step {step}: mean SI-SDR gain " + ", ".join(parts))
    print()
    # Columns: seen voices, unseen voices, unseen through Hushcore; each model side by side.
    named = len(runs) > 1
    figures, titles = [], []
    for i, what in enumerate(["seen", "unseen", "unseen, Hushcore 48 kHz"]):
        for step, *f, _ in runs:
            if f[i] is not None:
                figures.append(f[i])
                titles.append(f"{what} (step {step})" if named else what)
    print(table(figures, titles))
    print()
    harm, harm_titles = [], []
    for step, _, f_unseen, f_core, delay in runs:
        label = f"step {step}, " if named else ""
        if f_unseen is not None:
            harm.append(f_unseen)
            harm_titles.append(f"{label}PyTorch, 16 kHz")
        if f_core is not None:
            harm.append(f_core)
            harm_titles.append(f"{label}Hushcore, 48 kHz (delay {delay} samples)")
    print(harm_table(harm, harm_titles))
    print()
    for f, title in zip(harm, harm_titles):
        print(f"Least gain at input SNR ≥ {train.HIGH_SNR_DB:.0f} dB, {title}: {worst_high_snr(f)}")


if __name__ == "__main__":
    main()
