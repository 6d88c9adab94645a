#!/usr/bin/python3
"""Averages the weights of checkpoints of one network (steps of one run, or
runs fine-tuned from one checkpoint): the average often sits where the
unseen-voice figures swing less than at any one step.

Usage: average_checkpoints.py OUT CHECKPOINT...
OUT keeps the last checkpoint's optimiser state, step and run fields, and
lists its sources under "averaged".
"""

import sys

import torch


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    out, paths = sys.argv[1], sys.argv[2:]
    ckpts = [torch.load(p, map_location="cpu") for p in paths]
    if any(c["config"] != ckpts[0]["config"] for c in ckpts):
        raise SystemExit("average_checkpoints.py: the checkpoints are of different networks")
    result = dict(ckpts[-1])
    result["model"] = {k: sum(c["model"][k].double() for c in ckpts).div(len(ckpts)).to(v.dtype)
                       for k, v in ckpts[-1]["model"].items()}
    result["averaged"] = [f"{p} (step {c['step']})" for p, c in zip(paths, ckpts)]
    torch.save(result, out)
    print(f"{out}: the average of {len(paths)} checkpoints")


if __name__ == "__main__":
    main()
