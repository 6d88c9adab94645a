#!/usr/bin/python3
"""Times the NumPy reference networks stepped frame by frame, for the
side-by-side ratio the network benchmarks report.

Usage: time_networks.py [FRAMES]
Prints one line per case of generate_network_cases.py: "<name> <seconds per frame>".
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate_network_cases as cases  # noqa: E402
import tessel_networks as nets  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    for kind, name, cfg in cases.CASES:
        dfn = kind == "deep_filter_net"
        params = cases.deep_filter_net(cfg) if dfn else cases.fast_enhancer(cfg)
        net = nets.DeepFilterNet(cfg, params) if dfn else nets.FastEnhancer(cfg, params)
        history = nets.History(cases.BINS, cfg["df_order"] if dfn else cfg["frames"])
        frames = cases.input_frames(n + 2).astype(np.float64)
        for i in range(2):
            net.forward(history.push(frames[i]))
        start = time.perf_counter()
        for i in range(n):
            net.forward(history.push(frames[i + 2]))
        print(name, (time.perf_counter() - start) / n, flush=True)


if __name__ == "__main__":
    main()
