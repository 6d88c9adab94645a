#!/usr/bin/python3
"""Trains the FastEnhancer, the DeepFilterNet-style network or the plain
complex-mask GRU network (--network) on
generated mixtures (noise.py) and keeps resumable checkpoints.

Usage: train.py [--data DIR] [--run DIR] [--minutes M] [--threads N]
                [--workers N] [--resume-from CHECKPOINT]

The run folder (default build/training/run) holds latest.pt (written every
--save-every seconds and at the end), best.pt (the best unseen-voice
checkpoint so far, see below), with --keep-validated every validated
checkpoint (validated/step-N.pt), and train.log. A later call with the same run folder continues
from latest.pt; with an empty run folder and --resume-from, it continues from
that checkpoint (the committed one, for instance). Every batch is drawn from
a generator seeded with (seed, step), so a resumed run sees the same data it
would have seen without the stop.

Batches mix noisy speech with clean speech, speech at high SNRs and noise
alone (noise.training_mixture).

Loss: on mixtures with speech, negative SI-SDR of the resynthesised signal
against the clean speech (aligned by the model's delay), a
compressed-magnitude spectral distance at three resolutions and the squared
level error; on noise alone, the output's level against the input's (down
to -40 dB).

Checkpoints are chosen on voices never trained on (noise.validation_set
split "unseen", with the clean-speech and noise-alone sets): best.pt holds
the best checkpoint that does no harm, or while none does, the best score
(the mean SI-SDR gain less every shortfall from doing no harm, see judge()).
"""

import argparse
import os
import signal
import sys
import time

import numpy as np

# On a shared machine OpenMP's spinning workers starve each other: a step
# took seven times longer with the default policy.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hushnet  # noqa: E402
import noise  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def spectral_loss(est, ref):
    """Distance of magnitudes compressed with power 0.3, at three
    resolutions, both signals scaled by the clean speech's RMS."""
    scale = ref.pow(2).mean(-1, keepdim=True).sqrt() + 1e-5
    est, ref = est / scale, ref / scale
    total = 0.0
    for n in (512, 256, 128):
        w = torch.hann_window(n)
        E = torch.stft(est, n, n // 4, window=w, return_complex=True).abs().clamp_min(1e-8).pow(0.3)
        R = torch.stft(ref, n, n // 4, window=w, return_complex=True).abs().clamp_min(1e-8).pow(0.3)
        total = total + (E - R).pow(2).mean()
    return total / 3


def enhance(model, stft, noisy):
    """noisy [B, S] -> enhanced [B, S] aligned with the input (the model's
    delay removed, the tail padded with zeros)."""
    d = stft.delay(model.delay_hops())
    pad = (-(noisy.shape[-1] + d)) % stft.h
    x = torch.nn.functional.pad(noisy, (0, d + pad))
    y = stft.synthesize(model(stft.analyze(x)))
    return y[:, d:d + noisy.shape[-1]]


def batch(seed, step, size, samples, speech, noise_clips, kind_weights=None, augment=False,
          draws=noise.TRAINING_DRAWS, high_snr=noise.HIGH_SNR_RANGE, worker=0, dc_offsets=0.0, levels=None):
    """(noisy, clean) [size, samples]; clean is all zeros for noise alone.
    Each data-parallel worker draws its own share of the step's mixtures
    (worker 0 the same as a run with one worker)."""
    rng = np.random.default_rng([seed, step] if worker == 0 else [seed, step, worker])
    xs, ss = [], []
    for _ in range(size):
        kind = noise.KINDS[rng.choice(len(noise.KINDS), p=kind_weights)] if kind_weights is not None else None
        x, s, _, _ = noise.training_mixture(rng, samples, speech, noise_clips, kind=kind, augment=augment,
                                                draws=draws, high_snr=high_snr, dc_offsets=dc_offsets,
                                                levels=levels)
        xs.append(x)
        ss.append(s)
    return torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(ss))


def level_db(x):
    return 10 * torch.log10(x.pow(2).mean(-1) + 1e-12)


# The start of a clip, where the network's state is still at rest.
START_SECONDS = 0.5


def bounded_si_sdr(estimate, reference, cap_db, eps=1e-8):
    """SI-SDR in dB that saturates softly at cap_db: the error is counted
    with cap_db below the target added to it. Plain SI-SDR's gradient
    grows as the error shrinks (it is a logarithm of the error's power),
    so a mixture that comes out at 40 dB pulls about a hundred times as
    hard as one at 0 dB; bounded, no mixture pulls more than a few times
    as hard as any other. cap_db 0 is plain SI-SDR."""
    if not cap_db:
        return hushnet.si_sdr(estimate, reference, eps)
    estimate = estimate - estimate.mean(-1, keepdim=True)
    reference = reference - reference.mean(-1, keepdim=True)
    alpha = (estimate * reference).sum(-1, keepdim=True) / ((reference ** 2).sum(-1, keepdim=True) + eps)
    target = alpha * reference
    power = (target ** 2).sum(-1)
    error = ((estimate - target) ** 2).sum(-1)
    return 10 * torch.log10(power / (error + 10 ** (-cap_db / 10) * power + eps) + eps)


def start_harm(y, x, s, cap_db=0.0, harm_from=None):
    """Per mixture, the dB of SI-SDR its first START_SECONDS lose against
    the input's (counted as at most 30 dB), zero where they hold no speech
    to speak of (under a thousandth of the clip's mean power) and, with
    harm_from, where the input's start is below harm_from dB."""
    k = int(START_SECONDS * noise.RATE)
    live = s[:, :k].pow(2).mean(-1) > 1e-3 * s.pow(2).mean(-1)
    worse = torch.zeros(len(y))
    if live.any():
        before = hushnet.si_sdr(x[live, :k], s[live, :k]).detach().clamp_max(30.0)
        lost = (before - bounded_si_sdr(y[live, :k], s[live, :k], cap_db)).clamp_min(0.0)
        if harm_from is not None:
            lost = torch.where(before >= harm_from, lost, torch.zeros_like(lost))
        worse[live] = lost
    return worse


# The passages segment_si_sdr weighs one by one, and how far below the
# clip's mean power a passage of speech may be and still count.
SEGMENT_SECONDS = 0.25
SEGMENT_FLOOR_DB = -40.0


def segment_sdrs(estimate, reference, cap_db, eps=1e-8):
    """(SDR, live) per clip and quarter second: each passage's SDR against
    the clip's scaled reference (bounded as bounded_si_sdr, and at -10 dB
    below), and whether it holds speech at all (SEGMENT_FLOOR_DB under the
    clip's mean power or louder). What follows the last whole quarter
    second is left out."""
    estimate = estimate - estimate.mean(-1, keepdim=True)
    reference = reference - reference.mean(-1, keepdim=True)
    alpha = (estimate * reference).sum(-1, keepdim=True) / ((reference ** 2).sum(-1, keepdim=True) + eps)
    target = alpha * reference
    k = int(SEGMENT_SECONDS * noise.RATE)
    n = estimate.shape[-1] // k * k
    power = target[:, :n].reshape(len(target), -1, k).pow(2).sum(-1)
    error = (estimate - target)[:, :n].reshape(len(target), -1, k).pow(2).sum(-1)
    live = power > 10 ** (SEGMENT_FLOOR_DB / 10) * k * target.pow(2).mean(-1, keepdim=True)
    cap = 10 ** (-cap_db / 10) if cap_db else 0.0
    return (10 * torch.log10(power / (error + cap * power + eps) + eps)).clamp_min(-10.0), live


def segment_si_sdr(estimate, reference, cap_db, eps=1e-8):
    """Per clip, the mean over its quarter seconds of speech of each one's
    SDR (segment_sdrs). A clip's SI-SDR is a ratio of sums, so a quiet
    passage taken away with the noise barely moves it: speech 30 dB below
    the clip's loudest second holds a thousandth of its power. Here each
    passage of speech counts as much as any other, down to
    SEGMENT_FLOOR_DB under the clip's mean power."""
    sdr, live = segment_sdrs(estimate, reference, cap_db, eps)
    return (sdr * live).sum(-1) / live.sum(-1).clamp_min(1)


def segment_harm(y, x, s, cap_db=0.0, harm_from=None):
    """Per mixture, the mean over its quarter seconds of speech of the dB
    each loses against the same passage of the input (both bounded alike,
    the input counted as at most 30 dB); with harm_from, zero where the
    whole input is below harm_from dB SI-SDR. A network that shuts on a
    passage of speech it takes for noise (a soft word after a sound, a
    voice that is for a moment one tone) loses little over the clip and
    much here."""
    after, live = segment_sdrs(y, s, cap_db)
    before, _ = segment_sdrs(x, s, cap_db)
    lost = (before.detach().clamp_max(30.0) - after).clamp_min(0.0) * live
    worse = lost.sum(-1) / live.sum(-1).clamp_min(1)
    if harm_from is not None:
        worse = torch.where(hushnet.si_sdr(x, s).detach() >= harm_from, worse, torch.zeros_like(worse))
    return worse


def loss_terms(y, x, s, harm_weight=0.0, start_harm_weight=0.0, alone_weight=0.0, alone_target=25.0, cap_db=0.0,
               harm_from=None, alone_start_weight=0.0, segment_weight=0.0, segment_harm_weight=0.0):
    """(loss, mean SI-SDR, spectral distance) of a batch: speech mixtures
    as above, plus harm_weight times every dB a mixture comes out worse
    than it went in (or below 30 dB) and start_harm_weight times every dB
    its first half second does; noise alone by its output level, plus
    alone_weight times every 10 dB by which a noise-alone clip comes out
    less than alone_target dB quieter (a hinge: the mean level term lets
    a few loud kinds pass while others go far below; this one presses
    each clip that stays audible), and alone_start_weight times the same
    hinge on its first START_SECONDS, the start of a noise sounding from
    the first sample weighed as the start harm term weighs speech's. With
    cap_db, every SI-SDR in the loss is bounded_si_sdr's; with harm_from,
    the harm terms weigh only the mixtures that come in at harm_from dB
    SI-SDR or more (the limit on doing no harm is about those): on a
    noisy mixture a network that has not yet learnt makes some a little
    better and some a little worse, and a harm term there, at ten times
    the weight of a dB gained, keeps it a pass-through. segment_weight
    adds that multiple of the main SI-SDR term computed passage by
    passage (segment_si_sdr), so that quiet speech counts;
    segment_harm_weight is the harm term's weight per dB a passage of
    speech loses against the input's (segment_harm, with harm_from as
    above)."""
    speech = s.abs().amax(-1) > 0
    loss = torch.zeros(())
    sdr, spectral = torch.zeros(()), torch.zeros(())
    if speech.any():
        ys, ss = y[speech], s[speech]
        sdrs = bounded_si_sdr(ys, ss, cap_db)
        sdr = sdrs.mean()
        spectral = spectral_loss(ys, ss)
        level = (level_db(ys) - level_db(ss)).pow(2).mean() / 100
        loss = loss + (-sdr / 20 + spectral + level) * speech.float().mean()
        if segment_weight:
            loss = loss - segment_weight * segment_si_sdr(ys, ss, cap_db).mean() / 20 * speech.float().mean()
        if harm_weight:
            # Clean speech in counts as 30 dB in (its own SI-SDR is unbounded).
            before = hushnet.si_sdr(x[speech], ss).detach().clamp_max(30.0)
            lost = (before - sdrs).clamp_min(0.0)
            if harm_from is not None:
                lost = torch.where(before >= harm_from, lost, torch.zeros_like(lost))
            loss = loss + harm_weight * lost.mean() * speech.float().mean()
        if segment_harm_weight:
            loss = loss + segment_harm_weight * segment_harm(ys, x[speech], ss, cap_db, harm_from).mean() \
                * speech.float().mean()
        if start_harm_weight:
            loss = loss + start_harm_weight * start_harm(ys, x[speech], ss, cap_db, harm_from).mean() \
                * speech.float().mean()
    if (~speech).any():
        change = level_db(y[~speech]) - level_db(x[~speech])
        loss = loss + change.clamp_min(-40.0).mean() / 40 * (~speech).float().mean()
        if alone_weight:
            short = (change + alone_target).clamp_min(0.0).mean()
            loss = loss + alone_weight * short / 10 * (~speech).float().mean()
        if alone_start_weight:
            k = int(START_SECONDS * noise.RATE)
            start = level_db(y[~speech, :k]) - level_db(x[~speech, :k])
            short = (start + alone_target).clamp_min(0.0).mean()
            loss = loss + alone_start_weight * short / 10 * (~speech).float().mean()
    return loss, sdr, spectral


def step_loss(model, stft, x, s, bf16=False, **terms):
    """loss_terms of the network's output on the batch x (clean s). With
    bf16 the convolutions, linear layers and GRUs run in bfloat16 while the
    weights, their gradients, the transforms and the loss stay in float32;
    on a processor with AVX-512 BF16 a step takes about a third of the
    time, and its gradient points within a few degrees of the float32 one
    (loss_test.py). Validation always runs in float32."""
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        return loss_terms(enhance(model, stft, x), x, s, **terms)


def evaluate(model, stft, val, chunk=25):
    """Mean SI-SDR (before, after) over the validation mixtures, and the
    per-mixture figures."""
    model.eval()
    before, after = [], []
    with torch.no_grad():
        for i in range(0, len(val), chunk):
            part = val[i:i + chunk]
            x = torch.from_numpy(np.stack([p[0] for p in part]))
            s = torch.from_numpy(np.stack([p[1] for p in part]))
            y = enhance(model, stft, x)
            before += hushnet.si_sdr(x, s).tolist()
            after += hushnet.si_sdr(y, s).tolist()
    model.train()
    return np.array(before), np.array(after)


def enhance_all(model, stft, signals, chunk=25):
    """Enhanced versions of equally long signals."""
    model.eval()
    out = []
    with torch.no_grad():
        for i in range(0, len(signals), chunk):
            out += list(enhance(model, stft, torch.from_numpy(np.stack(signals[i:i + chunk]))).numpy())
    model.train()
    return out


def si_sdr_np(estimate, reference):
    return float(hushnet.si_sdr(torch.from_numpy(np.asarray(estimate, np.float64)),
                                torch.from_numpy(np.asarray(reference, np.float64))))


def energy_db(x):
    return 10 * np.log10(np.mean(np.asarray(x, np.float64) ** 2) + 1e-20)


# Doing no harm on voices never trained on: clean speech passes at this
# SI-SDR or better and within this many dB of its level; at and above this
# input SNR no mixture comes out worse; noise alone comes out this much
# quieter on average and at least this much for every kind.
CLEAN_SI_SDR_DB = 25.0
CLEAN_LEVEL_DB = 1.0
HIGH_SNR_DB = 15.0
NOISE_ALONE_MEAN_DB = 20.0
NOISE_ALONE_KIND_DB = 20.0


def judge(outputs, grid, clean, alone):
    """The unseen-voice figures of one model from its outputs: `outputs` is
    a function from a list of signals to their enhanced versions; `clean`
    holds (input, reference) pairs of clean speech. Returns a
    dict of figures and the score that chooses checkpoints (the mean gain
    less each shortfall from doing no harm, in dB)."""
    before = np.array([si_sdr_np(g[0], g[1]) for g in grid])
    after = np.array([si_sdr_np(y, g[1]) for y, g in zip(outputs([g[0] for g in grid]), grid)])
    gain = after - before
    snrs = np.array([g[3] for g in grid])
    kinds = np.array([g[2] for g in grid])
    clean_out = outputs([c[0] for c in clean])
    clean_sdr = np.array([si_sdr_np(y, c[1]) for y, c in zip(clean_out, clean)])
    clean_level = np.array([energy_db(y) - energy_db(c[1]) for y, c in zip(clean_out, clean)])
    alone_out = outputs([a[0] for a in alone])
    quieter = np.array([energy_db(a[0]) - energy_db(y) for y, a in zip(alone_out, alone)])
    alone_kinds = np.array([a[1] for a in alone])
    per_kind_quieter = {k: float(quieter[alone_kinds == k].mean()) for k in dict.fromkeys(alone_kinds)}
    high = gain[snrs >= HIGH_SNR_DB]
    f = dict(before=before, after=after, gain=gain, snrs=snrs, kinds=kinds, clean_sdr=clean_sdr,
             clean_level=clean_level, quieter=quieter, per_kind_quieter=per_kind_quieter,
             worst_high_snr_gain=float(high.min()) if high.size else 0.0)
    shortfall = (max(0.0, CLEAN_SI_SDR_DB - clean_sdr.min()) + max(0.0, np.abs(clean_level).max() - CLEAN_LEVEL_DB)
                 + max(0.0, -f["worst_high_snr_gain"]) + max(0.0, NOISE_ALONE_MEAN_DB - quieter.mean())
                 + max(0.0, NOISE_ALONE_KIND_DB - min(per_kind_quieter.values())))
    f["harmless"] = shortfall == 0.0
    f["score"] = float(gain.mean() - shortfall)
    return f


def summary(f):
    return (f"gain {f['gain'].mean():+.2f} dB, clean SI-SDR min {f['clean_sdr'].min():.1f} dB, level "
            f"{f['clean_level'].min():+.2f}..{f['clean_level'].max():+.2f} dB, worst at >= {HIGH_SNR_DB:.0f} dB "
            f"{f['worst_high_snr_gain']:+.2f}, noise alone -{f['quieter'].mean():.1f} dB (least kind "
            f"-{min(f['per_kind_quieter'].values()):.1f}), {'harmless' if f['harmless'] else 'HARMFUL'}, "
            f"score {f['score']:.2f}")


# The full unseen sets (evaluate.py, rank_checkpoints.py): every limit rests
# on at least eight mixtures per noise kind and SNR band, eight clips of
# noise alone per kind, and eight clean clips of each sort. Training
# validates on a smaller part (one per cell, two per kind) to keep its
# pauses short.
FULL_PER_CELL = 8


def unseen_sets(data_dir, per_cell=1):
    full = per_cell >= FULL_PER_CELL
    return (noise.validation_set(data_dir, per_cell=per_cell, split="unseen", bands=noise.UNSEEN_BANDS),
            noise.clean_set(data_dir, count=24 if full else 12),
            noise.noise_alone_set(data_dir, per_kind=8 if full else 2))


# What "best" in a checkpoint measures: a model that does no harm beats one
# that does some, whatever its gain; among equals the higher score wins.
CHOSEN_BY = "unseen-voice score, harmless first"


def rank(f):
    return (1000.0 if f["harmless"] else 0.0) + f["score"]


def make_optimizer(model, lr, lr_scales=None):
    """AdamW over the model's parameters; those named in lr_scales learn at
    that multiple of the schedule's rate (each in a group of its own, the
    scale kept in the group as "lr_scale")."""
    lr_scales = lr_scales or {}
    named = dict(model.named_parameters())
    unknown = set(lr_scales) - set(named)
    if unknown:
        raise SystemExit(f"train.py: no parameter {sorted(unknown)[0]!r} for a learning-rate scale")
    groups = [{"params": [p for n, p in named.items() if n not in lr_scales], "lr_scale": 1.0}]
    groups += [{"params": [named[n]], "lr_scale": float(k)} for n, k in sorted(lr_scales.items())]
    return torch.optim.AdamW(groups, lr=lr, weight_decay=1e-4)


def lr_scales_of(model, opt):
    """The scales make_optimizer was given, from the optimizer's groups."""
    names = {id(p): n for n, p in model.named_parameters()}
    return {names[id(p)]: g["lr_scale"] for g in opt.param_groups if g.get("lr_scale", 1.0) != 1.0
            for p in g["params"]}


def save(path, model, opt, step, best, cfg, seed, cycle_start):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step, "best": best,
                "config": cfg, "seed": seed, "cycle_start": cycle_start, "chosen_by": CHOSEN_BY,
                "lr_scales": lr_scales_of(model, opt)}, tmp)
    os.replace(tmp, path)


# The layers whose initial values make the network start as a pass-through.
OUTPUT_LAYERS = ("erb_dec_output_conv", "df_dec_skip_conv", "df_dec_output_linear")


class Workers:
    """Data-parallel training over --workers processes on one machine: worker
    0 (this process) starts the others with the same arguments; each draws
    its own mixtures, the gradients are averaged, and every worker takes the
    same optimizer step, so the models stay equal. Worker 0 alone validates,
    saves and logs, and decides when to stop."""

    def __init__(self, count, pin=True):
        self.count, self.rank, self.children = count, int(os.environ.get("HCX_TRAIN_WORKER", "0")), []
        if count == 1:
            return
        import datetime
        import socket
        import subprocess
        import torch.distributed as dist
        self.dist = dist
        if self.rank == 0:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            os.environ["HCX_TRAIN_PORT"] = str(port)
            for r in range(1, count):
                env = dict(os.environ, HCX_TRAIN_WORKER=str(r))
                self.children.append(subprocess.Popen([sys.executable] + sys.argv, env=env))
        cores = sorted(os.sched_getaffinity(0))
        if pin and len(cores) >= count:  # one core each, from the cores the run was given
            os.sched_setaffinity(0, {cores[self.rank]})
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{os.environ['HCX_TRAIN_PORT']}",
                                rank=self.rank, world_size=count, timeout=datetime.timedelta(minutes=30))

    def same_start(self, model):
        if self.count > 1:
            for p in model.parameters():
                self.dist.broadcast(p.data, 0)

    def should_stop(self, stop):
        """Worker 0's decision, taken by every worker."""
        if self.count == 1:
            return stop
        flag = torch.tensor([1.0 if stop else 0.0])
        self.dist.broadcast(flag, 0)
        return bool(flag.item())

    def average_gradients(self, model):
        if self.count == 1:
            return
        for p in model.parameters():
            if p.grad is None:
                p.grad = torch.zeros_like(p)
        grads = [p.grad for p in model.parameters()]
        flat = torch.cat([g.reshape(-1) for g in grads])
        self.dist.all_reduce(flat)
        flat /= self.count
        offset = 0
        for g in grads:
            g.copy_(flat[offset:offset + g.numel()].view_as(g))
            offset += g.numel()

    def finish(self):
        for child in self.children:
            child.wait()


def _layer_output(model, frames, layer):
    """What `layer` gives when `model` runs on `frames` (no gradient)."""
    seen = {}
    hook = layer.register_forward_hook(lambda mod, inp, out: seen.__setitem__("out", out))
    with torch.no_grad():
        model(frames)
    hook.remove()
    return seen["out"]


def unit_variance_init(model, stft, noisy, keep=()):
    """Scales the weights of every convolution and linear layer, in the
    order they were made (the order the signal meets them), so that each
    one's output has unit standard deviation on the batch `noisy`, with
    their biases zeroed. The layers named in `keep` (the output layers,
    whose start makes the network a pass-through) keep their biases, and
    their weights are scaled so that what the weights add to the output
    is as large as before. The network's features are not normalised
    (the raw spectrum is about 1e-3), and at PyTorch's default sizes the
    signal fades layer by layer: a new run then learns only a level for
    hundreds of steps."""
    frames = stft.analyze(noisy)
    layers = [(name, m) for name, m in model.named_modules() if isinstance(m, (torch.nn.Conv2d, torch.nn.Linear))]

    def weights_part(layer):
        out = _layer_output(model, frames, layer)
        if layer.bias is not None:
            out = out - (layer.bias.view(1, -1, 1, 1) if isinstance(layer, torch.nn.Conv2d) else layer.bias)
        return out.std().item()

    kept = {name: weights_part(m) for name, m in layers if name.startswith(tuple(keep))}
    for name, layer in layers:
        if name in kept:
            continue
        with torch.no_grad():
            if layer.bias is not None:
                layer.bias.zero_()
            for _ in range(3):
                std = weights_part(layer)
                if not 1e-8 < std < 1e8:
                    break
                layer.weight.div_(std)
    for name, layer in layers:
        if name in kept:
            with torch.no_grad():
                layer.weight.mul_(kept[name] / max(weights_part(layer), 1e-12))


def centred_init(model, stft, noisy, keep=()):
    """As unit_variance_init, but per output channel and centred: each
    channel of every convolution and linear layer (but those in `keep`)
    gets zero mean and unit standard deviation on the batch `noisy`, its
    bias taking the mean away. The log band powers the network reads lie
    about -1.8 with a spread of about 0.4; with zeroed biases that
    offset rides through every layer, so that each ReLU is either always
    off or always on and the first layers pass little but a constant.
    Returns, per weight whose scale grew more than tenfold, the factor it
    grew by (the first layer over the raw spectrum, about 2e-3, grows by
    about a thousand): Adam moves every weight by about the learning rate
    a step, so such a layer hardly learns unless its rate grows with it
    (the rate a normalised input would give it)."""
    frames = stft.analyze(noisy)
    layers = [(name, m) for name, m in model.named_modules() if isinstance(m, (torch.nn.Conv2d, torch.nn.Linear))]

    def output_of(layer):
        out = _layer_output(model, frames, layer)
        if isinstance(layer, torch.nn.Conv2d):
            return out.transpose(0, 1).reshape(out.shape[1], -1)
        return out.reshape(-1, out.shape[-1]).T

    kept = {}
    for name, m in layers:
        if name.startswith(tuple(keep)):
            out = output_of(m) - (m.bias[:, None] if m.bias is not None else 0)
            kept[name] = out.std().item()
    grown = {}
    for name, layer in layers:
        if name in kept:
            continue
        before = layer.weight.detach().pow(2).mean().sqrt().item()
        with torch.no_grad():
            for _ in range(3):
                out = output_of(layer)
                mean, std = out.mean(1), out.std(1)
                if not (torch.isfinite(std).all() and (std > 1e-8).all() and (std < 1e8).all()):
                    break
                shape = (-1,) + (1,) * (layer.weight.dim() - 1)
                layer.weight.div_(std.view(shape))
                if layer.bias is not None:
                    layer.bias.sub_(mean).div_(std)
        after = layer.weight.detach().pow(2).mean().sqrt().item()
        if after > 10 * before:
            grown[name + ".weight"] = after / before
    for name, layer in layers:
        if name in kept:
            out = output_of(layer) - (layer.bias[:, None] if layer.bias is not None else 0)
            with torch.no_grad():
                layer.weight.mul_(kept[name] / max(out.std().item(), 1e-12))
    return grown


def configured(defaults, changes):
    """The default configuration with KEY=VALUE changes, each value of its
    default's type."""
    cfg = dict(defaults)
    for change in changes:
        key, _, value = change.partition("=")
        if key not in cfg:
            raise SystemExit(f"train.py: no configuration key {key!r} (keys: {', '.join(cfg)})")
        cfg[key] = type(cfg[key])(value)
    return cfg


def parse_kind_weights(text):
    """Draw probabilities over noise.KINDS from "kind=weight,..." (None when
    empty: every kind alike)."""
    if not text:
        return None
    weights = dict.fromkeys(noise.KINDS, 1.0)
    for item in text.split(","):
        kind, _, w = item.partition("=")
        if kind not in weights:
            raise SystemExit(f"train.py: no noise kind {kind!r} (kinds: {', '.join(noise.KINDS)})")
        weights[kind] = float(w)
    p = np.array([weights[k] for k in noise.KINDS])
    return p / p.sum()


def parse_draws(text):
    """noise.TRAINING_DRAWS with "what=probability,..." changes."""
    draws = dict(noise.TRAINING_DRAWS)
    for item in filter(None, text.split(",")):
        what, _, p = item.partition("=")
        if what not in draws:
            raise SystemExit(f"train.py: no draw {what!r} (draws: {', '.join(draws)})")
        draws[what] = float(p)
    if sum(draws.values()) > 1:
        raise SystemExit("train.py: the draws take more than every mixture")
    return tuple(draws.items())


def parse_range(text, usage, top=None):
    """(low, high) from "LOW,HIGH" with low < high (and high <= top when
    given); anything else stops with usage."""
    try:
        pair = tuple(float(v) for v in text.split(","))
    except ValueError:
        pair = ()
    if len(pair) != 2 or not pair[0] < pair[1] or (top is not None and pair[1] > top):
        raise SystemExit(usage)
    return pair


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "training", "data"))
    ap.add_argument("--run", default=os.path.join(ROOT, "build", "training", "run"))
    ap.add_argument("--resume-from", default=None)
    ap.add_argument("--minutes", type=float, default=120.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=1,
                    help="data-parallel processes, each drawing --batch mixtures a step on --threads threads")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave the workers to the scheduler: on a machine that others load unevenly a worker "
                         "pinned to a busy core holds back every step")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--total-steps", type=int, default=8000, help="length of the learning-rate schedule")
    ap.add_argument("--save-every", type=float, default=120.0)
    ap.add_argument("--validate-every", type=int, default=300)
    ap.add_argument("--seed", type=int, default=20261212)
    ap.add_argument("--network", choices=["fast_enhancer", "deep_filter_net", "complex_mask_gru"],
                    default="fast_enhancer",
                    help="the network of a new run (a resumed run keeps its own)")
    ap.add_argument("--config", nargs="*", default=[], metavar="KEY=VALUE",
                    help="changes to the network's default configuration, for a new run")
    ap.add_argument("--kind-weights", default="", metavar="KIND=W,...",
                    help="how often each noise kind is drawn, relative to 1 for those not named")
    ap.add_argument("--draws", default="", metavar="WHAT=P,...",
                    help="how often a mixture is clean speech, speech at a high SNR or noise alone "
                         f"(default {','.join(f'{w}={p}' for w, p in noise.TRAINING_DRAWS)})")
    ap.add_argument("--high-snr", default=",".join(f"{v:g}" for v in noise.HIGH_SNR_RANGE), metavar="LOW,HIGH",
                    help="the SNR range of the high-SNR draws, in dB")
    ap.add_argument("--dc-offsets", type=float, default=0.0, metavar="P",
                    help="the share of mixtures given a microphone's constant offset (-45..-15 dB)")
    ap.add_argument("--augment", action="store_true", help="vary the speakers' voices and the recorded sounds (pitch, pace, tilt)")
    ap.add_argument("--speakers", default="", metavar="NAME,...",
                    help="train on these speakers' clips alone (make_data.py lists the names); validation is unchanged")
    ap.add_argument("--balance-speakers", action="store_true",
                    help="draw training speech by speaker, each by the square root of its clip count "
                         "(noise.Clips.balance_speakers), not clip by clip")
    ap.add_argument("--higher-voices", action="store_true",
                    help="with --augment, voices also made three to seven semitones higher (noise.widen_voices)")
    ap.add_argument("--harm-weight", type=float, default=0.0,
                    help="loss per dB of SI-SDR a speech mixture loses against its input")
    ap.add_argument("--start-harm-weight", type=float, default=0.0,
                    help=f"loss per dB of SI-SDR the first {START_SECONDS:g} s of a speech mixture lose against "
                         "the input's")
    ap.add_argument("--alone-weight", type=float, default=0.0,
                    help="loss per 10 dB by which a noise-alone clip comes out less than --alone-target dB quieter")
    ap.add_argument("--alone-target", type=float, default=25.0,
                    help="how much quieter noise alone should come out, in dB (for --alone-weight)")
    ap.add_argument("--alone-start-weight", type=float, default=0.0,
                    help="loss per 10 dB by which a noise-alone clip's first half second comes out less than "
                         "--alone-target dB quieter")
    ap.add_argument("--segment-weight", type=float, default=0.0,
                    help=f"adds this multiple of the SI-SDR term computed over each {SEGMENT_SECONDS:g} s of speech "
                         "(segment_si_sdr), so that quiet passages count")
    ap.add_argument("--segment-harm-weight", type=float, default=0.0,
                    help=f"loss per dB of SDR a {SEGMENT_SECONDS:g}-s passage of speech loses against the input's, "
                         "averaged over a mixture's passages (segment_harm)")
    ap.add_argument("--keep-validated", action="store_true",
                    help="keep every validated checkpoint (validated/step-N.pt), not only the best")
    ap.add_argument("--unit-variance-init", action="store_true",
                    help="a new run scales its layers to unit output variance on a first batch (unit_variance_init)")
    ap.add_argument("--centred-init", action="store_true",
                    help="a new run centres and scales every channel to unit variance on a first batch, and the "
                         "layers that grew by it learn at that multiple of the rate (centred_init)")
    ap.add_argument("--si-sdr-cap", type=float, default=0.0, metavar="DB",
                    help="bound every SI-SDR of the loss softly at DB (bounded_si_sdr; 0: unbounded)")
    ap.add_argument("--levels", default=None, metavar="LOW,HIGH",
                    help="the training mixtures' RMS levels in dB against full scale, drawn in place of "
                         f"{noise.LEVEL_RANGE_DB[0]:g},{noise.LEVEL_RANGE_DB[1]:g} (the validation sets keep those); "
                         "written --levels=LOW,HIGH, as both are negative")
    ap.add_argument("--harm-from", type=float, default=None, metavar="DB",
                    help="the harm terms weigh only mixtures that come in at DB SI-SDR or more")
    ap.add_argument("--half-gain-start", action="store_true",
                    help="a new DeepFilterNet-style run starts its band gains at 0.5, where the sigmoid is steepest")
    ap.add_argument("--bf16", action="store_true",
                    help="the training steps run the network's products in bfloat16 (step_loss): three to four "
                         "times faster on processors with AVX-512 BF16, slower on others")
    ap.add_argument("--new-cycle", action="store_true",
                    help="a run continued from --resume-from starts a new learning-rate cycle of --total-steps")
    args = ap.parse_args()
    kind_weights = parse_kind_weights(args.kind_weights)
    draws = parse_draws(args.draws)
    high_snr = parse_range(args.high_snr, "train.py: --high-snr takes LOW,HIGH with LOW < HIGH")
    levels = parse_range(args.levels, "train.py: --levels takes LOW,HIGH in dB with LOW < HIGH <= 0", top=0.0) \
        if args.levels else None

    if args.higher_voices:
        if not args.augment:
            raise SystemExit("train.py: --higher-voices varies the voices of --augment: give both")
        noise.widen_voices()
    if args.workers < 1:
        raise SystemExit("train.py: --workers takes a count of at least 1")
    workers = Workers(args.workers, pin=not args.no_pin)
    lead = workers.rank == 0
    hushnet.set_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.run, exist_ok=True)
    log = open(os.path.join(args.run, "train.log"), "a") if lead else None

    def say(text):
        if not lead:
            return
        line = time.strftime("%H:%M:%S ") + text
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    latest = os.path.join(args.run, "latest.pt")
    source = latest if os.path.exists(latest) else args.resume_from
    ckpt = torch.load(source, map_location="cpu") if source else None
    if ckpt:
        cfg = ckpt["config"]
    elif args.network == "deep_filter_net":
        import deepfilter
        cfg = configured(deepfilter.DEFAULT_CONFIG, args.config)
    elif args.network == "complex_mask_gru":
        import maskgru
        cfg = configured(maskgru.DEFAULT_CONFIG, args.config)
    else:
        cfg = configured(hushnet.DEFAULT_CONFIG, args.config)
    model = hushnet.make_model(cfg)
    stft = hushnet.make_stft(cfg)
    opt = make_optimizer(model, args.lr, ckpt.get("lr_scales") if ckpt else None)
    step, best, cycle_start = 0, -1e9, 0
    seed = args.seed
    if ckpt:
        model.load_state_dict(ckpt["model"])
        opt.load_state_dict(ckpt["optimizer"])
        step, best, seed = ckpt["step"], ckpt["best"], ckpt.get("seed", seed)
        cycle_start = ckpt.get("cycle_start", 0)
        if source != latest or ckpt.get("chosen_by") != CHOSEN_BY:
            best = -1e9  # a fresh run folder (or another measure): its best is measured anew
        if args.new_cycle and source != latest:
            cycle_start = step  # its schedule starts here
        say(f"resumed from {source} at step {step} (best validation gain {best:.2f} dB, cycle from {cycle_start})")
    else:
        say(f"new model, {hushnet.count_parameters(model)} parameters, config {cfg}")
    speech, noise_clips = noise.load(args.data, "train")
    if args.speakers:
        try:
            speech.keep_speakers(args.speakers.split(","))
        except ValueError as e:
            raise SystemExit(f"train.py: --speakers: {e}")
        say(f"speech of {args.speakers} alone: {int(np.count_nonzero(speech.drawn()))} of {len(speech)} clips")
    if args.balance_speakers:
        try:
            speech.balance_speakers()
        except ValueError as e:
            raise SystemExit(f"train.py: --balance-speakers: {e}")
    samples = int(args.seconds * noise.RATE) // stft.h * stft.h
    if not ckpt and (args.unit_variance_init or args.centred_init or args.half_gain_start) \
            and cfg.get("network") != "deep_filter_net":
        raise SystemExit("train.py: --unit-variance-init, --centred-init and --half-gain-start are for a new "
                         "deep_filter_net run")
    if not ckpt and args.unit_variance_init and args.centred_init:
        raise SystemExit("train.py: --unit-variance-init or --centred-init, not both")
    if not ckpt and args.unit_variance_init:
        x, _ = batch(seed, 2 ** 31, 4, samples, speech, noise_clips)
        unit_variance_init(model, stft, x, keep=OUTPUT_LAYERS)
        say("layers scaled to unit output variance")
    if not ckpt and args.centred_init:
        x, _ = batch(seed, 2 ** 31, 4, samples, speech, noise_clips)
        grown = centred_init(model, stft, x, keep=OUTPUT_LAYERS)
        opt = make_optimizer(model, args.lr, grown)
        say("channels centred and scaled to unit variance; learning rate scaled for "
            + (", ".join(f"{n} (x{k:.0f})" for n, k in grown.items()) or "none"))
    if not ckpt and args.half_gain_start:
        with torch.no_grad():
            model.erb_dec_output_conv.conv.bias.zero_()
        say("band gains start at 0.5")
    workers.same_start(model)
    if args.workers > 1:
        say(f"{args.workers} workers of {args.batch} mixtures a step")
    if lead:
        val = noise.validation_set(args.data, per_cell=1)
        unseen = unseen_sets(args.data)

    def validate():
        b, a = evaluate(model, stft, val)
        f = judge(lambda signals: enhance_all(model, stft, signals), *unseen)
        say(f"step {step}: seen voices SI-SDR {b.mean():.2f} -> {a.mean():.2f} dB (gain {np.mean(a - b):.2f}); "
            f"unseen voices {summary(f)}")
        return rank(f)
    stop = []
    # A stop asked for with SIGTERM or SIGINT ends the step in hand and saves.
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    start = time.time()
    last_save = start
    if best == -1e9 and lead:
        best = validate()
        save(os.path.join(args.run, "best.pt"), model, opt, step, best, cfg, seed, cycle_start)
    while not workers.should_stop(time.time() - start >= args.minutes * 60 or bool(stop)):
        warm = min(1.0, (step - cycle_start + 1) / 200)
        progress = min(1.0, (step - cycle_start) / args.total_steps)
        lr = args.lr * warm * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * progress)))
        for g in opt.param_groups:
            g["lr"] = lr * g.get("lr_scale", 1.0)
        x, s = batch(seed, step, args.batch, samples, speech, noise_clips, kind_weights, args.augment, draws, high_snr,
                     workers.rank, args.dc_offsets, levels)
        loss, sdr, spectral = step_loss(model, stft, x, s, args.bf16, harm_weight=args.harm_weight,
                                        start_harm_weight=args.start_harm_weight, alone_weight=args.alone_weight,
                                        alone_target=args.alone_target, cap_db=args.si_sdr_cap,
                                        harm_from=args.harm_from, alone_start_weight=args.alone_start_weight,
                                        segment_weight=args.segment_weight,
                                        segment_harm_weight=args.segment_harm_weight)
        opt.zero_grad()
        loss.backward()
        workers.average_gradients(model)
        norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 3.0)
        if torch.isfinite(norm):
            opt.step()
        step += 1
        if not lead:
            continue
        if step % 25 == 0:
            say(f"step {step}: loss {loss.item():.4f} si-sdr {sdr.item():.2f} spectral {spectral.item():.4f} "
                f"lr {lr:.2e} grad {norm.item():.2f} ({(time.time() - start) / 60:.1f} min)")
        if step % args.validate_every == 0:
            score = validate()
            if args.keep_validated:
                os.makedirs(os.path.join(args.run, "validated"), exist_ok=True)
                save(os.path.join(args.run, "validated", f"step-{step}.pt"), model, opt, step, score, cfg, seed,
                     cycle_start)
            if score > best:
                best = score
                save(os.path.join(args.run, "best.pt"), model, opt, step, best, cfg, seed, cycle_start)
        if time.time() - last_save > args.save_every:
            save(latest, model, opt, step, best, cfg, seed, cycle_start)
            last_save = time.time()
    if lead:
        save(latest, model, opt, step, best, cfg, seed, cycle_start)
        say(f"stopped at step {step}")
    workers.finish()


if __name__ == "__main__":
    main()
