#!/usr/bin/python3
"""Ranks checkpoints (train.py --keep-validated writes one per validation)
on the full unseen-voice sets in PyTorch, those that do no harm first, so
that the few worth running through Hushcore (evaluate.py --hushcore) are
found without exporting them all.

Usage: rank_checkpoints.py CHECKPOINT... [--data DIR] [--threads N] [--gain-db G]
Prints one line per checkpoint, best first, with the count of mixtures at
a high SNR that come out worse. With --gain-db every input is
scaled by G dB before the network and its output scaled back, to show how
the network's decisions move with the input's level.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hushnet  # noqa: E402
import train  # noqa: E402
from export import load_model  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--data", default=os.path.join(train.ROOT, "build", "training", "data"))
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--gain-db", type=float, default=0.0)
    args = ap.parse_args()
    if not -60.0 <= args.gain_db <= 20.0:
        ap.error("--gain-db must lie between -60 and 20")
    gain = 10.0 ** (args.gain_db / 20.0)
    hushnet.set_threads(args.threads)
    sets = train.unseen_sets(args.data, per_cell=train.FULL_PER_CELL)
    ranked = []
    for path in args.checkpoints:
        model, ckpt = load_model(path)
        stft = hushnet.make_stft(model.cfg)
        f = train.judge(lambda signals: [y / gain for y in train.enhance_all(model, stft, [x * gain for x in signals])],
                        *sets)
        high = f["snrs"] >= train.HIGH_SNR_DB
        worse = int((f["gain"][high] < 0).sum())
        line = (f"{path} (step {ckpt['step']}): {train.summary(f)}; made worse at >= {train.HIGH_SNR_DB:.0f} dB: "
                f"{worse} of {int(high.sum())}")
        print(line, file=sys.stderr, flush=True)
        ranked.append((train.rank(f), line))
    for _, line in sorted(ranked, reverse=True):
        print(line)


if __name__ == "__main__":
    main()
