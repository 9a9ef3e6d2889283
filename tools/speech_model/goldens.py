"""The model's numpy answers on a few windows, which the C++ engine's tests compare with its own."""
import os

import numpy as np

from .common import CLASSES, RATE, WIN
from .augmenting import OpusTrip, set_level
from .synthesis import colored_noise, read_wav, trim_silence
from .features import decimate
from .sets import clip_windows
from .onnx_file import mirror_from_file


def write_goldens(path, folder, cases):
    """cases: name -> window [15600]. Each golden: the window and the numpy answer (MGLD layout)."""
    import struct
    os.makedirs(folder, exist_ok=True)
    for name, w in cases.items():
        y = mirror_from_file(path, w)
        with open(os.path.join(folder, name + ".golden"), "wb") as f:
            f.write(b"MGLD" + struct.pack("<II", 0, 1) + struct.pack("<q", WIN) + w.astype("<f4").tobytes())
            f.write(struct.pack("<I", 1) + struct.pack("<II", 0, 2) + struct.pack("<qq", 1, CLASSES) + y.astype("<f4").tobytes())


def golden_cases(model_path, folder, work):
    r = np.random.default_rng(33)
    t = np.arange(WIN) / 16000.0
    flite = [os.path.join(work, f) for f in sorted(os.listdir(work)) if f.startswith("fl_") and f.endswith(".wav")]
    # a window from the middle of a held-out utterance (its first one starts on the utterance's onset)
    speech = decimate(trim_silence(read_wav(flite[0])))
    speech = np.pad(speech, (0, max(0, WIN - len(speech))))
    speech = speech[(len(speech) - WIN) // 2:][:WIN]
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
