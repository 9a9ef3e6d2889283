#!/usr/bin/python3
"""Fits the speech-scan model and writes it as an ONNX file.

    tools/fit_speech_model.py OUT.onnx [--work DIR] [--net SAVED.onnx]

Sound is made here: speech from espeak-ng (many languages, voices, pitches and speeds) and festival
(an HTS voice) for training; flite (voices built from recorded people) is kept out of training
entirely, and so is one espeak-ng language, and both are measured at the end. Non-speech is silence,
tones, hum, clicks, coloured noise, chords and sweeps (sox and numpy). Everything is varied in level,
band and reverb and mixed with noise. The run is deterministic (fixed seeds, one BLAS thread).

The graph (input "waveform_binary" f32 [15600] at 16 kHz, output [1,521] after a sigmoid):
  a windowed DFT as a strided Conv (int8 weights behind DequantizeLinear), power, 64 mel bands by
  MatMul, Log, level normalisation, two 1-D Convs with Clip, GlobalAveragePool and a MatMul to the
  class scores. Only class 0 ("speech") is fitted; classes 1..520 stay near 0.
  Level normalisation hides how loud each part of the sound is against the rest, so one more number
  goes to the speech score: the flatness of each frame's spectrum (mean log band power less the log
  of the mean band power), averaged over the window. Speech keeps it above about -6; a steady tone
  that stands some 25 dB over faint rest (such as the microphone's speech that Opus stereo coding
  leaks into the meeting's channel about 20 dB under the speech) drives it far lower. Under a
  threshold set just below every training speech window, the speech score is pulled down steeply.
  Frames of digital silence (a half that starts late is written as silence) count for nothing in
  that average. How libopus codes such a pair depends on what the stream's first frames hold: with
  speech there (the microphone's half delivered before the meeting's) it stays in its hybrid mode,
  whose joint stereo leaves a faint copy of the speech and the speech's rhythm on the steady channel,
  for some 5 s, or for the whole recording when the steady sound joins after the speech. Those windows
  are less flat than in the other modes, most of them only a few tenths or hundredths under the
  threshold, so the slope is a cliff; a few lie at the threshold itself, as flat as the flattest
  held-out speech, and pass (the report's steady_late_beside_speech).
With --net SAVED.onnx the network of a saved model is kept as it is and only the gate's constants are
computed again (the same data is made, the fitting is skipped).
A numpy mirror of the graph computes the features and checks the exported weights.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import concurrent.futures
import hashlib
import json
import subprocess
import sys
import tempfile
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 48000
WIN = 15600
HOP = 7800
FRAME = 400
STRIDE = 160
BINS = 201
MELS = 64
EPS = 1e-4
C1 = 32
C2 = 32
K = 5
CLASSES = 521

TRAIN_LANGS = ["en-us", "en-gb", "de", "fr-fr", "es", "it", "nl", "pl", "ru", "fi", "sv", "cs", "hu", "tr", "el",
               "hi", "cmn", "ja", "ar", "id", "ro", "uk", "vi", "sw"]
HELD_LANG = "pt"
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5", "+klatt",
            "+croak", "+whisper"]
FLITE_VOICES = ["kal", "awb", "rms", "slt"]

WORDS = ("the of and to in is you that it he was for on are as with his they at be this have from or one had by "
         "word but not what all were we when your can said there use an each which she do how their if will up "
         "other about out many then them these so some her would make like him into time has look two more write "
         "go see number no way could people my than first water been call who oil its now find long down day did "
         "get come made may part over new sound take only little work know place year live me back give most very "
         "after thing our just name good sentence man think say great where help through much before line right "
         "too mean old any same tell boy follow came want show also around form three small set put end does "
         "another well large must big even such because turn here why ask went men read need land different home "
         "us move try kind hand picture again change off play spell air away animal house point page letter "
         "mother answer found study still learn should america world meeting budget tomorrow project").split()
SYLL_C = list("ptkbdgmnlrsfvzhjw") + ["sh", "ch", "th", "tr", "st", "pl", "kr", ""]
SYLL_V = ["a", "e", "i", "o", "u", "ai", "ou", "ei", "ia", "ue", "y"]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- sound making

def read_wav(path):
    with wave.open(path, "rb") as w:
        n, ch, width, rate = w.getnframes(), w.getnchannels(), w.getsampwidth(), w.getframerate()
        raw = w.readframes(n)
    assert width == 2 and rate == RATE, (path, width, rate)
    a = np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0
    return a.reshape(-1, ch).mean(axis=1) if ch > 1 else a


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def to48k(src, dst, effects=()):
    run(["sox", "-R", src, "-r", str(RATE), "-c", "1", "-b", "16", dst] + list(effects))


def text_for(rng, lang):
    n = int(rng.integers(6, 16))
    if lang.startswith("en"):
        return " ".join(rng.choice(WORDS, n)) + "."
    words = []
    for _ in range(n):
        words.append("".join(rng.choice(SYLL_C) + rng.choice(SYLL_V) for _ in range(int(rng.integers(1, 4)))))
    return " ".join(words) + "."


def speech_job(job):
    kind, key, text, args, work = job
    out = os.path.join(work, key + ".wav")
    if os.path.exists(out):
        return out
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        raw = os.path.join(tmp, "raw.wav")
        if kind == "espeak":
            run(["espeak-ng", "-w", raw] + args + [text])
            effects = []
        elif kind == "festival":
            txt = os.path.join(tmp, "t.txt")
            with open(txt, "w") as f:
                f.write(text)
            run(["text2wave", "-o", raw, "-eval", "(voice_cmu_us_slt_arctic_hts)", txt])
            effects = args
        else:
            run(["flite", "-voice", args[0], "-t", text, "-o", raw])
            effects = args[1:]
        to48k(raw, out + ".tmp.wav", effects)
        os.replace(out + ".tmp.wav", out)
    return out


def trim_silence(a):
    env = np.convolve(np.abs(a), np.ones(480) / 480, mode="same")
    idx = np.nonzero(env > max(1e-4, env.max() * 0.02))[0]
    return a[idx[0]:idx[-1] + 1] if len(idx) else a[:0]


def speech_jobs(rng, work, split):
    jobs = []
    if split == "train":
        for lang in TRAIN_LANGS:
            for i in range(10):
                v = VARIANTS[int(rng.integers(len(VARIANTS)))]
                args = ["-v", lang + v, "-s", str(int(rng.integers(110, 280))), "-p", str(int(rng.integers(15, 85))),
                        "-a", "150"]
                jobs.append(("espeak", f"es_{lang}_{i}", text_for(rng, lang), args, work))
        for i in range(40):
            cents = int(rng.integers(-500, 500))
            tempo = float(rng.uniform(0.8, 1.25))
            jobs.append(("festival", f"fe_{i}", text_for(rng, "en"), ["pitch", str(cents), "tempo", f"{tempo:.3f}"], work))
    elif split == "flite":
        for i in range(60):
            voice = FLITE_VOICES[i % len(FLITE_VOICES)]
            jobs.append(("flite", f"fl_{voice}_{i}", text_for(rng, "en"), [voice], work))
    elif split == "lang":
        for i in range(40):
            v = VARIANTS[int(rng.integers(len(VARIANTS)))]
            args = ["-v", HELD_LANG + v, "-s", str(int(rng.integers(110, 280))), "-p", str(int(rng.integers(15, 85)))]
            jobs.append(("espeak", f"es_{HELD_LANG}_{i}", text_for(rng, HELD_LANG), args, work))
    return jobs


def colored_noise(rng, n, kind):
    w = rng.standard_normal(n).astype(np.float64)
    if kind == "white":
        return w
    spec = np.fft.rfft(w)
    f = np.arange(len(spec)) + 1.0
    spec /= np.sqrt(f) if kind == "pink" else f
    x = np.fft.irfft(spec, n)
    return x / (np.std(x) + 1e-12)


def nonspeech_clip(rng, seconds, work, idx):
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    kind = ["silence", "dither", "white", "pink", "brown", "tone", "hum", "clicks", "chords", "sweep", "am_noise",
            "dtmf", "pluck", "fan"][idx % 14]
    if kind == "silence":
        return np.zeros(n, np.float32), kind
    if kind == "dither":
        return (rng.standard_normal(n) * 10 ** (rng.uniform(-100, -70) / 20)).astype(np.float32), kind
    if kind in ("white", "pink", "brown"):
        x = colored_noise(rng, n, kind)
    elif kind == "tone":
        x = np.sin(2 * np.pi * rng.uniform(40, 6000) * t + rng.uniform(0, 6))
    elif kind == "hum":
        f0 = rng.choice([50.0, 60.0])
        x = sum(rng.uniform(0.1, 1) / h * np.sin(2 * np.pi * f0 * h * t) for h in range(1, 8))
    elif kind == "clicks":
        x = np.zeros(n)
        rate = rng.uniform(1, 30)
        for p in rng.uniform(0, seconds, int(rate * seconds)):
            i = int(p * RATE)
            m = min(n - i, int(RATE * rng.uniform(0.001, 0.03)))
            x[i:i + m] += rng.standard_normal(m) * np.exp(-np.arange(m) / (m / 4 + 1))
    elif kind == "chords":
        x = np.zeros(n)
        pos = 0
        while pos < n:
            dur = int(RATE * rng.uniform(0.15, 1.0))
            root = 110 * 2 ** (rng.integers(0, 36) / 12)
            seg = np.arange(min(dur, n - pos)) / RATE
            env = np.exp(-seg * rng.uniform(0.5, 6))
            for iv in rng.choice([0, 3, 4, 7, 10, 12, 16], int(rng.integers(2, 5)), replace=False):
                f = root * 2 ** (iv / 12)
                for h in range(1, 6):
                    x[pos:pos + len(seg)] += env * np.sin(2 * np.pi * f * h * seg) / h ** rng.uniform(1, 2.5)
            pos += dur
    elif kind == "sweep":
        path = os.path.join(work, f"sweep_{idx}.wav")
        lo, hi = sorted(rng.uniform(50, 8000, 2))
        run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", path, "synth", f"{seconds:.3f}",
             rng.choice(["sine", "square", "triangle", "sawtooth"]), f"{lo:.0f}-{hi:.0f}"])
        x = read_wav(path)[:n].astype(np.float64)
        os.remove(path)
        x = np.pad(x, (0, n - len(x)))
    elif kind == "am_noise":
        x = colored_noise(rng, n, "pink") * (0.5 + 0.5 * np.sin(2 * np.pi * rng.uniform(2, 8) * t)) ** 2
    elif kind == "dtmf":
        x = np.zeros(n)
        pos = 0
        while pos < n:
            dur = int(RATE * rng.uniform(0.05, 0.3))
            seg = np.arange(min(dur, n - pos)) / RATE
            x[pos:pos + len(seg)] = np.sin(2 * np.pi * rng.choice([697, 770, 852, 941]) * seg) + \
                np.sin(2 * np.pi * rng.choice([1209, 1336, 1477]) * seg)
            pos += dur + int(RATE * rng.uniform(0.05, 0.3))
    elif kind == "pluck":
        path = os.path.join(work, f"pluck_{idx}.wav")
        notes = ["C3", "E3", "G3", "A3", "C4", "D4", "E4", "G4"]
        chosen = list(rng.choice(notes, 3, replace=False))
        run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", path, "synth", f"{seconds:.3f}"] +
            sum([["pluck", c] for c in chosen], []) + ["delay", "0", "0.1", "0.2", "remix", "-"])
        x = read_wav(path)[:n].astype(np.float64)
        os.remove(path)
        x = np.pad(x, (0, n - len(x)))
    else:  # fan
        x = colored_noise(rng, n, "brown") + 0.3 * colored_noise(rng, n, "pink")
    return x.astype(np.float32), kind


def steady_clip(rng, seconds):
    """A steady tone, hum or held chord, as a meeting's sound may play for a long time."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    kind = int(rng.integers(3))
    if kind == 0:
        x = np.sin(2 * np.pi * rng.uniform(60, 6000) * t + rng.uniform(0, 6))
    elif kind == 1:
        f0 = rng.uniform(50, 400)
        x = sum(rng.uniform(0.1, 1) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6)) for h in range(1, 8))
    else:
        root = 110 * 2 ** (rng.integers(0, 36) / 12)
        x = sum(np.sin(2 * np.pi * root * 2 ** (iv / 12) * t) for iv in rng.choice([0, 3, 4, 7, 12], 3, replace=False))
    return x.astype(np.float32)


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12)


def steady_beside_speech(rng, count, talkers, late_share=0.7):
    """Windows of the channel that holds a steady sound while the other channel of the same stereo
    Opus stream holds speech (at most 3 dB louder), as the recorder writes a meeting's tone beside the
    microphone. In late_share of them the steady sound joins late, after digital silence, while the
    speech already runs (the meeting's half delivered after the microphone's); in some of the others
    the speech starts a little after the stream. All are non-speech."""
    global OPUS
    if OPUS is None:
        OPUS = OpusTrip()
    wins = []
    for _ in range(count):
        x = set_level(rng, steady_clip(rng, float(rng.uniform(4.0, 9.0))), -45, -6)
        top = min(-6.0, rms_db(x) + 3.0)
        other = talkers[int(rng.integers(len(talkers)))]
        other = set_level(rng, np.tile(other, len(x) // max(1, len(other)) + 1)[:len(x)], top - 30, top)
        if rng.random() < late_share:
            x[:int(RATE * rng.uniform(0.02, 3.0))] = 0.0
        elif rng.random() < 0.5:
            lead = int(RATE * rng.uniform(0.0, 0.3))
            other = np.concatenate([np.zeros(lead, np.float32), other[:len(other) - lead]])
        _, beside = OPUS(other, x) if rng.random() < 0.5 else OPUS(x, other)[::-1]
        wins.extend(clip_windows(beside))
    return np.stack(wins).astype(np.float32), np.zeros(len(wins), np.float32)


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


# ---------------------------------------------------------------- the scorer's cutting, and features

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


GATE_SLOPE = 1000.0  # logits per unit of flatness under the threshold: a cliff, as the hybrid-mode
# windows of a steady sound lie only a few hundredths under it
GATE_MARGIN = 0.25  # how far under the lowest training speech window the threshold lies


def gate(flat, threshold, slope=GATE_SLOPE):
    return slope * np.minimum(0.0, flat - threshold)


# ---------------------------------------------------------------- the fitted part (numpy with gradients)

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
    idx = np.arange(to)[:, None] * stride + np.arange(k)[None, :]
    np.add.at(dxp, (slice(None), slice(None), idx), d)
    return dxp[:, :, pad:pad + t]


class Net:
    def __init__(self, rng, mean, std):
        self.mean, self.std = mean, std
        self.p = {
            "w1": (rng.standard_normal((C1, MELS * K)) * np.sqrt(2 / (MELS * K))).astype(np.float32),
            "b1": np.zeros(C1, np.float32),
            "w2": (rng.standard_normal((C2, C1 * K)) * np.sqrt(2 / (C1 * K))).astype(np.float32),
            "b2": np.zeros(C2, np.float32),
            "w3": (rng.standard_normal(C2) * 0.1).astype(np.float32),
            "b3": np.zeros(1, np.float32),
        }

    def forward(self, f, keep=False):
        x = ((f - self.mean) / self.std).transpose(0, 2, 1)  # [B,64,96]
        c1, s1 = im2col(x, K, 1, 2)
        z1 = c1 @ self.p["w1"].T + self.p["b1"]  # [B,96,C1]
        a1 = np.clip(z1, 0, 6)
        a1t = a1.transpose(0, 2, 1)
        c2, s2 = im2col(a1t, K, 2, 2)
        z2 = c2 @ self.p["w2"].T + self.p["b2"]  # [B,48,C2]
        a2 = np.clip(z2, 0, 6)
        g = a2.mean(axis=1)  # [B,C2]
        logit = g @ self.p["w3"] + self.p["b3"][0]
        if keep:
            self.cache = (x, c1, s1, z1, a1t, c2, s2, z2, g)
        return logit

    def backward(self, dlogit):
        x, c1, s1, z1, a1t, c2, s2, z2, g = self.cache
        gr = {}
        gr["w3"] = g.T @ dlogit
        gr["b3"] = np.array([dlogit.sum()], np.float32)
        dg = dlogit[:, None] * self.p["w3"][None, :]
        da2 = np.repeat(dg[:, None, :], z2.shape[1], axis=1) / z2.shape[1]
        dz2 = da2 * ((z2 > 0) & (z2 < 6))
        gr["w2"] = dz2.reshape(-1, dz2.shape[2]).T @ c2.reshape(-1, c2.shape[2])
        gr["b2"] = dz2.sum(axis=(0, 1))
        dc2 = dz2 @ self.p["w2"]
        da1t = col2im(dc2, s2, C1, K, 2, 2, a1t.shape[2])
        dz1 = da1t.transpose(0, 2, 1) * ((z1 > 0) & (z1 < 6))
        gr["w1"] = dz1.reshape(-1, dz1.shape[2]).T @ c1.reshape(-1, c1.shape[2])
        gr["b1"] = dz1.sum(axis=(0, 1))
        return gr


def train(net, feats, labels, rng, epochs=12, batch=128, lr=3e-3):
    m = {k: np.zeros_like(v) for k, v in net.p.items()}
    v = {k: np.zeros_like(v) for k, v in net.p.items()}
    step = 0
    pos_weight = 2.0  # a missed speech window costs more than a false alarm
    for ep in range(epochs):
        order = rng.permutation(len(feats))
        total = 0.0
        for s in range(0, len(order), batch):
            idx = order[s:s + batch]
            logit = net.forward(feats[idx], keep=True)
            y = labels[idx]
            p = 1 / (1 + np.exp(-logit))
            wgt = np.where(y > 0.5, pos_weight, 1.0)
            total += float(np.sum(wgt * (np.logaddexp(0, logit) - y * logit)))
            dlogit = (wgt * (p - y) / len(idx)).astype(np.float32)
            gr = net.backward(dlogit)
            step += 1
            for k in net.p:
                m[k] = 0.9 * m[k] + 0.1 * gr[k]
                v[k] = 0.999 * v[k] + 0.001 * gr[k] ** 2
                mh = m[k] / (1 - 0.9 ** step)
                vh = v[k] / (1 - 0.999 ** step)
                net.p[k] = (net.p[k] - lr * mh / (np.sqrt(vh) + 1e-8)).astype(np.float32)
        if ep == epochs * 2 // 3:
            lr /= 3
        log(f"epoch {ep + 1}/{epochs} loss {total / len(feats):.4f}")


# ---------------------------------------------------------------- export

NET_TENSORS = ("neg_mean", "inv_std", "w1_q", "w1_s", "b1", "w2_q", "w2_s", "b2", "w3_q", "w3_s", "b3")


def export(net, path, threshold, kept=None):
    """Writes the graph; with kept (name -> tensor of a saved model file), the network's tensors are
    those, byte for byte, so only the gate's constants change."""
    w1 = net.p["w1"].reshape(C1, MELS, K)
    w2 = net.p["w2"].reshape(C2, C1, K)
    q1, s1, _ = quant_per_channel(w1)
    q2, s2, _ = quant_per_channel(w2)
    w3 = np.zeros((C2, CLASSES), np.float32)
    b3 = np.full(CLASSES, -9.0, np.float32)
    w3[:, 0] = net.p["w3"]
    b3[0] = net.p["b3"][0]
    q3, s3, _ = quant_per_channel(w3.T)
    gate_w = np.zeros(CLASSES, np.float32)
    gate_w[0] = GATE_SLOPE
    inits = [
        numpy_helper.from_array(np.array([1, 1, WIN], np.int64), "shape_in"),
        numpy_helper.from_array(DFT_Q, "dft_q"), numpy_helper.from_array(DFT_S, "dft_s"),
        numpy_helper.from_array(np.zeros(len(DFT_S), np.int8), "dft_z"),
        numpy_helper.from_array(np.float32(2.0), "two"),
        numpy_helper.from_array(np.array([BINS, BINS], np.int64), "split"),
        numpy_helper.from_array(MEL, "mel"),
        numpy_helper.from_array(np.float32(EPS), "eps"),
        numpy_helper.from_array(np.array([1, 1, 96 * MELS], np.int64), "shape_flat"),
        numpy_helper.from_array(np.float32(-1.0), "minus_one"),
        numpy_helper.from_array(np.array([1, 96, MELS], np.int64), "shape_lm"),
        numpy_helper.from_array((-net.mean).astype(np.float32), "neg_mean"),
        numpy_helper.from_array((1 / net.std).astype(np.float32), "inv_std"),
        numpy_helper.from_array(q1, "w1_q"), numpy_helper.from_array(s1, "w1_s"),
        numpy_helper.from_array(np.zeros(C1, np.int8), "w1_z"), numpy_helper.from_array(net.p["b1"], "b1"),
        numpy_helper.from_array(q2, "w2_q"), numpy_helper.from_array(s2, "w2_s"),
        numpy_helper.from_array(np.zeros(C2, np.int8), "w2_z"), numpy_helper.from_array(net.p["b2"], "b2"),
        numpy_helper.from_array(np.float32(0.0), "zero"), numpy_helper.from_array(np.float32(6.0), "six"),
        numpy_helper.from_array(np.array([2], np.int64), "axis2"),
        numpy_helper.from_array(q3, "w3_q"), numpy_helper.from_array(s3, "w3_s"),
        numpy_helper.from_array(np.zeros(CLASSES, np.int8), "w3_z"),
        numpy_helper.from_array(b3, "b3"),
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
        inits = [kept[i.name] if i.name in NET_TENSORS else i for i in inits]
    mk = helper.make_node
    nodes = [
        mk("Reshape", ["waveform_binary", "shape_in"], ["wave3"]),
        mk("DequantizeLinear", ["dft_q", "dft_s", "dft_z"], ["dft"], axis=0),
        mk("Conv", ["wave3", "dft"], ["spec"], strides=[STRIDE], kernel_shape=[FRAME]),
        mk("Pow", ["spec", "two"], ["spec2"]),
        mk("Split", ["spec2", "split"], ["re2", "im2"], axis=1),
        mk("Add", ["re2", "im2"], ["power"]),
        mk("Transpose", ["power"], ["power_t"], perm=[0, 2, 1]),
        mk("MatMul", ["power_t", "mel"], ["mel_power"]),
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
        mk("DequantizeLinear", ["w1_q", "w1_s", "w1_z"], ["w1"], axis=0),
        mk("Conv", ["feat", "w1", "b1"], ["z1"], pads=[2, 2], kernel_shape=[K]),
        mk("Clip", ["z1", "zero", "six"], ["a1"]),
        mk("DequantizeLinear", ["w2_q", "w2_s", "w2_z"], ["w2"], axis=0),
        mk("Conv", ["a1", "w2", "b2"], ["z2"], pads=[2, 2], strides=[2], kernel_shape=[K]),
        mk("Clip", ["z2", "zero", "six"], ["a2"]),
        mk("GlobalAveragePool", ["a2"], ["pooled"]),
        mk("Squeeze", ["pooled", "axis2"], ["g"]),
        mk("DequantizeLinear", ["w3_q", "w3_s", "w3_z"], ["w3t"], axis=0),
        mk("Transpose", ["w3t"], ["w3"], perm=[1, 0]),
        mk("MatMul", ["g", "w3"], ["logits"]),
        mk("Add", ["logits", "b3"], ["logits_b"]),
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
    mirror = Net.__new__(Net)
    mirror.mean, mirror.std = net.mean, net.std
    mirror.p = dict(net.p)
    mirror.p["w1"] = (q1.astype(np.float32) * s1[:, None, None]).reshape(C1, -1)
    mirror.p["w2"] = (q2.astype(np.float32) * s2[:, None, None]).reshape(C2, -1)
    mirror.p["w3"] = q3[0].astype(np.float32) * s3[0]
    return data, mirror


# ---------------------------------------------------------------- goldens from the written file

def net_from_file(path):
    """The numpy mirror of a model file's speech path and its gate: (net, threshold or None without a
    gate, slope, whether silent frames are left out of the flatness)."""
    m = onnx.load(path)
    t = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}

    def deq(name):
        q, sc = t[name + "_q"].astype(np.float32), t[name + "_s"]
        return q * sc.reshape([-1] + [1] * (q.ndim - 1))

    net = Net.__new__(Net)
    net.mean, net.std = -t["neg_mean"], 1 / t["inv_std"]
    net.p = {"w1": deq("w1").reshape(C1, -1), "b1": t["b1"], "w2": deq("w2").reshape(C2, -1), "b2": t["b2"],
             "w3": deq("w3")[0], "b3": t["b3"][:1]}
    gated = "neg_flat_threshold" in t
    return (net, float(-t["neg_flat_threshold"]) if gated else None, float(t["gate_w"][0]) if gated else 0.0,
            "sound_scale" in t)


def net_tensors(path):
    return {i.name: i for i in onnx.load(path).graph.initializer if i.name in NET_TENSORS}


def mirror_from_file(path, window):
    """The graph computed by numpy from the weights stored in the model file: [1,521]."""
    m = onnx.load(path)
    t = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}

    def deq(name):
        q, sc = t[name + "_q"].astype(np.float32), t[name + "_s"]
        return q * sc.reshape([-1] + [1] * (q.ndim - 1))

    x = window.astype(np.float64)
    dft = deq("dft")[:, 0, :].astype(np.float64)
    idx = np.arange(96)[:, None] * STRIDE + np.arange(FRAME)[None, :]
    spec = x[idx] @ dft.T  # [96,402]
    p = spec ** 2
    mel = (p[:, :BINS] + p[:, BINS:]) @ t["mel"] + t["eps"]
    lm = np.log(mel)
    log_mean = np.log(mel.mean(axis=1))
    flat = frame_weighted_flatness(lm.mean(axis=1) - log_mean, log_mean)
    lm = (lm - lm.mean() + t["neg_mean"]) * t["inv_std"]  # [96,64]

    def conv1d(a, w, b, stride):  # a [C,T], w [O,C,K], pads 2
        ap = np.pad(a, ((0, 0), (2, 2)))
        to = (a.shape[1] + 4 - K) // stride + 1
        out = np.zeros((w.shape[0], to))
        for j in range(to):
            out[:, j] = np.tensordot(w, ap[:, j * stride:j * stride + K], axes=([1, 2], [0, 1]))
        return out + b[:, None]

    a1 = np.clip(conv1d(lm.T, deq("w1"), t["b1"], 1), 0, 6)
    a2 = np.clip(conv1d(a1, deq("w2"), t["b2"], 2), 0, 6)
    g = a2.mean(axis=1)
    logits = g @ deq("w3").T + t["b3"] + np.minimum(0.0, flat + t["neg_flat_threshold"]) * t["gate_w"]
    return (1 / (1 + np.exp(-logits))).astype(np.float32)[None, :]


def write_goldens(path, folder, cases):
    """cases: name -> window [15600]. Each golden: the window and the numpy answer (MGLD layout)."""
    import struct
    os.makedirs(folder, exist_ok=True)
    for name, w in cases.items():
        y = mirror_from_file(path, w)
        with open(os.path.join(folder, name + ".golden"), "wb") as f:
            f.write(b"MGLD" + struct.pack("<II", 0, 1) + struct.pack("<q", WIN) + w.astype("<f4").tobytes())
            f.write(struct.pack("<I", 1) + struct.pack("<II", 0, 2) + struct.pack("<qq", 1, CLASSES) + y.astype("<f4").tobytes())


# ---------------------------------------------------------------- main

def clip_windows(x):
    return windows(decimate(x))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "mivo-speech-fit"))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--report")
    ap.add_argument("--goldens", help="folder for the model's numpy answers on a few windows")
    ap.add_argument("--goldens-only", action="store_true", help="only write the goldens of an existing OUT")
    ap.add_argument("--compare", help="an earlier model file to measure on the same held-out sets")
    ap.add_argument("--net", help="a model file whose fitted network is kept as it is (no fitting): only the "
                    "gate's constants are computed again")
    a = ap.parse_args()
    if a.goldens_only:
        golden_cases(a.out, a.goldens, a.work)
        return
    os.makedirs(a.work, exist_ok=True)
    rng = np.random.default_rng(1217)

    speech = {}
    for split in ("train", "flite", "lang"):
        jobs = speech_jobs(rng, a.work, split)
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            paths = list(pool.map(speech_job, jobs))
        speech[split] = [trim_silence(read_wav(p)) for p in paths]
        log(f"{split}: {len(paths)} utterances, {sum(len(x) for x in speech[split]) / RATE:.0f} s")

    def nonspeech(seed, count):
        r = np.random.default_rng(seed)
        return [nonspeech_clip(r, float(r.uniform(1.5, 4.0)), a.work, i) for i in range(count)]

    ns_train = nonspeech(11, 700)
    ns_test = nonspeech(12, 210)
    noise_train = [x for x, k in ns_train if k not in ("silence",)]
    noise_test = [x for x, k in ns_test if k not in ("silence",)]

    def build(speech_clips, ns_clips, noise_pool, r, copies, partners=()):
        wins, labels = [], []
        for x in speech_clips:
            for _ in range(copies):
                y = augment(r, x, noise_pool, True)
                if partners and r.random() < 0.7:
                    y = opus_with_partner(r, y, partners)
                for w in clip_windows(y):
                    wins.append(w)
                    labels.append(1.0)
        for x, _ in ns_clips:
            for _ in range(copies):
                y = augment(r, x, noise_pool, False) if r.random() < 0.8 else x
                if partners and r.random() < 0.7:
                    y = opus_with_partner(r, y, partners)
                for w in clip_windows(y):
                    wins.append(w)
                    labels.append(0.0)
        return np.stack(wins).astype(np.float32), np.array(labels, np.float32)

    r = np.random.default_rng(5)
    xw, y = build(speech["train"], ns_train, noise_train, r, 2, partners=speech["train"] + noise_train)
    log(f"train windows: {len(y)} ({int(y.sum())} speech)")
    parts = [features(xw[i:i + 256], True) for i in range(0, len(xw), 256)]
    f = np.concatenate([p[0] for p in parts])
    flat = np.concatenate([p[1][True] for p in parts])
    del xw, parts
    threshold = float(flat[y > 0.5].min()) - GATE_MARGIN
    log(f"features done; flatness of speech windows from {flat[y > 0.5].min():.3f}, gate under {threshold:.3f}")
    mean = f.mean(axis=(0, 1)).astype(np.float32)
    std = (f.std(axis=(0, 1)) + 1e-3).astype(np.float32)
    if a.net:
        data, mirror = export(net_from_file(a.net)[0], a.out, threshold, kept=net_tensors(a.net))
    else:
        net = Net(np.random.default_rng(7), mean, std)
        train(net, f, y, np.random.default_rng(9))
        data, mirror = export(net, a.out, threshold)
    del f
    mirrors = {"model": (mirror, threshold, GATE_SLOPE, True)}
    if a.compare:
        mirrors["compared"] = net_from_file(a.compare)

    def evaluate(name, wins, labels, thr=0.2):
        parts = [features(wins[i:i + 256], True) for i in range(0, len(wins), 256)]
        fe = np.concatenate([p[0] for p in parts])
        fl = {k: np.concatenate([p[1][k] for p in parts]) for k in (True, False)}
        outs = {}
        for key, (m, t, slope, heard) in mirrors.items():
            logit = m.forward(fe) + (gate(fl[heard], t, slope) if t is not None else 0.0)
            pred = 1 / (1 + np.exp(-logit)) >= thr
            tp = int(np.sum(pred & (labels > 0.5)))
            fn = int(np.sum(~pred & (labels > 0.5)))
            fp = int(np.sum(pred & (labels < 0.5)))
            tn = int(np.sum(~pred & (labels < 0.5)))
            outs[key] = {"windows": int(len(labels)), "recall": tp / max(1, tp + fn), "precision": tp / max(1, tp + fp),
                         "false_alarm": fp / max(1, fp + tn)}
            log(f"{name} [{key}]: {json.dumps(outs[key])}")
        return outs

    def steady(r, count, talkers):
        """Steady sounds coded beside speech on the other channel, the speech at most 3 dB louder."""
        global OPUS
        if OPUS is None:
            OPUS = OpusTrip()
        wins = []
        for _ in range(count):
            x = set_level(r, steady_clip(r, float(r.uniform(2.0, 4.0))), -45, -6)
            top = min(-6.0, 20 * np.log10(np.sqrt(np.mean(x.astype(np.float64) ** 2)) + 1e-12) + 3.0)
            other = talkers[int(r.integers(len(talkers)))]
            other = set_level(r, np.tile(other, len(x) // max(1, len(other)) + 1)[:len(x)], top - 30, top)
            _, beside = OPUS(other, x) if r.random() < 0.5 else OPUS(x, other)[::-1]
            wins.extend(clip_windows(beside))
        return np.stack(wins).astype(np.float32), np.zeros(len(wins), np.float32)

    rt = np.random.default_rng(21)
    report = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    partners_test = speech["flite"] + speech["lang"] + noise_test
    xt, yt = build([], ns_test, noise_test, rt, 1, partners=partners_test)
    report["nonspeech_heldout"] = evaluate("non-speech (held out)", xt, yt)
    for split, label in (("flite", "flite (held-out synthesizer)"), ("lang", f"espeak-ng {HELD_LANG} (held-out language)")):
        xs, ys = build(speech[split], [], noise_test, rt, 1, partners=partners_test)
        xa = np.concatenate([xs, xt])
        ya = np.concatenate([ys, yt])
        report[split] = evaluate(label, xa, ya)
    xs, ys = build(speech["flite"], [], [], np.random.default_rng(22), 1)
    report["flite_clean"] = evaluate("flite clean", xs, ys)
    xs, ys = steady(np.random.default_rng(23), 100, speech["flite"] + speech["lang"])
    report["steady_beside_speech"] = evaluate("steady sound beside held-out speech (Opus)", xs, ys)
    xs, ys = steady_beside_speech(np.random.default_rng(24), 100, speech["flite"] + speech["lang"])
    report["steady_late_beside_speech"] = evaluate("steady sound joining late beside held-out speech (Opus)", xs, ys)
    report["flatness_threshold"] = threshold
    log(json.dumps(report, indent=1))
    if a.report:
        with open(a.report, "w") as fh:
            json.dump(report, fh, indent=1)
    if a.goldens:
        golden_cases(a.out, a.goldens, a.work)


def golden_cases(model_path, folder, work):
    r = np.random.default_rng(33)
    t = np.arange(WIN) / 16000.0
    flite = [os.path.join(work, f) for f in sorted(os.listdir(work)) if f.startswith("fl_") and f.endswith(".wav")]
    speech = decimate(trim_silence(read_wav(flite[0])))
    speech = np.pad(speech, (0, max(0, WIN - len(speech))))[:WIN]
    # a steady 1 kHz tone at -20 dBFS coded beside flite speech on the other channel, as recorded
    n = 2 * WIN * 3
    talk = trim_silence(read_wav(flite[1]))
    talk = set_level(np.random.default_rng(34), np.tile(talk, n // len(talk) + 1)[:n], -25, -25)
    tone = (0.1 * np.sqrt(2) * np.sin(2 * np.pi * 1000 * np.arange(n) / RATE)).astype(np.float32)
    _, beside = OpusTrip()(talk, tone)
    # a 440 Hz tone joining 1 s after the speech began; its second window holds half a second of the
    # silence before the tone, which must not lift the window's flatness
    m = 4 * RATE
    talk = np.tile(talk, m // len(talk) + 1)[:m]
    late = (0.1 * np.sqrt(2) * np.sin(2 * np.pi * 440 * np.arange(m) / RATE)).astype(np.float32)
    late[:RATE] = 0.0
    _, late_beside = OpusTrip()(talk, late)
    write_goldens(model_path, folder, {
        "tone_beside_speech": clip_windows(beside)[1],
        "tone_late_beside_speech": clip_windows(late_beside)[1],
        "zeros": np.zeros(WIN, np.float32),
        "flite_speech": speech.astype(np.float32),
        "tone_1khz": (0.1 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32),
        "pink_noise": (0.05 * colored_noise(r, WIN, "pink")).astype(np.float32),
    })


if __name__ == "__main__":
    main()
