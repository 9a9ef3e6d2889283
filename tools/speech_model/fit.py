"""The fitted network (numpy with gradients), the ensemble of networks fitted apart, and the fit."""
import concurrent.futures
import functools
import json
import multiprocessing

import numpy as np

from .common import MELS, log


# ---------------------------------------------------------------- the fitted part (numpy with gradients)

GATE_SLOPE = 1000.0  # logits per unit of flatness under the threshold: a cliff, as the hybrid-mode
# windows of a steady sound lie only a few hundredths under it
GATE_MARGIN = 0.25  # how far under the lowest training speech window the threshold lies


def gate(flat, threshold, slope=GATE_SLOPE):
    return slope * np.minimum(0.0, flat - threshold)


def im2col(x, k, stride, pad):
    """x [B,C,T] -> [B,To,C*k]."""
    b, c, t = x.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad)))
    to = (t + 2 * pad - k) // stride + 1
    idx = np.arange(to)[:, None] * stride + np.arange(k)[None, :]
    cols = xp[:, :, idx]  # [B,C,To,k]
    return cols.transpose(0, 2, 1, 3).reshape(b, to, c * k), xp.shape


def col2im(dcols, shape, c, k, stride, pad, t):
    b = dcols.shape[0]
    to = dcols.shape[1]
    d = dcols.reshape(b, to, c, k).transpose(0, 2, 1, 3)
    dxp = np.zeros(shape, np.float32)
    for j in range(k):
        dxp[:, :, j:j + stride * (to - 1) + 1:stride] += d[:, :, :, j]
    return dxp[:, :, pad:pad + t]


# The fitted network: 1-D convolutions over time with the mel bands as channels, each followed by a
# Clip to 0..6: (input channels, output channels, kernel, stride). Strided layers reach some 0.65 s
# of context, enough for the rhythm of syllables against the steadier notes and beats of music.
CONVS = [(MELS, 128, 5, 1), (128, 128, 5, 2), (128, 128, 5, 2), (128, 128, 5, 2), (128, 128, 5, 2)]

LAYERS = len(CONVS)
OUT = LAYERS + 1  # the name number of the last layer, a MatMul to the class scores


class Net:
    def __init__(self, rng, mean, std):
        self.mean, self.std, self.convs = mean, std, CONVS
        self.p = {}
        for i, (cin, cout, k, _) in enumerate(CONVS, 1):
            self.p[f"w{i}"] = (rng.standard_normal((cout, cin * k)) * np.sqrt(2 / (cin * k))).astype(np.float32)
            self.p[f"b{i}"] = np.zeros(cout, np.float32)
        self.p[f"w{OUT}"] = (rng.standard_normal(CONVS[-1][1]) * 0.1).astype(np.float32)
        self.p[f"b{OUT}"] = np.zeros(1, np.float32)

    def forward(self, f, keep=False):
        a = ((f - self.mean) / self.std).transpose(0, 2, 1)  # [B,64,96]
        cache = []
        out = len(self.convs) + 1
        for i, (cin, cout, k, stride) in enumerate(self.convs, 1):
            cols, shape = im2col(a, k, stride, k // 2)
            z = cols @ self.p[f"w{i}"].T + self.p[f"b{i}"]  # [B,To,cout]
            if keep:
                cache.append((cols, shape, z, a.shape[2]))
            a = np.clip(z, 0, 6).transpose(0, 2, 1)
        g = a.mean(axis=2)  # [B,C]
        logit = g @ self.p[f"w{out}"] + self.p[f"b{out}"][0]
        if keep:
            self.cache = (cache, g)
        return logit

    def backward(self, dlogit):
        cache, g = self.cache
        gr = {f"w{OUT}": g.T @ dlogit, f"b{OUT}": np.array([dlogit.sum()], np.float32)}
        dg = dlogit[:, None] * self.p[f"w{OUT}"][None, :]
        to = cache[-1][2].shape[1]
        da = np.repeat(dg[:, None, :], to, axis=1) / to  # [B,To,C]
        for i in range(LAYERS, 0, -1):
            cin, cout, k, stride = CONVS[i - 1]
            cols, shape, z, t_in = cache[i - 1]
            dz = da * ((z > 0) & (z < 6))
            gr[f"w{i}"] = dz.reshape(-1, cout).T @ cols.reshape(-1, cols.shape[2])
            gr[f"b{i}"] = dz.sum(axis=(0, 1))
            if i > 1:
                da = col2im(dz @ self.p[f"w{i}"], shape, cin, k, stride, k // 2, t_in).transpose(0, 2, 1)
        return gr


def member_prefix(k):
    """The names of the k-th network's tensors (k from 1) in a model file: the first keeps the plain
    names, so a file of one network reads as it always did."""
    return "" if k == 1 else f"m{k}_"


class Ensemble:
    """Networks fitted apart from different starting points, their logits summed: one network's stray
    high window on music is seldom another's, while speech is speech to all of them. Each member's
    last layer is scaled so that the sum is their mean."""

    def __init__(self, members):
        self.members = members

    @staticmethod
    def averaging(nets):
        scaled = []
        for net in nets:
            m = Net.__new__(Net)
            m.mean, m.std, m.convs, m.p = net.mean, net.std, net.convs, dict(net.p)
            out = len(net.convs) + 1
            m.p[f"w{out}"] = (net.p[f"w{out}"] / len(nets)).astype(np.float32)
            m.p[f"b{out}"] = (net.p[f"b{out}"] / len(nets)).astype(np.float32)
            scaled.append(m)
        return Ensemble(scaled)

    def forward(self, f):
        return functools.reduce(np.add, [m.forward(f) for m in self.members])


def members_of(net):
    return net.members if isinstance(net, Ensemble) else [net]


def move_bias(net, shift):
    """Moves where the speech score crosses 20 by shift logits."""
    first = members_of(net)[0]
    out = len(first.convs) + 1
    first.p[f"b{out}"] = (first.p[f"b{out}"] + np.float32(shift)).astype(np.float32)


SHARDS = 6  # each batch's gradient is summed from this many parts, in order, whatever --jobs is (--shards)
FIT = {}  # the fitting windows and the network's input scaling, seen by the worker processes (fork)


def shard_gradient(job):
    idx, params = job
    net = Net.__new__(Net)
    net.mean, net.std, net.convs, net.p = FIT["mean"], FIT["std"], CONVS, params
    logit = net.forward(FIT["feats"][idx], keep=True)
    y, wgt = FIT["labels"][idx], FIT["weights"][idx]
    p = 1 / (1 + np.exp(-logit))
    loss = float(np.sum(wgt * (np.logaddexp(0, logit) - y * logit)))
    dlogit = wgt * (p - y)
    if FIT.get("targets") is not None:
        # the teacher's logit, both clipped to +-DISTIL_CLIP: beyond it on the same side nothing is learnt
        s, t = np.clip(logit, -DISTIL_CLIP, DISTIL_CLIP), FIT["targets"][idx]
        loss += DISTIL_WEIGHT * float(np.sum((s - t) ** 2))
        dlogit = dlogit + DISTIL_WEIGHT * 2 * (s - t) * (np.abs(logit) < DISTIL_CLIP)
    return net.backward((dlogit / FIT["batch"]).astype(np.float32)), loss


def train(net, feats, labels, weights, rng, jobs, epochs=10, batch=256, lr=3e-3, targets=None, resume=None,
          save=None):
    """Adam on the weighted cross-entropy; weights: what a mistake on each window costs; targets (a
    distilled network's fitting): the teacher's logit of each window, whose squared distance from the
    network's logit is added (distil_targets). Each batch's gradient is the sum of SHARDS parts,
    worked out by the worker processes. resume: a state that save was given before (the network, the
    optimiser, where in which epoch, the order of that epoch and the generator after it), from which
    the fit goes on as if it had not stopped; save(state_of) is called after each batch."""
    FIT.update(feats=feats, labels=labels, weights=weights, mean=net.mean, std=net.std, batch=batch, targets=targets)
    m = {k: np.zeros_like(v) for k, v in net.p.items()}
    v = {k: np.zeros_like(v) for k, v in net.p.items()}
    step, first_epoch, first_at, order, total, epoch_rng = 0, 0, 0, None, 0.0, None
    if resume is not None:
        for k in net.p:
            net.p[k], m[k], v[k] = resume["p_" + k], resume["m_" + k], resume["v_" + k]
        step, first_epoch, first_at = int(resume["step"]), int(resume["epoch"]), int(resume["at"])
        lr, total = float(resume["lr"]), float(resume["total"])
        if "order" in resume:  # a state saved with its epoch's order and the generator after it
            order = resume["order"]
            rng.bit_generator.state = json.loads(str(resume["rng"]))
        else:  # the generator as the epoch began: its order drawn again, the generator left after it
            epoch_rng = str(resume["rng_epoch"])
            rng.bit_generator.state = json.loads(epoch_rng)
            order = rng.permutation(len(feats))
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, SHARDS), mp_context=ctx) as pool:
        for ep in range(first_epoch, epochs):
            if ep != first_epoch or order is None:
                epoch_rng = json.dumps(rng.bit_generator.state)
                order = rng.permutation(len(feats))
                total = 0.0
            begin = first_at if ep == first_epoch else 0
            for s in range(begin, len(order), batch):
                parts = list(pool.map(shard_gradient, [(idx, net.p) for idx in np.array_split(order[s:s + batch], SHARDS)]))
                gr = {k: functools.reduce(np.add, [g[k] for g, _ in parts]) for k in net.p}
                total += sum(loss for _, loss in parts)
                step += 1
                for k in net.p:
                    m[k] = 0.9 * m[k] + 0.1 * gr[k]
                    v[k] = 0.999 * v[k] + 0.001 * gr[k] ** 2
                    mh = m[k] / (1 - 0.9 ** step)
                    vh = v[k] / (1 - 0.999 ** step)
                    net.p[k] = (net.p[k] - lr * mh / (np.sqrt(vh) + 1e-8)).astype(np.float32)
                if save is not None:
                    save(lambda: train_state(net, m, v, step, ep, s + batch, lr, total, order, rng, epoch_rng))
            if ep == epochs * 2 // 3:
                lr /= 3
            log(f"epoch {ep + 1}/{epochs} loss {total / len(feats):.4f}")
    FIT.clear()


def train_state(net, m, v, step, epoch, at, lr, total, order, rng, epoch_rng=None):
    """What train() needs to go on after the batch that ends before `at` of this epoch: the generator
    as the epoch began stands for the epoch's order (drawn from it again), so the state stays the size
    of the network and its optimiser, whatever the number of windows."""
    state = {"step": np.int64(step), "epoch": np.int64(epoch), "at": np.int64(at), "lr": np.float64(lr),
             "total": np.float64(total)}
    if epoch_rng is not None:
        state["rng_epoch"] = np.array(epoch_rng)
    else:
        state["order"], state["rng"] = order, np.array(json.dumps(rng.bit_generator.state))
    for k in net.p:
        state["p_" + k], state["m_" + k], state["v_" + k] = net.p[k], m[k], v[k]
    return state


# A distilled network learns the weighted cross-entropy and, with DISTIL_WEIGHT, the squared distance of
# its logit from its teacher's (the shipped ensemble's, its gate included), both clipped to
# +-DISTIL_CLIP logits (a score of 0 or 100 either way). The teacher's mistakes on the fitting windows
# are not copied: on a non-speech window its logit counts at most as a score of MINE_SCORE, on a
# speech window at least as an even chance.
DISTIL_WEIGHT = 1.0
DISTIL_CLIP = 8.0


def distil_targets(teacher, feats, flat, labels, jobs):
    """The teacher's logits of windows as the distilled network learns them."""
    tnet, threshold, slope, heard = teacher
    t = net_logits(tnet, feats, jobs) + gate(flat, threshold, slope)
    t = np.where(labels > 0.5, np.maximum(t, 0.0), np.minimum(t, logit_of_score(MINE_SCORE)))
    return np.clip(t, -DISTIL_CLIP, DISTIL_CLIP).astype(np.float32)


def chunk_logits(job):
    lo, hi = job
    return LOGITS["net"].forward(np.asarray(LOGITS["feats"][lo:hi]))


LOGITS = {}


def net_logits(net, feats, jobs):
    """The network's logits of many windows, in chunks worked out by the worker processes."""
    LOGITS.update(net=net, feats=feats)
    chunks = [(lo, min(lo + 512, len(feats))) for lo in range(0, len(feats), 512)]
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
        out = np.concatenate(list(pool.map(chunk_logits, chunks)))
    LOGITS.clear()
    return out


# ---------------------------------------------------------------- the score

MINE_SCORE = 8  # windows scoring this or more are fitted on again


def score_of(logit):
    """The scorer's whole-number score of class 0 (halves away from zero; p is never negative)."""
    return np.floor(100.0 / (1.0 + np.exp(-np.clip(logit, -80, 80))) + 0.5).astype(np.int64)


def logit_of_score(score):
    p = (score - 0.5) / 100.0
    return float(np.log(p / (1 - p)))


SPEECH_SCORE = 20
