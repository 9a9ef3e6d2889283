#!/usr/bin/python3
"""Writes the operator cases of the speech-scan engine's tests: for each case a small ONNX model
(<case>.onnx) and its numpy answer (<case>.golden: the input and every expected output).

    tools/scan_engine_goldens.py tests/capture/scan/engine/goldens

The answers come from plain numpy written from the ONNX operator definitions (float64 sums for
convolutions and products), never from the engine. The output is deterministic.

Golden layout, little endian: b"MGLD", then one tensor for the input and, after a u32 count, one
tensor per graph output. A tensor is u32 type (0 f32, 1 int8, 2 uint8), u32 rank, rank x i64 dims, data.
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RNG = np.random.default_rng(20261217)
TYPES = {np.float32: (0, TensorProto.FLOAT), np.int8: (1, TensorProto.INT8), np.uint8: (2, TensorProto.UINT8)}


def tensor_bytes(a):
    code = TYPES[a.dtype.type][0]
    head = struct.pack("<II", code, a.ndim) + b"".join(struct.pack("<q", d) for d in a.shape)
    return head + np.ascontiguousarray(a).astype(a.dtype.newbyteorder("<")).tobytes()


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def write_case(folder, name, x, nodes, inits, outputs):
    """outputs: list of (name, numpy array) expected."""
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info(n, TYPES[a.dtype.type][1], list(a.shape)) for n, a in outputs],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    with open(os.path.join(folder, name + ".onnx"), "wb") as f:
        f.write(model.SerializeToString())
    with open(os.path.join(folder, name + ".golden"), "wb") as f:
        f.write(b"MGLD" + tensor_bytes(x.astype(np.float32)) + struct.pack("<I", len(outputs)))
        for _, a in outputs:
            f.write(tensor_bytes(a))


def rand(*shape, lo=-2.0, hi=2.0):
    return RNG.uniform(lo, hi, size=shape).astype(np.float32)


# ---- numpy references ----

def quantize(x, scale, zp, axis, dtype):
    lo, hi = (-128, 127) if dtype == np.int8 else (0, 255)
    if np.ndim(scale) == 1:
        shape = [1] * x.ndim
        shape[axis] = -1
        scale = scale.reshape(shape)
        zp = zp.reshape(shape)
    q = np.rint(x / scale.astype(np.float32)) + zp.astype(np.float32)
    return np.clip(q, lo, hi).astype(dtype)


def dequantize(q, scale, zp, axis):
    if np.ndim(scale) == 1:
        shape = [1] * q.ndim
        shape[axis] = -1
        scale = scale.reshape(shape)
        zp = zp.reshape(shape)
    return ((q.astype(np.int32) - zp.astype(np.int32)).astype(np.float32) * scale).astype(np.float32)


def conv(x, w, b, strides, pads, dil, group):
    """x [N,C,*sp], w [M,C/g,*k]; pads [begin..., end...]."""
    sp = x.ndim - 2
    xp = np.pad(x.astype(np.float64), [(0, 0), (0, 0)] + [(pads[i], pads[i + sp]) for i in range(sp)])
    n, c = x.shape[:2]
    m = w.shape[0]
    k = w.shape[2:]
    out_sp = [(xp.shape[2 + i] - ((k[i] - 1) * dil[i] + 1)) // strides[i] + 1 for i in range(sp)]
    out = np.zeros([n, m] + out_sp)
    cg, mg = c // group, m // group
    for o in range(m):
        g = o // mg
        for idx in np.ndindex(*out_sp):
            sl = tuple(slice(idx[i] * strides[i], idx[i] * strides[i] + (k[i] - 1) * dil[i] + 1, dil[i]) for i in range(sp))
            patch = xp[(slice(None), slice(g * cg, (g + 1) * cg)) + sl]
            out[(slice(None), o) + idx] = np.tensordot(patch, w[o].astype(np.float64), axes=(list(range(1, sp + 2)), list(range(sp + 1))))
    if b is not None:
        out += b.reshape([1, m] + [1] * sp)
    return out.astype(np.float32)


def same_pads(in_sp, k, strides, dil, upper):
    pads_b, pads_e = [], []
    for i in range(len(in_sp)):
        o = -(-in_sp[i] // strides[i])
        total = max(0, (o - 1) * strides[i] + (k[i] - 1) * dil[i] + 1 - in_sp[i])
        small, large = total // 2, total - total // 2
        pads_b.append(small if upper else large)
        pads_e.append(large if upper else small)
    return pads_b + pads_e


def slice_ref(x, starts, ends, axes, steps):
    sl = [slice(None)] * x.ndim
    for s, e, a, st in zip(starts, ends, axes, steps):
        dim = x.shape[a]
        # numpy slicing treats huge bounds like ONNX clamping
        sl[a] = slice(max(min(s, dim), -dim - 1) if st < 0 else s, None if (st < 0 and e < -dim) else e, st)
    return x[tuple(sl)]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    mk = helper.make_node

    # element-wise arithmetic
    x = rand(2, 3, 4)
    c = rand(3, 1)
    write_case(folder, "add_broadcast", x, [mk("Add", ["x", "c"], ["y"])], [const("c", c)], [("y", x + c)])
    x = rand(5, 7)
    write_case(folder, "mul_scalar", x, [mk("Mul", ["x", "c"], ["y"])], [const("c", np.float32(-1.75))], [("y", x * np.float32(-1.75))])
    x = rand(3, 4)
    c = rand(2, 1, 4)
    write_case(folder, "mul_broadcast_both", x, [mk("Mul", ["c", "x"], ["y"])], [const("c", c)], [("y", c * x)])
    x = rand(4, 6)
    write_case(folder, "mul_runtime_pair", x,
               [mk("Split", ["x"], ["a", "b"], axis=1), mk("Mul", ["a", "b"], ["y"])], [],
               [("y", x[:, :3] * x[:, 3:])])
    x = rand(6, 5)
    write_case(folder, "pow_two", x, [mk("Pow", ["x", "c"], ["y"])], [const("c", np.float32(2.0))], [("y", np.power(x, np.float32(2.0)))])
    x = rand(6, 5, lo=0.01, hi=9.0)
    write_case(folder, "pow_fraction", x, [mk("Pow", ["x", "c"], ["y"])], [const("c", np.float32(0.37))], [("y", np.power(x, np.float32(0.37)))])
    write_case(folder, "sqrt", x, [mk("Sqrt", ["x"], ["y"])], [], [("y", np.sqrt(x))])
    write_case(folder, "log", x, [mk("Log", ["x"], ["y"])], [], [("y", np.log(x))])
    x = np.concatenate([rand(20, lo=-8, hi=8), np.array([-100, -30, 0, 30, 100], np.float32)])
    write_case(folder, "sigmoid", x, [mk("Sigmoid", ["x"], ["y"])], [], [("y", (1 / (1 + np.exp(-x.astype(np.float64)))).astype(np.float32))])
    x = rand(4, 5, lo=-10, hi=10)
    write_case(folder, "clip_min_max", x, [mk("Clip", ["x", "lo", "hi"], ["y"])],
               [const("lo", np.float32(0.0)), const("hi", np.float32(6.0))], [("y", np.clip(x, 0, 6))])
    write_case(folder, "clip_min_only", x, [mk("Clip", ["x", "lo"], ["y"])], [const("lo", np.float32(-1.5))], [("y", np.maximum(x, -1.5))])

    # quantizing: halves land exactly on .5 and must round to even; large values saturate
    scale = np.float32(0.5)
    x = np.array([0.25, 0.75, 1.25, -0.25, -0.75, -1.25, 0.0, 63.0, 63.75, 64.0, 1000.0, -1000.0, -64.0, -64.25, 0.3, -0.3], np.float32)
    write_case(folder, "quantize_int8_half_even", x, [mk("QuantizeLinear", ["x", "s", "z"], ["y"])],
               [const("s", scale), const("z", np.int8(0))], [("y", quantize(x, scale, np.int8(0), 0, np.int8))])
    write_case(folder, "quantize_int8_zero_point", x, [mk("QuantizeLinear", ["x", "s", "z"], ["y"])],
               [const("s", scale), const("z", np.int8(-3))], [("y", quantize(x, scale, np.int8(-3), 0, np.int8))])
    write_case(folder, "quantize_uint8_default", x, [mk("QuantizeLinear", ["x", "s"], ["y"])],
               [const("s", scale)], [("y", quantize(x, scale, np.uint8(0), 0, np.uint8))])
    x = rand(2, 3, 4, lo=-3, hi=3)
    s3 = np.array([0.01, 0.05, 0.2], np.float32)
    z3 = np.array([0, 5, -7], np.int8)
    q = quantize(x, s3, z3, 1, np.int8)
    write_case(folder, "quantize_per_axis", x, [mk("QuantizeLinear", ["x", "s", "z"], ["y"], axis=1)],
               [const("s", s3), const("z", z3)], [("y", q)])
    write_case(folder, "quantize_dequantize_per_axis", x,
               [mk("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1), mk("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)],
               [const("s", s3), const("z", z3)], [("y", dequantize(q, s3, z3, 1))])
    su = np.float32(0.02)
    zu = np.uint8(128)
    qu = quantize(x, su, zu, 0, np.uint8)
    write_case(folder, "quantize_dequantize_uint8", x,
               [mk("QuantizeLinear", ["x", "s", "z"], ["q"]), mk("DequantizeLinear", ["q", "s", "z"], ["y"])],
               [const("s", su), const("z", zu)], [("y", dequantize(qu, su, zu, 0))])

    # shapes
    x = rand(2, 3, 4)
    write_case(folder, "reshape_copy_and_infer", x, [mk("Reshape", ["x", "shape"], ["y"])],
               [const("shape", np.array([0, -1, 2], np.int64))], [("y", x.reshape(2, 6, 2))])
    x = rand(1, 3, 1, 5)
    write_case(folder, "squeeze_axes", x, [mk("Squeeze", ["x", "axes"], ["y"])],
               [const("axes", np.array([0, -2], np.int64))], [("y", x.reshape(3, 5))])
    x = rand(2, 3, 4, 5)
    write_case(folder, "transpose_perm", x, [mk("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])], [], [("y", x.transpose(0, 2, 3, 1))])
    write_case(folder, "transpose_default", x[0], [mk("Transpose", ["x"], ["y"])], [], [("y", x[0].transpose())])
    x = rand(5, 8, 6)
    write_case(folder, "slice_steps_and_clamps", x, [mk("Slice", ["x", "st", "en", "ax", "sp"], ["y"])],
               [const("st", np.array([1, -1, 0], np.int64)), const("en", np.array([1000, -7, -2], np.int64)),
                const("ax", np.array([0, 1, -1], np.int64)), const("sp", np.array([2, -2, 1], np.int64))],
               [("y", x[1:1000:2, -1:-7:-2, 0:-2])])
    write_case(folder, "slice_default_axes", x, [mk("Slice", ["x", "st", "en"], ["y"])],
               [const("st", np.array([2, 3], np.int64)), const("en", np.array([4, 5], np.int64))], [("y", x[2:4, 3:5])])
    x = rand(2, 3, 4)
    write_case(folder, "pad_constant", x, [mk("Pad", ["x", "p", "v"], ["y"])],
               [const("p", np.array([0, 1, 2, 1, 0, 3], np.int64)), const("v", np.float32(0.5))],
               [("y", np.pad(x, [(0, 1), (1, 0), (2, 3)], constant_values=0.5))])
    write_case(folder, "pad_reflect", x, [mk("Pad", ["x", "p"], ["y"], mode="reflect")],
               [const("p", np.array([0, 2, 1, 0, 1, 3], np.int64))], [("y", np.pad(x, [(0, 0), (2, 1), (1, 3)], mode="reflect"))])
    write_case(folder, "pad_edge_and_crop", x, [mk("Pad", ["x", "p"], ["y"], mode="edge")],
               [const("p", np.array([1, 0, 2, 0, -1, 1], np.int64))], [("y", np.pad(x, [(1, 0), (0, 0), (2, 1)], mode="edge")[:, :2, :])])
    x = rand(3, 5, 2)
    idx = np.array([[4, 0], [-1, 2]], np.int64)
    write_case(folder, "gather_axis1", x, [mk("Gather", ["x", "i"], ["y"], axis=1)], [const("i", idx)], [("y", np.take(x, idx % 5, axis=1))])
    write_case(folder, "gather_scalar_index", x, [mk("Gather", ["x", "i"], ["y"], axis=0)],
               [const("i", np.array(2, np.int64))], [("y", x[2])])
    x = rand(2, 7, 3)
    write_case(folder, "split_sizes", x, [mk("Split", ["x", "s"], ["a", "b", "c"], axis=1)],
               [const("s", np.array([1, 4, 2], np.int64))], [("a", x[:, :1]), ("b", x[:, 1:5]), ("c", x[:, 5:])])
    x = rand(2, 3, 5, 4)
    write_case(folder, "global_average_pool", x, [mk("GlobalAveragePool", ["x"], ["y"])], [],
               [("y", x.astype(np.float64).mean(axis=(2, 3), keepdims=True).astype(np.float32))])

    # convolutions
    x = rand(1, 3, 9, 8)
    w = rand(4, 3, 3, 3)
    b = rand(4)
    write_case(folder, "conv_pads_strides_bias", x, [mk("Conv", ["x", "w", "b"], ["y"], pads=[1, 0, 2, 1], strides=[2, 1])],
               [const("w", w), const("b", b)], [("y", conv(x, w, b, [2, 1], [1, 0, 2, 1], [1, 1], 1))])
    x = rand(1, 4, 7, 6)
    w = rand(4, 1, 3, 3)
    write_case(folder, "conv_depthwise_same_upper", x, [mk("Conv", ["x", "w"], ["y"], group=4, strides=[2, 2], auto_pad="SAME_UPPER")],
               [const("w", w)], [("y", conv(x, w, None, [2, 2], same_pads([7, 6], [3, 3], [2, 2], [1, 1], True), [1, 1], 4))])
    write_case(folder, "conv_depthwise_same_lower", x, [mk("Conv", ["x", "w"], ["y"], group=4, strides=[2, 2], auto_pad="SAME_LOWER")],
               [const("w", w)], [("y", conv(x, w, None, [2, 2], same_pads([7, 6], [3, 3], [2, 2], [1, 1], False), [1, 1], 4))])
    x = rand(2, 4, 8, 8)
    w = rand(6, 2, 2, 3)
    write_case(folder, "conv_groups_dilations", x, [mk("Conv", ["x", "w"], ["y"], group=2, dilations=[2, 3], pads=[1, 1, 1, 1])],
               [const("w", w)], [("y", conv(x, w, None, [1, 1], [1, 1, 1, 1], [2, 3], 2))])
    x = rand(1, 2, 11)
    w = rand(3, 2, 4)
    write_case(folder, "conv_1d_valid", x, [mk("Conv", ["x", "w"], ["y"], auto_pad="VALID", strides=[2])],
               [const("w", w)], [("y", conv(x, w, None, [2], [0, 0], [1], 1))])
    # weights kept as int8 behind a per-channel DequantizeLinear: folded at load
    x = rand(1, 3, 6, 6)
    wq = RNG.integers(-127, 128, size=(5, 3, 1, 1)).astype(np.int8)
    ws = np.array([0.01, 0.02, 0.005, 0.03, 0.015], np.float32)
    wz = np.zeros(5, np.int8)
    w = dequantize(wq, ws, wz, 0)
    write_case(folder, "conv_quantized_weights", x,
               [mk("DequantizeLinear", ["wq", "ws", "wz"], ["w"], axis=0), mk("Conv", ["x", "w"], ["y"])],
               [const("wq", wq), const("ws", ws), const("wz", wz)], [("y", conv(x, w, None, [1, 1], [0, 0, 0, 0], [1, 1], 1))])

    # a Clip right after a Conv (applied by the convolution), and one whose Conv output is read twice
    x = rand(1, 3, 6, 6)
    w = rand(4, 3, 3, 3)
    b = rand(4)
    y = conv(x, w, b, [1, 1], [1, 1, 1, 1], [1, 1], 1)
    write_case(folder, "conv_then_clip", x, [mk("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), mk("Clip", ["c", "lo", "hi"], ["y"])],
               [const("w", w), const("b", b), const("lo", np.float32(0.0)), const("hi", np.float32(1.5))], [("y", np.clip(y, 0, 1.5))])
    write_case(folder, "conv_clip_shared", x,
               [mk("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), mk("Clip", ["c", "lo"], ["k"]), mk("Add", ["k", "c"], ["y"])],
               [const("w", w), const("b", b), const("lo", np.float32(0.0))], [("y", np.maximum(y, 0) + y)])

    # matrix products
    x = rand(3, 5)
    w = rand(5, 4)
    write_case(folder, "matmul_2d", x, [mk("MatMul", ["x", "w"], ["y"])], [const("w", w)],
               [("y", (x.astype(np.float64) @ w).astype(np.float32))])
    x = rand(2, 1, 3, 4)
    w = rand(3, 4, 5)
    write_case(folder, "matmul_batch_broadcast", x, [mk("MatMul", ["x", "w"], ["y"])], [const("w", w)],
               [("y", np.matmul(x.astype(np.float64), w).astype(np.float32))])
    x = rand(2, 3, 4)
    v = rand(4)
    write_case(folder, "matmul_vector", x, [mk("MatMul", ["x", "v"], ["y"])], [const("v", v)],
               [("y", np.matmul(x.astype(np.float64), v).astype(np.float32))])
    x = rand(6, 4)
    write_case(folder, "matmul_runtime_pair", x,
               [mk("Split", ["x"], ["a", "b"], axis=0), mk("Transpose", ["b"], ["bt"]), mk("MatMul", ["a", "bt"], ["y"])], [],
               [("y", (x[:3].astype(np.float64) @ x[3:].T).astype(np.float32))])

    # chains of convolutions: values read only by convolutions stay in oneDNN's layouts, a Clip after
    # a Conv is applied by it, and values read by our own operators or given out are plain
    x = rand(1, 20, 9, 7)
    w1, b1 = rand(24, 20, 3, 3, lo=-0.3, hi=0.3), rand(24)
    w2 = rand(24, 1, 3, 3)
    w3, b3 = rand(18, 24, 1, 1, lo=-0.5, hi=0.5), rand(18)
    w4 = rand(16, 9, 3, 3, lo=-0.5, hi=0.5)
    w5 = rand(8, 18, 1, 1)
    a1 = np.clip(conv(x, w1, b1, [1, 1], [1, 1, 1, 1], [1, 1], 1), 0, 6)
    a2 = np.maximum(conv(a1, w2, None, [2, 2], same_pads([9, 7], [3, 3], [2, 2], [1, 1], True), [1, 1], 24), 0)
    a3 = np.clip(conv(a2, w3, b3, [1, 1], [0, 0, 0, 0], [1, 1], 1), -1, 1)
    write_case(folder, "conv_chain_2d", x,
               [mk("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]), mk("Clip", ["c1", "zero", "six"], ["a1"]),
                mk("Conv", ["a1", "w2"], ["c2"], group=24, strides=[2, 2], auto_pad="SAME_UPPER"), mk("Clip", ["c2", "zero"], ["a2"]),
                mk("Conv", ["a2", "w3", "b3"], ["c3"]), mk("Clip", ["c3", "minus_one", "one"], ["a3"]),
                mk("Conv", ["a3", "w4"], ["y"], group=2, pads=[1, 1, 1, 1]), mk("Conv", ["a3", "w5"], ["z"]),
                mk("GlobalAveragePool", ["a2"], ["g"])],
               [const("w1", w1), const("b1", b1), const("w2", w2), const("w3", w3), const("b3", b3), const("w4", w4),
                const("w5", w5), const("zero", np.float32(0)), const("six", np.float32(6)),
                const("minus_one", np.float32(-1)), const("one", np.float32(1))],
               [("y", conv(a3, w4, None, [1, 1], [1, 1, 1, 1], [1, 1], 2)), ("z", conv(a3, w5, None, [1, 1], [0, 0, 0, 0], [1, 1], 1)),
                ("g", a2.astype(np.float64).mean(axis=(2, 3), keepdims=True).astype(np.float32))])
    x = rand(1, 20, 30)
    w1, b1 = rand(24, 20, 5, lo=-0.3, hi=0.3), rand(24)
    w2, b2 = rand(32, 24, 5, lo=-0.3, hi=0.3), rand(32)
    c = rand(32, 1)
    a1 = np.clip(conv(x, w1, b1, [2], [2, 2], [1], 1), 0, 6)
    a2 = np.clip(conv(a1, w2, b2, [2], [2, 2], [1], 1), 0, 6)
    write_case(folder, "conv_chain_1d", x,
               [mk("Conv", ["x", "w1", "b1"], ["c1"], strides=[2], pads=[2, 2]), mk("Clip", ["c1", "zero", "six"], ["a1"]),
                mk("Conv", ["a1", "w2", "b2"], ["c2"], strides=[2], pads=[2, 2]), mk("Clip", ["c2", "zero", "six"], ["a2"]),
                mk("Add", ["a2", "c"], ["y"])],
               [const("w1", w1), const("b1", b1), const("w2", w2), const("b2", b2), const("c", c),
                const("zero", np.float32(0)), const("six", np.float32(6))], [("y", a2 + c)])

    # subtraction, both ways round a broadcast; and frames gathered by constant indices that run
    # forwards, backwards, stand alone and end in a padded zero (the speech model's folded DFT)
    x = rand(3, 4)
    c = rand(2, 1, 4)
    write_case(folder, "sub_broadcast_both_ways", x, [mk("Sub", ["x", "c"], ["a"]), mk("Sub", ["c", "x"], ["b"])],
               [const("c", c)], [("a", x - c), ("b", c - x)])
    x = rand(34)
    first = np.arange(3)[:, None] * 5 + np.arange(1, 13)[None, :]
    mirrored = np.arange(3)[:, None] * 5 + 24 - np.arange(1, 13)[None, :]
    mirrored[:, -1] = 34
    odd = np.array([[4, 4, 0, 33, 32, 3, 34, 34, 7, 9, 8, 30]])
    idx = np.concatenate([first, mirrored, odd]).astype(np.int32)
    xz = np.append(x, np.float32(0))
    write_case(folder, "gather_frames_of_padded", x,
               [mk("Pad", ["x", "p"], ["xz"]), mk("Gather", ["xz", "i"], ["f"]), mk("Add", ["f", "f"], ["y"])],
               [const("p", np.array([0, 1], np.int64)), const("i", idx)], [("y", xz[idx] + xz[idx])])

    # a Transpose of the last two dimensions read only by a 1-D Conv (which reads its input as it
    # is, channels last), and one read by a Conv and by an Add as well
    x = rand(1, 7, 5)
    w, b = rand(4, 5, 3), rand(4)
    t = x.transpose(0, 2, 1)
    y = np.clip(conv(t, w, b, [1], [1, 1], [1], 1), 0, 6)
    write_case(folder, "transpose_into_conv_1d", x,
               [mk("Transpose", ["x"], ["t"], perm=[0, 2, 1]), mk("Conv", ["t", "w", "b"], ["c"], pads=[1, 1]),
                mk("Clip", ["c", "zero", "six"], ["y"])],
               [const("w", w), const("b", b), const("zero", np.float32(0)), const("six", np.float32(6))], [("y", y)])
    write_case(folder, "transpose_into_conv_and_add", x,
               [mk("Transpose", ["x"], ["t"], perm=[0, 2, 1]), mk("Conv", ["t", "w", "b"], ["y"], pads=[1, 1]),
                mk("Add", ["t", "t"], ["z"])],
               [const("w", w), const("b", b)], [("y", conv(t, w, b, [1], [1, 1], [1], 1)), ("z", t + t)])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "goldens")
