"""The model file: the ONNX graph written from a fitted network, and the networks read back from a
file with a numpy mirror of its graph."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .common import BINS, CLASSES, EPS, FRAME, MELS, STRIDE, WIN
from .features import (
    DFT_COS_Q, DFT_COS_S, DFT_SIN_Q, DFT_SIN_S, DFT_USED, FRAME_AT, FRAME_MIRROR_AT, MEL, SOUND_SCALE,
    frame_weighted_flatness, quant_per_channel,
)
from .fit import Ensemble, GATE_SLOPE, Net, OUT, member_prefix, members_of


# ---------------------------------------------------------------- export

NET_TENSORS = ("neg_mean", "inv_std") + tuple(f"{n}{i}{x}" for i in range(1, OUT + 1)
                                              for n, x in (("w", "_q"), ("w", "_s"), ("b", "")))


def kept_tensor(name):
    """Whether a tensor of a model file belongs to its fitted networks (kept as it is by --net)."""
    if name in NET_TENSORS:
        return True
    head, _, rest = name.partition("_")
    return head[:1] == "m" and head[1:].isdigit() and rest in NET_TENSORS


def export(net, path, threshold, kept=None):
    """Writes the graph of one network or of an ensemble (the members' logits summed before the one
    bias and the gate); with kept (name -> tensor of a saved model file), the networks' tensors are
    those, byte for byte, so only the gate's constants change."""
    members = members_of(net)
    first = members[0]

    def own_scaling(m):  # a member fitted on windows made elsewhere scales its input its own way
        return not (np.array_equal(m.mean, first.mean) and np.array_equal(m.std, first.std))
    quants = []
    for m in members:
        out = len(m.convs) + 1
        quant = {}
        for i, (cin, cout, k, _) in enumerate(m.convs, 1):
            quant[i] = quant_per_channel(m.p[f"w{i}"].reshape(cout, cin, k))
        wo = np.zeros((m.convs[-1][1], CLASSES), np.float32)
        wo[:, 0] = m.p[f"w{out}"]
        quant[out] = quant_per_channel(wo.T)
        quants.append(quant)
    bo = np.full(CLASSES, -9.0, np.float32)
    bo[0] = np.float32(sum(float(m.p[f"b{len(m.convs) + 1}"][0]) for m in members))
    gate_w = np.zeros(CLASSES, np.float32)
    gate_w[0] = GATE_SLOPE
    inits = [
        numpy_helper.from_array(np.array([0, 1], np.int64), "pad_one"),
        numpy_helper.from_array(FRAME_AT, "frame_at"), numpy_helper.from_array(FRAME_MIRROR_AT, "frame_mirror_at"),
        numpy_helper.from_array(DFT_COS_Q, "dft_cos_q"), numpy_helper.from_array(DFT_COS_S, "dft_cos_s"),
        numpy_helper.from_array(np.zeros(len(DFT_COS_S), np.int8), "dft_cos_z"),
        numpy_helper.from_array(DFT_SIN_Q, "dft_sin_q"), numpy_helper.from_array(DFT_SIN_S, "dft_sin_s"),
        numpy_helper.from_array(np.zeros(len(DFT_SIN_S), np.int8), "dft_sin_z"),
        numpy_helper.from_array(np.float32(2.0), "two"),
        numpy_helper.from_array(np.ascontiguousarray(MEL[DFT_USED]), "mel_used"),
        numpy_helper.from_array(np.float32(EPS), "eps"),
        numpy_helper.from_array(np.array([1, 1, 96 * MELS], np.int64), "shape_flat"),
        numpy_helper.from_array(np.float32(-1.0), "minus_one"),
        numpy_helper.from_array(np.array([1, 96, MELS], np.int64), "shape_lm"),
        numpy_helper.from_array((-first.mean).astype(np.float32), "neg_mean"),
        numpy_helper.from_array((1 / first.std).astype(np.float32), "inv_std"),
        numpy_helper.from_array(np.float32(0.0), "zero"), numpy_helper.from_array(np.float32(6.0), "six"),
        numpy_helper.from_array(np.array([2], np.int64), "axis2"),
    ]
    for k, (m, quant) in enumerate(zip(members, quants), 1):
        pre, out = member_prefix(k), len(m.convs) + 1
        if own_scaling(m):
            inits += [numpy_helper.from_array((-m.mean).astype(np.float32), f"{pre}neg_mean"),
                      numpy_helper.from_array((1 / m.std).astype(np.float32), f"{pre}inv_std")]
        for i in range(1, out + 1):
            q, sc, _ = quant[i]
            inits += [numpy_helper.from_array(q, f"{pre}w{i}_q"), numpy_helper.from_array(sc, f"{pre}w{i}_s"),
                      numpy_helper.from_array(np.zeros(len(sc), np.int8), f"{pre}w{i}_z")]
            if i < out:
                inits.append(numpy_helper.from_array(m.p[f"b{i}"], f"{pre}b{i}"))
            elif k == 1:
                inits.append(numpy_helper.from_array(bo, f"b{out}"))
    inits += [
        numpy_helper.from_array(np.float32(-threshold), "neg_flat_threshold"),
        numpy_helper.from_array(np.array([1, 1, 96], np.int64), "shape_frames"),
        numpy_helper.from_array(np.array([1, 1], np.int64), "shape_one"),
        numpy_helper.from_array(gate_w, "gate_w"),
        numpy_helper.from_array(np.float32(-np.log(np.float32(EPS))), "neg_log_eps"),
        numpy_helper.from_array(np.float32(SOUND_SCALE), "sound_scale"),
        numpy_helper.from_array(np.float32(1.0), "one"),
        numpy_helper.from_array(np.float32(1e-6), "tiny"),
    ]
    if kept is not None:
        inits = [kept[i.name] if kept_tensor(i.name) else i for i in inits]
    mk = helper.make_node
    nodes = [
        # the windowed DFT of 96 frames, folded (folded_dft): [1,96,184] of power in the bins used
        mk("Pad", ["waveform_binary", "pad_one"], ["wave_padded"]),
        mk("Gather", ["wave_padded", "frame_at"], ["frame_first"]),
        mk("Gather", ["wave_padded", "frame_mirror_at"], ["frame_mirrored"]),
        mk("Add", ["frame_first", "frame_mirrored"], ["frame_even"]),
        mk("Sub", ["frame_first", "frame_mirrored"], ["frame_odd"]),
        mk("DequantizeLinear", ["dft_cos_q", "dft_cos_s", "dft_cos_z"], ["dft_cos_t"], axis=0),
        mk("Transpose", ["dft_cos_t"], ["dft_cos"], perm=[1, 0]),
        mk("DequantizeLinear", ["dft_sin_q", "dft_sin_s", "dft_sin_z"], ["dft_sin_t"], axis=0),
        mk("Transpose", ["dft_sin_t"], ["dft_sin"], perm=[1, 0]),
        mk("MatMul", ["frame_even", "dft_cos"], ["re"]),
        mk("MatMul", ["frame_odd", "dft_sin"], ["im"]),
        mk("Pow", ["re", "two"], ["re2"]),
        mk("Pow", ["im", "two"], ["im2"]),
        mk("Add", ["re2", "im2"], ["power_t"]),
        mk("MatMul", ["power_t", "mel_used"], ["mel_power"]),
        mk("Add", ["mel_power", "eps"], ["mel_eps"]),
        mk("Log", ["mel_eps"], ["log_mel"]),
        # spectral flatness of each frame, averaged over the window: the gate on the speech score
        mk("GlobalAveragePool", ["log_mel"], ["frame_mean_log"]),
        mk("GlobalAveragePool", ["mel_eps"], ["frame_mean_power"]),
        mk("Log", ["frame_mean_power"], ["frame_log_mean"]),
        mk("Mul", ["frame_log_mean", "minus_one"], ["frame_neg_log_mean"]),
        mk("Add", ["frame_mean_log", "frame_neg_log_mean"], ["frame_flatness"]),
        # frames of digital silence count for nothing in that average
        mk("Add", ["frame_log_mean", "neg_log_eps"], ["frame_over_floor"]),
        mk("Mul", ["frame_over_floor", "sound_scale"], ["frame_sound_scaled"]),
        mk("Clip", ["frame_sound_scaled", "zero", "one"], ["frame_sound"]),
        mk("Mul", ["frame_flatness", "frame_sound"], ["frame_flatness_heard"]),
        mk("Reshape", ["frame_flatness_heard", "shape_frames"], ["frame_flatness_row"]),
        mk("GlobalAveragePool", ["frame_flatness_row"], ["flatness_sum"]),
        mk("Reshape", ["frame_sound", "shape_frames"], ["frame_sound_row"]),
        mk("GlobalAveragePool", ["frame_sound_row"], ["sound_share"]),
        mk("Add", ["sound_share", "tiny"], ["sound_share_tiny"]),
        mk("Pow", ["sound_share_tiny", "minus_one"], ["inv_sound_share"]),
        mk("Mul", ["flatness_sum", "inv_sound_share"], ["flatness"]),
        mk("Add", ["flatness", "neg_flat_threshold"], ["flatness_over"]),
        mk("Clip", ["flatness_over", "", "zero"], ["flatness_under"]),
        mk("Reshape", ["flatness_under", "shape_one"], ["flatness_flat"]),
        mk("Mul", ["flatness_flat", "gate_w"], ["gate_logits"]),
        # level normalisation: subtract the window's mean log power
        mk("Reshape", ["log_mel", "shape_flat"], ["lm_flat"]),
        mk("GlobalAveragePool", ["lm_flat"], ["lm_mean"]),
        mk("Mul", ["lm_mean", "minus_one"], ["lm_neg_mean"]),
        mk("Reshape", ["lm_flat", "shape_lm"], ["lm_back"]),
        mk("Add", ["lm_back", "lm_neg_mean"], ["lm_level"]),
        mk("Add", ["lm_level", "neg_mean"], ["lm_centred"]),
        mk("Mul", ["lm_centred", "inv_std"], ["lm_norm"]),
        mk("Transpose", ["lm_norm"], ["feat"], perm=[0, 2, 1]),
    ]
    summed = None
    for k, m in enumerate(members, 1):
        pre, out = member_prefix(k), len(m.convs) + 1
        prev = "feat"
        if own_scaling(m):
            nodes += [
                mk("Add", ["lm_level", f"{pre}neg_mean"], [f"{pre}lm_centred"]),
                mk("Mul", [f"{pre}lm_centred", f"{pre}inv_std"], [f"{pre}lm_norm"]),
                mk("Transpose", [f"{pre}lm_norm"], [f"{pre}feat"], perm=[0, 2, 1]),
            ]
            prev = f"{pre}feat"
        for i, (_, _, ks, stride) in enumerate(m.convs, 1):
            nodes += [
                mk("DequantizeLinear", [f"{pre}w{i}_q", f"{pre}w{i}_s", f"{pre}w{i}_z"], [f"{pre}w{i}"], axis=0),
                mk("Conv", [prev, f"{pre}w{i}", f"{pre}b{i}"], [f"{pre}z{i}"], pads=[ks // 2, ks // 2],
                   strides=[stride], kernel_shape=[ks]),
                mk("Clip", [f"{pre}z{i}", "zero", "six"], [f"{pre}a{i}"]),
            ]
            prev = f"{pre}a{i}"
        nodes += [
            mk("GlobalAveragePool", [prev], [f"{pre}pooled"]),
            mk("Squeeze", [f"{pre}pooled", "axis2"], [f"{pre}g"]),
            mk("DequantizeLinear", [f"{pre}w{out}_q", f"{pre}w{out}_s", f"{pre}w{out}_z"], [f"{pre}wot"], axis=0),
            mk("Transpose", [f"{pre}wot"], [f"{pre}wo"], perm=[1, 0]),
            mk("MatMul", [f"{pre}g", f"{pre}wo"], [f"{pre}logits"]),
        ]
        if summed is not None:
            nodes.append(mk("Add", [summed, f"{pre}logits"], [f"logits_sum{k}"]))
            summed = f"logits_sum{k}"
        else:
            summed = f"{pre}logits"
    nodes += [
        mk("Add", [summed, f"b{len(first.convs) + 1}"], ["logits_b"]),
        mk("Add", ["logits_b", "gate_logits"], ["logits_gated"]),
        mk("Sigmoid", ["logits_gated"], ["tower0/network/layer32/final_output"]),
    ]
    graph = helper.make_graph(
        nodes, "speech_scan",
        [helper.make_tensor_value_info("waveform_binary", TensorProto.FLOAT, [WIN])],
        [helper.make_tensor_value_info("tower0/network/layer32/final_output", TensorProto.FLOAT, [1, CLASSES])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="mivo-fit")
    model.ir_version = 7
    onnx.checker.check_model(model)
    data = model.SerializeToString()
    with open(path, "wb") as f:
        f.write(data)
    if kept is not None:
        return data, net_from_file(path)[0]
    # The mirror with the exported (quantized) weights, for the evaluation below.
    mirrors = []
    for k, (m, quant) in enumerate(zip(members, quants), 1):
        out = len(m.convs) + 1
        mirror = Net.__new__(Net)
        mirror.mean, mirror.std, mirror.convs = m.mean, m.std, m.convs
        mirror.p = dict(m.p)
        for i in range(1, out):
            mirror.p[f"w{i}"] = quant[i][2].reshape(m.convs[i - 1][1], -1)
        mirror.p[f"w{out}"] = quant[out][2][0]
        mirror.p[f"b{out}"] = bo[:1].copy() if k == 1 else np.zeros(1, np.float32)
        mirrors.append(mirror)
    return data, (mirrors[0] if len(mirrors) == 1 else Ensemble(mirrors))


# ---------------------------------------------------------------- the model file read back

def file_convs(model, pre=""):
    """The convolutions of a model file's network (of the member whose tensors' names start with
    pre), (in, out, kernel, stride) each, read from its graph."""
    t = {i.name: i for i in model.graph.initializer}
    convs = []
    for node in model.graph.node:
        if node.op_type == "Conv" and node.input[1] == f"{pre}w{len(convs) + 1}":
            cout, cin, k = t[node.input[1] + "_q"].dims
            stride = next((list(a.ints)[0] for a in node.attribute if a.name == "strides"), 1)
            convs.append((int(cin), int(cout), int(k), int(stride)))
    return convs


def file_members(t):
    """The name prefixes of a model file's networks, given its tensors by name."""
    k = 1
    while f"{member_prefix(k + 1)}w1_q" in t:
        k += 1
    return [member_prefix(i) for i in range(1, k + 1)]


def member_scaling(t, pre):
    """A member's input scaling, (neg_mean, inv_std): its own where the file holds one, else the first's."""
    own = pre if f"{pre}neg_mean" in t else ""
    return t[f"{own}neg_mean"], t[f"{own}inv_std"]


def dequantized(t, name):
    q, sc = t[name + "_q"].astype(np.float32), t[name + "_s"]
    return q * sc.reshape([-1] + [1] * (q.ndim - 1))


def net_from_file(path):
    """The numpy mirror of a model file's speech path and its gate: (net, threshold or None without a
    gate, slope, whether silent frames are left out of the flatness). A file of several networks gives
    their Ensemble; the one bias is the first member's."""
    m = onnx.load(path)
    t = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    nets = []
    for pre in file_members(t):
        net = Net.__new__(Net)
        neg_mean, inv_std = member_scaling(t, pre)
        net.mean, net.std = -neg_mean, 1 / inv_std
        net.convs, net.p = file_convs(m, pre), {}
        for i, (_, cout, _, _) in enumerate(net.convs, 1):
            net.p[f"w{i}"], net.p[f"b{i}"] = dequantized(t, f"{pre}w{i}").reshape(cout, -1), t[f"{pre}b{i}"]
        out = len(net.convs) + 1
        net.p[f"w{out}"] = dequantized(t, f"{pre}w{out}")[0]
        net.p[f"b{out}"] = t[f"b{out}"][:1] if not nets else np.zeros(1, np.float32)
        nets.append(net)
    gated = "neg_flat_threshold" in t
    return (nets[0] if len(nets) == 1 else Ensemble(nets), float(-t["neg_flat_threshold"]) if gated else None,
            float(t["gate_w"][0]) if gated else 0.0, "sound_scale" in t)


def net_tensors(path):
    return {i.name: i for i in onnx.load(path).graph.initializer if kept_tensor(i.name)}


def mirror_from_file(path, window):
    """The graph computed by numpy from the weights stored in the model file: [1,521]."""
    m = onnx.load(path)
    t = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    x = window.astype(np.float64)
    if "dft_cos_q" in t:  # the folded DFT (folded_dft)
        xz = np.append(x, 0.0)
        first, mirrored = xz[t["frame_at"][0]], xz[t["frame_mirror_at"][0]]  # [96,200]
        re = (first + mirrored) @ dequantized(t, "dft_cos").astype(np.float64).T
        im = (first - mirrored) @ dequantized(t, "dft_sin").astype(np.float64).T
        mel = (re ** 2 + im ** 2) @ t["mel_used"] + t["eps"]
    else:  # files written before: the DFT as a strided Conv over whole frames
        dft = dequantized(t, "dft")[:, 0, :].astype(np.float64)
        idx = np.arange(96)[:, None] * STRIDE + np.arange(FRAME)[None, :]
        spec = x[idx] @ dft.T  # [96,402]
        p = spec ** 2
        mel = (p[:, :BINS] + p[:, BINS:]) @ t["mel"] + t["eps"]
    lm = np.log(mel)
    log_mean = np.log(mel.mean(axis=1))
    flat = frame_weighted_flatness(lm.mean(axis=1) - log_mean, log_mean)
    level = lm - lm.mean()  # [96,64]

    def conv1d(a, w, b, stride):  # a [C,T], w [O,C,k], pads k // 2
        k = w.shape[2]
        ap = np.pad(a, ((0, 0), (k // 2, k // 2)))
        to = (a.shape[1] + 2 * (k // 2) - k) // stride + 1
        out = np.zeros((w.shape[0], to))
        for j in range(to):
            out[:, j] = np.tensordot(w, ap[:, j * stride:j * stride + k], axes=([1, 2], [0, 1]))
        return out + b[:, None]

    out = len(file_convs(m)) + 1
    logits = t[f"b{out}"] + np.minimum(0.0, flat + t["neg_flat_threshold"]) * t["gate_w"]
    for pre in file_members(t):
        neg_mean, inv_std = member_scaling(t, pre)
        a = ((level + neg_mean) * inv_std).T
        for i, (_, _, _, stride) in enumerate(file_convs(m, pre), 1):
            a = np.clip(conv1d(a, dequantized(t, f"{pre}w{i}"), t[f"{pre}b{i}"], stride), 0, 6)
        logits = logits + a.mean(axis=1) @ dequantized(t, f"{pre}w{out}").T
    return (1 / (1 + np.exp(-logits))).astype(np.float32)[None, :]
