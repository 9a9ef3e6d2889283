#!/usr/bin/python3
"""Writes a benchmark model of the size of a MobileNet-v1 sound classifier on a 96x64 log-mel patch
(about 3.7 M int8 weights behind DequantizeLinear, about 70 M multiply-adds), with random weights. It
measures speed only; its answers mean nothing. With FLOAT.onnx it also writes the same model with the
weights already dequantized to floats, for runtimes that would otherwise dequantize them on every run.

    tools/make_bench_model.py OUT.onnx [FLOAT.onnx]
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# (kind, stride, output channels): a 3x3 conv, then depthwise-separable pairs
LAYERS = [("conv", 2, 32), ("sep", 1, 64), ("sep", 2, 128), ("sep", 1, 128), ("sep", 2, 256), ("sep", 1, 256),
          ("sep", 2, 512)] + [("sep", 1, 512)] * 5 + [("sep", 2, 1024), ("sep", 1, 1024)]


def main(out, float_out=None):
    rng = np.random.default_rng(96064)
    inits, nodes = [], []
    macs = 0
    weights = 0

    def qweight(name, shape):
        nonlocal weights
        q = rng.integers(-127, 128, size=shape).astype(np.int8)
        fan_in = int(np.prod(shape[1:]))
        s = np.full(shape[0], np.sqrt(2.0 / fan_in) / 64, np.float32)
        inits.extend([numpy_helper.from_array(q, name + "_q"), numpy_helper.from_array(s, name + "_s"),
                      numpy_helper.from_array(np.zeros(shape[0], np.int8), name + "_z")])
        nodes.append(helper.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"], [name], axis=0))
        weights += q.size

    inits.append(numpy_helper.from_array(np.float32(0.0), "zero"))
    inits.append(numpy_helper.from_array(np.float32(6.0), "six"))
    x, c, h, w = "patch", 1, 96, 64
    for i, (kind, stride, oc) in enumerate(LAYERS):
        convs = [(f"l{i}", 3, c, oc, stride, 1)] if kind == "conv" else \
            [(f"l{i}dw", 3, c, c, stride, c), (f"l{i}pw", 1, c, oc, 1, 1)]
        for name, k, ic, o, st, groups in convs:
            qweight(name + "_w", (o, ic // groups, k, k))
            inits.append(numpy_helper.from_array(np.zeros(o, np.float32), name + "_b"))
            nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [name + "_y"], kernel_shape=[k, k],
                                          strides=[st, st], group=groups, auto_pad="SAME_UPPER"))
            nodes.append(helper.make_node("Clip", [name + "_y", "zero", "six"], [name + "_a"]))
            h, w = -(-h // st), -(-w // st)
            macs += h * w * o * (ic // groups) * k * k
            x = name + "_a"
        c = oc
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["pooled"]))
    inits.append(numpy_helper.from_array(np.array([1, c], np.int64), "flat"))
    nodes.append(helper.make_node("Reshape", ["pooled", "flat"], ["emb"]))
    qweight("fc_t", (521, c))
    nodes.append(helper.make_node("Transpose", ["fc_t"], ["fc"], perm=[1, 0]))
    nodes.append(helper.make_node("MatMul", ["emb", "fc"], ["logits"]))
    nodes.append(helper.make_node("Sigmoid", ["logits"], ["scores"]))
    macs += c * 521

    def save(nodes, inits, path):
        graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("patch", TensorProto.FLOAT, [1, 1, 96, 64])],
                                  [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 521])], initializer=inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, path)

    save(nodes, inits, out)
    if float_out:
        values = {t.name: numpy_helper.to_array(t) for t in inits}
        dq = [n for n in nodes if n.op_type == "DequantizeLinear"]
        dropped = {i for n in dq for i in n.input}
        floats = [t for t in inits if t.name not in dropped]
        for n in dq:
            q, s, z = (values[i] for i in n.input)
            shape = (-1,) + (1,) * (q.ndim - 1)
            w = (q.astype(np.int32) - z.astype(np.int32).reshape(shape)).astype(np.float32) * s.reshape(shape)
            floats.append(numpy_helper.from_array(w.astype(np.float32), n.output[0]))
        save([n for n in nodes if n.op_type != "DequantizeLinear"], floats, float_out)
    print(f"{weights} int8 weights, {macs} multiply-adds per run", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
