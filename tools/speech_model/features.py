"""The scorer's cutting of a piece into windows and its features, computed as the C++ engine
computes them (capture/scan): the model file's graph and these must agree."""
import numpy as np

from .common import BINS, EPS, FRAME, HOP, MELS, STRIDE, WIN


def decimate(x):
    n = len(x)
    z = (n + 2) // 3
    pad = np.zeros(z * 3, np.float32)
    pad[:n] = x
    g = pad.reshape(z, 3)
    counts = np.full(z, 3.0, np.float32)
    if n % 3:
        counts[-1] = n % 3
    return ((g[:, 0] + g[:, 1]) + g[:, 2]) / counts


def windows(z):
    if len(z) <= WIN:
        w = np.zeros(WIN, np.float32)
        w[:len(z)] = z
        return [w]
    starts = list(range(0, len(z) - WIN + 1, HOP))
    if starts[-1] != len(z) - WIN:
        starts.append(len(z) - WIN)
    return [z[s:s + WIN] for s in starts]


def dft_weights():
    n = np.arange(FRAME)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / FRAME)
    k = np.arange(BINS)[:, None]
    re = np.cos(2 * np.pi * k * n / FRAME) * hann
    im = -np.sin(2 * np.pi * k * n / FRAME) * hann
    return np.concatenate([re, im])[:, None, :].astype(np.float32)  # [402,1,400]


def mel_matrix():
    def hz2mel(f):
        return 1127.0 * np.log(1 + f / 700.0)
    freqs = np.arange(BINS) * 16000.0 / FRAME
    edges = np.linspace(hz2mel(125.0), hz2mel(7500.0), MELS + 2)
    m = hz2mel(freqs)
    w = np.zeros((BINS, MELS), np.float32)
    for j in range(MELS):
        lo, c, hi = edges[j], edges[j + 1], edges[j + 2]
        w[:, j] = np.maximum(0, np.minimum((m - lo) / (c - lo), (hi - m) / (hi - c)))
    return w


def quant_per_channel(w):
    """int8 symmetric per output channel (axis 0); gives (q, scale, dequantized)."""
    flat = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
    scale = np.where(flat > 0, flat / 127.0, 1.0).astype(np.float32)
    q = np.clip(np.rint(w / scale.reshape([-1] + [1] * (w.ndim - 1))), -127, 127).astype(np.int8)
    return q, scale, (q.astype(np.float32) * scale.reshape([-1] + [1] * (w.ndim - 1))).astype(np.float32)


DFT_Q, DFT_S, DFT_W = quant_per_channel(dft_weights())
MEL = mel_matrix()
DFT_T = np.ascontiguousarray(DFT_W[:, 0, :].T)


def folded_dft():
    """The DFT as the graph runs it, folded on the window's symmetry: the Hann window and each cosine
    are even about the frame's middle sample and each sine is odd, so a bin's real part is its cosine
    row over the sums x[n] + x[400-n] (n = 1..200, with x[400-200] left out once) and its imaginary part
    its sine row over the differences, with half the products. Only the bins the mel bands use are
    kept, and n = 0 goes (the window is 0 there). The quantized rows are those of DFT_Q, unchanged:
    their symmetry is exact (checked here), so the folded graph computes the same sums, in another
    order. Gives (used bins, cos_q, cos_s, sin_q, sin_s, the first and the mirrored sample of each
    frame position [96,200] in the waveform padded with one zero)."""
    used = np.where(MEL.sum(axis=1) > 0)[0]
    q = DFT_Q[:, 0, :]
    n = np.arange(1, FRAME // 2)
    re, im = q[used], q[BINS + used]
    assert not q[:, 0].any() and np.array_equal(re[:, n], re[:, FRAME - n]) and np.array_equal(im[:, n], -im[:, FRAME - n])
    half = np.arange(1, FRAME // 2 + 1)  # 1..200
    nfr = (WIN - FRAME) // STRIDE + 1
    first = np.arange(nfr)[:, None] * STRIDE + half[None, :]
    mirrored = np.arange(nfr)[:, None] * STRIDE + FRAME - half[None, :]
    mirrored[:, -1] = WIN  # the middle sample has no partner: the padded zero
    return (used, np.ascontiguousarray(re[:, half]), DFT_S[used], np.ascontiguousarray(im[:, half]), DFT_S[BINS + used],
            first[None].astype(np.int32), mirrored[None].astype(np.int32))


DFT_USED, DFT_COS_Q, DFT_COS_S, DFT_SIN_Q, DFT_SIN_S, FRAME_AT, FRAME_MIRROR_AT = folded_dft()


def features(batch, with_flatness=False):
    """log-mel of windows [B,15600] as the graph computes it, level-normalised: [B,96,64]; with the
    mean spectral flatness of the frames [B] when asked."""
    b = batch.shape[0]
    nfr = (WIN - FRAME) // STRIDE + 1
    idx = np.arange(nfr)[:, None] * STRIDE + np.arange(FRAME)[None, :]
    frames = batch[:, idx]  # [B,96,400]
    spec = (frames.reshape(-1, FRAME) @ DFT_T).reshape(b, nfr, 2 * BINS)  # [B,96,402]
    p = spec ** 2
    power = p[:, :, :BINS] + p[:, :, BINS:]
    mel = power @ MEL + np.float32(EPS)
    lm = np.log(mel).astype(np.float32)
    out = lm - lm.reshape(b, -1).mean(axis=1)[:, None, None]
    if not with_flatness:
        return out
    log_mean = np.log(mel.astype(np.float64).mean(axis=2))
    frame_flat = lm.mean(axis=2) - log_mean
    return out, {True: frame_weighted_flatness(frame_flat, log_mean).astype(np.float32),
                 False: frame_flat.mean(axis=1).astype(np.float32)}


SOUND_SCALE = 2.0  # a frame counts fully once its mean band power is e^0.5 times the floor EPS


def frame_weighted_flatness(frame_flat, frame_log_mean):
    """The mean flatness of the frames that hold sound: a frame of digital silence (all bands at the
    floor) counts for nothing, so silence before a sound starts cannot lift the window's flatness."""
    w = np.clip((frame_log_mean - np.log(np.float32(EPS))) * SOUND_SCALE, 0.0, 1.0)
    return (frame_flat * w).mean(axis=-1) / (w.mean(axis=-1) + 1e-6)
