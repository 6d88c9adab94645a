#!/usr/bin/python3
"""Times the shipped network in PyTorch stepped one frame at a time on one
thread (the runtime's way of running it), for the ratio bench/trained-model
reports.

Usage: time_torch.py [CHECKPOINT] [FRAMES]
Prints "network <seconds per frame>" and "hop <seconds per hop>" (the hop
adds the transform and the resynthesis at the model's rate); prints nothing
when PyTorch is not installed.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    try:
        import torch
    except ImportError:
        return 0
    import hushnet
    from export import load_model
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "model", "checkpoint.pt")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    torch.set_num_threads(1)
    model, _ = load_model(path)
    c = model.cfg
    _, n_fft, h = hushnet.transform_sizes(c)
    bins = n_fft // 2 + 1
    K = c["df_order"] if c.get("network") == "deep_filter_net" else c["frames"]
    stft = hushnet.make_stft(c)
    frames = torch.randn(n + 10, 1, 2, bins)
    audio = torch.randn(1, (n + 10) * h) * 0.05
    with torch.no_grad():
        for name, with_transform in (("network", False), ("hop", True)):
            hist = torch.zeros(1, 2, bins, K)
            states = None
            start = None
            for t in range(n + 10):
                if t == 10:
                    start = time.perf_counter()
                if with_transform:
                    frame = stft.analyze(audio[:, :h])[:, :, 0]  # one hop's frame
                else:
                    frame = frames[t]
                hist = torch.cat([hist[..., 1:], frame[..., None]], dim=-1)
                out, states = model.step(hist, states)
                if with_transform:
                    stft.synthesize(out[:, :, None, :])
            print(name, (time.perf_counter() - start) / n, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
