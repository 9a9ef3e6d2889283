"""What a clip goes through before it is a window: a random level, a band of frequencies, a room's
echo, another clip's noise under it, and the recorder's Opus coding beside a partner channel."""
import numpy as np

from .common import RATE


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12)


def set_level(rng, x, lo=-50.0, hi=-6.0):
    rms = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    if rms < 1e-9:
        return x
    y = x * (10 ** (rng.uniform(lo, hi) / 20) / rms)
    return np.clip(y, -1, 1).astype(np.float32)


def band(rng, x):
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / RATE)
    lo = rng.choice([0, 80, 200, 300])
    hi = rng.choice([3400, 4000, 6000, 8000, 24000])
    spec[(f < lo) | (f > hi)] *= 0.01
    return np.fft.irfft(spec, len(x)).astype(np.float32)


def reverb(rng, x):
    rt = rng.uniform(0.1, 0.8)
    m = int(RATE * rt)
    ir = rng.standard_normal(m) * np.exp(-6.9 * np.arange(m) / m)
    ir[0] = 1.0
    ir /= np.sqrt(np.sum(ir ** 2))
    size = 1 << int(np.ceil(np.log2(len(x) + m)))
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[:len(x)]
    return y.astype(np.float32)


class OpusTrip:
    """Stereo through libopus as the recorder codes it (48 kHz, VOIP, 48 kbit/s, 20 ms frames) and back."""

    def __init__(self):
        import ctypes
        import ctypes.util
        self.ct = ctypes
        self.lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        self.lib.opus_decoder_create.restype = ctypes.c_void_p
        for f in ("opus_encode_float", "opus_decode_float", "opus_encoder_ctl"):
            getattr(self.lib, f).restype = ctypes.c_int

    def __call__(self, left, right):
        ct, lib = self.ct, self.lib
        err = ct.c_int(0)
        enc = ct.c_void_p(lib.opus_encoder_create(48000, 2, 2048, ct.byref(err)))
        lib.opus_encoder_ctl(enc, ct.c_int(4002), ct.c_int(48000))
        dec = ct.c_void_p(lib.opus_decoder_create(48000, 2, ct.byref(err)))
        n = (min(len(left), len(right)) // 960) * 960
        pcm = np.empty(2 * n, np.float32)
        pcm[0::2], pcm[1::2] = left[:n], right[:n]
        out = np.zeros(2 * n, np.float32)
        packet = (ct.c_ubyte * 4000)()
        for at in range(0, n, 960):
            frame = np.ascontiguousarray(pcm[2 * at:2 * at + 1920])
            size = lib.opus_encode_float(enc, frame.ctypes.data_as(ct.c_void_p), 960, packet, 4000)
            lib.opus_decode_float(dec, packet, size, out[2 * at:].ctypes.data_as(ct.c_void_p), 960, 0)
        lib.opus_encoder_destroy(enc)
        lib.opus_decoder_destroy(dec)
        return out[0::2].copy(), out[1::2].copy()


OPUS = None


def opus_trip():
    global OPUS
    if OPUS is None:
        OPUS = OpusTrip()
    return OPUS


def opus_with_partner(rng, x, partners):
    """x coded as one channel of a stereo piece whose other channel is another clip (often speech)."""
    global OPUS
    if OPUS is None:
        OPUS = OpusTrip()
    other = partners[int(rng.integers(len(partners)))] if partners and rng.random() < 0.85 else np.zeros(1, np.float32)
    if len(other) < len(x):
        other = np.tile(other, len(x) // max(1, len(other)) + 1)
    other = set_level(rng, other[:len(x)], -50, -6)
    if rng.random() < 0.5:
        a, _ = OPUS(x, other)
    else:
        _, a = OPUS(other, x)
    return a


def augment(rng, x, noise_pool, speech):
    if rng.random() < 0.4:
        x = band(rng, x)
    if rng.random() < 0.4:
        x = reverb(rng, x)
    x = set_level(rng, x, -55 if speech else -60, -3)
    if rng.random() < 0.6 and noise_pool:
        noise = noise_pool[int(rng.integers(len(noise_pool)))]
        if len(noise) < len(x):
            noise = np.tile(noise, len(x) // max(1, len(noise)) + 1)
        start = int(rng.integers(0, len(noise) - len(x) + 1))
        nz = noise[start:start + len(x)].astype(np.float64)
        sig = np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-9
        nrms = np.sqrt(np.mean(nz ** 2)) + 1e-9
        snr = rng.uniform(0, 30) if speech else rng.uniform(-10, 10)
        x = np.clip(x + nz * (sig / nrms) * 10 ** (-snr / 20), -1, 1).astype(np.float32)
    return x
