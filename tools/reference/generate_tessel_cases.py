#!/usr/bin/python3
"""Writes random layer cases and their expected outputs for the engine tests.

Usage: generate_tessel_cases.py OUTPUT_DIR

Each case is OUTPUT_DIR/<kind>.<name>.bin holding named arrays; OUTPUT_DIR/
cases.txt lists "<kind> <name>" per line. Array record: u32 name length, name
(UTF-8), u32 ndim, ndim x u64 extents, float32 data (row-major, little-endian).
Configuration integers are 1-element arrays named "cfg.<key>"; an activation is
its index (ReLU 0, Sigmoid 1, SiLU 2, Tanh 3, Linear 4), -1 for none.
Expected outputs are named "expect*" and were computed in float64.
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tessel_layers as ref  # noqa: E402

rng = np.random.default_rng(20261212)


def rand(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def write_case(out_dir, index, kind, name, arrays):
    path = os.path.join(out_dir, f"{kind}.{name}.bin")
    with open(path, "wb") as f:
        f.write(b"TSLC")
        f.write(struct.pack("<I", len(arrays)))
        for key, value in arrays.items():
            a = np.ascontiguousarray(np.asarray(value, dtype=np.float32))
            if a.ndim == 0:
                a = a.reshape(1)
            kb = key.encode()
            f.write(struct.pack("<I", len(kb)))
            f.write(kb)
            f.write(struct.pack("<I", a.ndim))
            f.write(struct.pack(f"<{a.ndim}Q", *a.shape))
            f.write(a.astype("<f4").tobytes())
    index.append(f"{kind} {name}")


def act_index(name):
    return -1 if name is None else ref.ACTIVATIONS.index(name)


def linear_cases(out, index):
    for name, shape, n_in, n_out, bias, transposed in [
        ("rows3d_bias", (2, 3, 8), 8, 5, True, False),
        ("rows2d_torch_layout", (4, 16), 16, 7, False, True),
        ("one_row_gru_size", (1, 64), 64, 96, True, False),
    ]:
        x = rand(*shape)
        w = rand(n_in, n_out, scale=0.3)
        b = rand(n_out) if bias else None
        arrays = {"cfg.in": n_in, "cfg.out": n_out, "cfg.transposed": int(transposed), "x": x,
                  # A PyTorch-layout weight is stored [out, in]; the test reads it
                  # through strides as in x out.
                  "weight": w.T if transposed else w}
        if bias:
            arrays["bias"] = b
        arrays["expect"] = ref.linear(x, w, b)
        write_case(out, index, "linear", name, arrays)


def conv_cases(out, index):
    # name, (B or 0 for 3-D), C, H, W, O, groups, kind(0 dense, 1 grouped, 2 depthwise),
    # kernel, stride, pad, dilation
    table = [
        ("dense_3x3_pad1", 1, 3, 4, 6, 5, 1, 0, (3, 3), (1, 1), (1, 1), (1, 1)),
        ("dense_1x1_stride2", 1, 4, 3, 9, 6, 1, 0, (1, 1), (1, 2), (0, 0), (1, 1)),
        ("dense_1x1_plain_3d", 0, 4, 2, 5, 3, 1, 0, (1, 1), (1, 1), (0, 0), (1, 1)),
        ("dense_1x3_stride2_batch2", 2, 2, 3, 7, 4, 1, 0, (1, 3), (1, 2), (0, 1), (1, 1)),
        ("grouped_2x3_dilated", 1, 4, 5, 9, 6, 2, 1, (2, 3), (1, 1), (0, 0), (1, 2)),
        ("depthwise_1x1_stride2_m2", 1, 3, 2, 7, 6, 3, 2, (1, 1), (1, 2), (0, 0), (1, 1)),
        ("depthwise_1x3_pad1_stride2", 1, 4, 2, 5, 4, 4, 2, (1, 3), (1, 2), (0, 1), (1, 1)),
        ("depthwise_1x3_padh", 1, 2, 2, 6, 2, 2, 2, (1, 3), (1, 1), (1, 1), (1, 1)),
        ("depthwise_3x3_pad1", 1, 3, 4, 5, 3, 3, 2, (3, 3), (1, 1), (1, 1), (1, 1)),
        ("depthwise_2x2_general_m2", 1, 2, 3, 4, 4, 2, 2, (2, 2), (1, 1), (0, 0), (1, 1)),
        # Padding read as zeros by the gather: dilated taps reaching into
        # both borders, and with a stride.
        ("dense_3x3_pad2_dilated_stride2", 1, 2, 5, 11, 3, 1, 0, (3, 3), (2, 2), (2, 2), (2, 2)),
        # Padding wider than the kernel: whole output rows and columns read
        # only padding.
        ("grouped_2x2_wide_pad", 1, 4, 2, 3, 4, 2, 1, (2, 2), (1, 2), (2, 3), (1, 1)),
    ]
    for name, B, C, H, W, O, g, kind, k, s, p, d in table:
        x = rand(max(B, 1), C, H, W)
        w = rand(O, (C // g) * k[0] * k[1], scale=0.5)
        b = rand(O)
        y = ref.conv2d(x, w, b, groups=g, stride=s, pad=p, dilation=d, kernel=k)
        arrays = {"cfg.batch": B, "cfg.in": C, "cfg.out": O, "cfg.groups": g, "cfg.kind": kind,
                  "cfg.kernel_h": k[0], "cfg.kernel_w": k[1], "cfg.stride_h": s[0], "cfg.stride_w": s[1],
                  "cfg.pad_h": p[0], "cfg.pad_w": p[1], "cfg.dilation_h": d[0], "cfg.dilation_w": d[1],
                  "x": x if B else x[0], "weight": w, "bias": b, "expect": y if B else y[0]}
        write_case(out, index, "conv2d", name, arrays)


def conv_norm_act_cases(out, index):
    table = [
        # name, kh, kw, cin, cout, lookahead, stride_w, dilation_w, act, same, causal, separable, norm, H, W
        ("separable_depthwise_causal", 2, 3, 4, 4, 0, 1, 1, "ReLU", True, True, True, True, 3, 6),
        ("separable_grouped_pointwise", 1, 3, 4, 6, 0, 1, 1, "Tanh", True, False, True, True, 1, 7),
        ("kernel4_asymmetric_pad", 3, 4, 2, 3, 1, 1, 1, "Sigmoid", True, True, False, True, 3, 8),
        ("separable_1x1_no_pointwise", 1, 1, 4, 8, 0, 1, 1, "SiLU", True, False, True, True, 1, 5),
        ("dense_stride2_dilated", 1, 3, 3, 5, 0, 2, 2, "Linear", True, False, False, False, 1, 9),
        ("dense_1x1_stride2", 1, 1, 4, 4, 0, 2, 1, None, True, False, False, True, 1, 8),
    ]
    for name, kh, kw, cin, cout, la, sw, dw, act, same, causal, sep, norm, H, W in table:
        cfg = {"kernel_h": kh, "kernel_w": kw, "in_channels": cin, "out_channels": cout, "lookahead": la,
               "stride_w": sw, "dilation_w": dw, "activation": act, "same_pad_w": same,
               "causal_pad_h": causal, "separable": sep, "norm": norm}
        g = int(np.gcd(cin, cout)) if sep else 1
        p = {"weight": rand(cout, (cin // g) * kh * kw, scale=0.5), "bias": rand(cout)}
        if g != 1 and (kh, kw) != (1, 1):
            p["pw_weight"] = rand(cout, cout, scale=0.5)
            p["pw_bias"] = rand(cout)
        if norm:
            p.update(bn_weight=rand(cout), bn_bias=rand(cout), bn_mean=rand(cout),
                     bn_var=np.abs(rand(cout)) + 0.1)
        x = rand(1, cin, H, W)
        arrays = {f"cfg.{k}": (act_index(v) if k == "activation" else int(v)) for k, v in cfg.items()}
        arrays.update(p)
        arrays["x"] = x
        arrays["expect"] = ref.conv_norm_act(x, cfg, p)
        write_case(out, index, "conv_norm_act", name, arrays)


def gru_layers(n_in, H, L, bias_ih=True, bias_hh=True):
    layers = []
    arrays = {}
    for l in range(L):
        w_ih = rand(n_in if l == 0 else H, 3 * H, scale=0.4)
        w_hh = rand(H, 3 * H, scale=0.4)
        b_ih = rand(3 * H) if bias_ih else None
        b_hh = rand(3 * H) if bias_hh else None
        arrays[f"l{l}.w_ih"] = w_ih
        arrays[f"l{l}.w_hh"] = w_hh
        if bias_ih:
            arrays[f"l{l}.b_ih"] = b_ih
        if bias_hh:
            arrays[f"l{l}.b_hh"] = b_hh
        layers.append((w_ih, w_hh, b_ih, b_hh))
    return layers, arrays


def gru_cases(out, index):
    # name, input, hidden, layers, frames, steps per frame, batch (0: 2-D input), batch_first, biases
    table = [
        ("two_layers_state_across_frames", 5, 6, 2, 3, 1, 0, False, (True, True)),
        ("two_steps_per_call", 4, 8, 1, 2, 2, 0, False, (True, True)),
        ("batch_first_3d", 3, 4, 2, 2, 2, 3, True, (True, True)),
        ("sequence_first_3d", 3, 4, 1, 2, 2, 3, False, (True, True)),
        ("only_one_bias_runs_without", 4, 5, 1, 2, 1, 0, False, (True, False)),
        ("four_layers", 3, 4, 4, 2, 1, 0, False, (True, True)),
    ]
    for name, n_in, H, L, frames, S, B, bf, (bi, bh) in table:
        layers, arrays = gru_layers(n_in, H, L, bi, bh)
        if not (bi and bh):
            layers = [(w_ih, w_hh, None, None) for (w_ih, w_hh, _, _) in layers]
        h = np.zeros((L, max(B, 1), H))
        arrays.update({"cfg.input": n_in, "cfg.hidden": H, "cfg.layers": L, "cfg.frames": frames,
                       "cfg.steps": S, "cfg.batch": B, "cfg.batch_first": int(bf)})
        for f in range(frames):
            if B == 0:
                x = rand(S, n_in)
                y, h = ref.gru(x[:, None, :], h, layers)
                arrays[f"x{f}"] = x
                arrays[f"expect{f}"] = y[:, 0, :]
            else:
                x = rand(B, S, n_in) if bf else rand(S, B, n_in)
                seq = x.transpose(1, 0, 2) if bf else x
                y, h = ref.gru(seq, h, layers)
                arrays[f"x{f}"] = x
                arrays[f"expect{f}"] = y.transpose(1, 0, 2) if bf else y
            arrays[f"expect_state{f}"] = h if B else h[:, 0, :]
        write_case(out, index, "gru", name, arrays)


def grouped_linear_cases(out, index):
    for name, shape, n_in, hidden, groups in [
        ("four_groups_3d", (1, 3, 8), 8, 12, 4),
        ("one_group_2d", (2, 6), 6, 5, 1),
        ("hidden_not_multiple", (1, 2, 6), 6, 7, 3),
        ("eight_groups", (1, 1, 16), 16, 8, 8),
    ]:
        per_in, per_out = n_in // groups, hidden // groups
        ws = [rand(per_in, per_out, scale=0.5) for _ in range(groups)]
        bs = [rand(per_out) for _ in range(groups)]
        x = rand(*shape)
        arrays = {"cfg.in": n_in, "cfg.hidden": hidden, "cfg.groups": groups, "x": x}
        for g in range(groups):
            arrays[f"g{g}.weight"] = ws[g]
            arrays[f"g{g}.bias"] = bs[g]
        arrays["expect"] = ref.grouped_linear(x, ws, bs)
        write_case(out, index, "grouped_linear", name, arrays)


def squeezed_gru_cases(out, index):
    for name, n_in, H, L, groups, output, relu, frames in [
        ("output_layer_relu", 8, 6, 2, 2, 4, True, 3),
        ("no_output_no_relu", 6, 4, 1, 2, 0, False, 3),
    ]:
        arrays = {"cfg.input": n_in, "cfg.hidden": H, "cfg.layers": L, "cfg.groups": groups,
                  "cfg.output": output, "cfg.relu": int(relu), "cfg.frames": frames}
        in_w = [rand(n_in // groups, H // groups, scale=0.5) for _ in range(groups)]
        in_b = [rand(H // groups) for _ in range(groups)]
        for g in range(groups):
            arrays[f"in{g}.weight"] = in_w[g]
            arrays[f"in{g}.bias"] = in_b[g]
        layers, gru_arrays = gru_layers(H, H, L)
        arrays.update(gru_arrays)
        if output:
            out_w = [rand(H // groups, output // groups, scale=0.5) for _ in range(groups)]
            out_b = [rand(output // groups) for _ in range(groups)]
            for g in range(groups):
                arrays[f"out{g}.weight"] = out_w[g]
                arrays[f"out{g}.bias"] = out_b[g]
        h = np.zeros((L, 1, H))
        for f in range(frames):
            x = rand(1, 1, n_in)
            y = ref.grouped_linear(x, in_w, in_b)
            if relu:
                y = ref.activation("ReLU", y)
            # batch-first [1, T, H]: the GRU runs over T with batch 1
            seq, h = ref.gru(y.transpose(1, 0, 2), h, layers)
            y = seq.transpose(1, 0, 2)
            if output:
                y = ref.grouped_linear(y, out_w, out_b)
                if relu:
                    y = ref.activation("ReLU", y)
            arrays[f"x{f}"] = x
            arrays[f"expect{f}"] = y
        write_case(out, index, "squeezed_gru", name, arrays)


def pixel_shuffle_cases(out, index):
    for name, cin, c, r, kh, kw, sep, act, norm, T, F in [
        ("dense_relu_norm", 4, 4, 2, 2, 3, False, "ReLU", True, 3, 5),
        ("separable_silu", 4, 2, 2, 1, 3, True, "SiLU", True, 2, 4),
        ("dense_r3_no_activation", 2, 1, 3, 1, 1, False, None, False, 1, 4),
    ]:
        conv_out = r * c
        arrays = {"cfg.in": cin, "cfg.channels": c, "cfg.upscale": r, "cfg.kernel_h": kh, "cfg.kernel_w": kw,
                  "cfg.separable": int(sep), "cfg.activation": act_index(act), "cfg.norm": int(norm)}
        x = rand(1, cin, T, F)
        left = (kw - 1) // 2
        xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (kh - 1, 0), (left, kw - 1 - left)))
        if sep:
            w = rand(cin, kh * kw, scale=0.5)
            b = rand(cin)
            pw = rand(conv_out, cin, scale=0.5)
            pb = rand(conv_out)
            y = ref.conv2d(xp, w, b, groups=cin, kernel=(kh, kw))
            y = ref.conv2d(y, pw, pb)
            arrays.update(weight=w, bias=b, pw_weight=pw, pw_bias=pb)
        else:
            w = rand(conv_out, cin * kh * kw, scale=0.5)
            b = rand(conv_out)
            y = ref.conv2d(xp, w, b, kernel=(kh, kw))
            arrays.update(weight=w, bias=b)
        if norm:
            bn = dict(bn_weight=rand(conv_out), bn_bias=rand(conv_out), bn_mean=rand(conv_out),
                      bn_var=np.abs(rand(conv_out)) + 0.1)
            y = ref.batch_norm(y, bn["bn_weight"], bn["bn_bias"], bn["bn_mean"], bn["bn_var"])
            arrays.update(bn)
        y = ref.activation(act, y)
        arrays["x"] = x
        arrays["expect"] = ref.pixel_shuffle(y, r, c)
        write_case(out, index, "pixel_shuffle", name, arrays)


def complex_filter_cases(out, index):
    for name, B, F, K in [("three_taps", 1, 7, 3), ("batch2_five_taps", 2, 4, 5), ("one_tap", 1, 3, 1)]:
        x = rand(B, 2, F, K)
        w = rand(B, 2, F, K)
        write_case(out, index, "complex_filter", name, {"x": x, "w": w, "expect": ref.complex_filter(x, w)})


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    index = []
    linear_cases(out, index)
    conv_cases(out, index)
    conv_norm_act_cases(out, index)
    gru_cases(out, index)
    grouped_linear_cases(out, index)
    squeezed_gru_cases(out, index)
    pixel_shuffle_cases(out, index)
    complex_filter_cases(out, index)
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(index) + "\n")


if __name__ == "__main__":
    main()
