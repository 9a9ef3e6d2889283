#!/usr/bin/python3
"""Fits the speech-scan model and writes it as an ONNX file.

    tools/fit_speech_model.py OUT.onnx [--work DIR] [--jobs N] [--net SAVED.onnx] [--goals-only] [--report FILE]
        [--width CHANNELS] [--epochs N] [--rounds N] [--more-epochs N] [--people-weight W] [--calibration-pieces N]
        [--seed S] [--fit-only] [--ensemble NET.onnx ...] [--convert SAVED.onnx]
        [--distil TEACHER.onnx] [--more-people] [--more-voices] [--quiet-stretches N] [--over-music]

The shipped model is an ensemble of three networks fitted apart, their logits averaged: fits differ
a lot by chance, and one network's stray high window on music is seldom another's. Each member is a
plain run with its own --seed (0, 1, 2; seed 0 is the plain run of the defaults), and
--ensemble b0.onnx b1.onnx b2.onnx writes OUT from them, with where the score crosses 20 set anew
on the ensemble:

    tools/fit_speech_model.py b0.onnx --fit-only
    tools/fit_speech_model.py b1.onnx --seed 1 --fit-only
    tools/fit_speech_model.py b2.onnx --seed 2 --fit-only
    tools/fit_speech_model.py speech_model.onnx --ensemble b0.onnx b1.onnx b2.onnx

On eight cores a member's fit takes some half an hour and the goals a quarter of an hour more; the
sets are kept in the work folder, so a second run costs the fit alone, and two runs may share it.
A member's fit holds some 7 GB (its windows, shared by the worker processes), so a machine of 24 GB
fits two members at a time; --shards 12 splits each batch over twelve workers instead of six
(another fit, as reproducible as the fit on six: sums in another order part the two runs).
The shipped seed-0 member is the model shipped alone before (git show
b022134:capture/scan/model/speech_model.onnx, sha256 8411093c...01eb8), fitted on another machine whose
windows differ from later ones in the last digits (its input scaling by up to 1e-4); a member keeps
the input scaling it was fitted with. Members 1 and 2 and the ensemble were written by the commands
above, the ensemble twice with the same bytes. The shipped file is that ensemble in the graph this
tool writes now (the DFT folded, see the graph below), made from the ensemble's file without sound or
fitting: its networks and gate byte for byte, its answers those of the file before (kept as
bench/scan/reference_model.onnx, sha256 3ce777e4...bfd13e672):

    tools/fit_speech_model.py speech_model.onnx --convert bench/scan/reference_model.onnx

The goals' figures do not change with that: they are measured on the networks through the features
the fitting computes, which the folded graph computes in another order of the same sums.

Every run but --fit-only ends with the goals on held-out material, each with its figure (--goals-only measures an
existing OUT that way and fits nothing; tools/speech_model_plan.md says why these goals and in which
order their figures are read). Four music packages are kept out of fitting whole (asc-music,
warzone2100-music, xmoto-data's music, pushover-data's theme tracks); the held-out recorded people
are klettres-data's pt_BR letters and syllables, hedgewars-data's Default_pl voice pack and
ktuberling-data's pt and gl words (which --more-people leaves out), each language on its own. The goals:
  - speech over music on the same half: 60 s of held-out music (on the meeting's half at -20 and -30
    dBFS, from the room on the microphone at -25 and -35) with 20 s of held-out recorded people mixed
    in at +10, 0 and -5 dB speech-to-music (the speech's level over its utterances against the
    music's over the piece), kept at least 99 %, 90 % and 50 %; beside them the same pieces with the
    music alone, and how many were kept by a window that holds the speech;
  - music-only pieces of 300 s, on the meeting's half and on the microphone at -15, -25 and -35
    dBFS, kept at most 10 % in all and at most 20 % in each package; sung songs (hedgewars-data's
    Singer, who sings words, over held-out music on the same half, 0..6 dB over it) at most 5 %;
  - no held-out music piece kept only at a lower level (its highest window crossing 20 as the level
    falls from -15 to -45 dBFS); the pieces whose highest window rises at all are printed too;
  - speech pieces of the held-out recorded people and held-out synthetic voices (flite, espeak-ng's
    held-out language) kept at least 99 %, alone, beside music, and as 20 s of speech in an otherwise
    silent piece at -30 and -45 dBFS; steady tones, hum and typing: no piece kept;
  - windows of the held-out recorded people at -20 dBFS scoring 20 or more: at least half, in each
    language.
Every piece goes through the recorder's coding (stereo Opus, VOIP, 48 kbit/s, 20 ms frames) and is
scored by the scorer's rule (kept when any window of either channel scores 20 or more). Also
printed: music windows and recorded people's windows scoring 20 or more at each level, for a score
that must not rise as the level falls. The scores of each piece are kept in the work folder under the
model's name, so a run cut short goes on where it stopped. The goals need asc-music,
warzone2100-music, xmoto-data, pushover-data, klettres-data, hedgewars-data, ktuberling-data and
flite besides what the fitting needs.

Sound is made here: speech from espeak-ng (many languages, voices, pitches and speeds) and festival
(an HTS voice), and recorded people: klettres-data's letters and syllables in every language but two
(pt_BR is held out for the goals; Italian, "it", sets where the score crosses 20) and hedgewars-data's voice packs
(shouts, taunts and words of several speakers), all but the held-out Default_pl, Classic (which sets
the crossing), the processed Robot voice and the Singer, who sings. flite (voices built from recorded
people) is kept out of training entirely, and so is one espeak-ng language. Non-speech is silence,
tones, hum, clicks, coloured noise, chords and sweeps (sox and numpy), and recorded sound from Debian
packages (decoded by ffmpeg): music (wesnoth-1.16-music, colobot-common-sounds, drascula-music,
tuxtype-data, freedroidrpg-data, neverball-data, pingus-data's tracker modules, hedgewars-data's,
megaglest-data's, lincity-ng-data's, extremetuxracer-data's and frozen-bubble-data's music, the
soundtracks of mu-cade, torus-trooper, gunroar, titanion, tumiki-fighters, parsec47, rrootage and
noiz2sa, openttd-openmsx's MIDI files) and songs made here as MIDI files (a chord progression, bass, melody and
drums on General MIDI instruments drawn at random, singing voices among them) rendered by fluidsynth
with fluid-soundfont-gm; desk and office sounds (sound-theme-freedesktop, gnome-audio,
colobot-common-sounds, tuxtype-data; the files that speak are left out) and typing made of recorded
and synthetic key clicks. Two whole music packages, asc-music and warzone2100-music, are kept out of
fitting and measured by the goals. Speech and music are fitted as the recorder writes them: at a
level drawn across -50 (music -60) .. -8 dBFS, through the recorder's coding on the microphone (over
its faint floor; music often from the room's speakers, band-limited and reverberant) or on the
meeting's half, beside silence or another clip on the other half; speech also plays over music and
noise. Music and desk sounds cost more when scored as speech than the synthetic sounds.
After the first fit, minutes of the fitting music are coded as pieces are, at -45..-10 dBFS over the
whole stretch, and every window the network still scores 8 or more is fitted on with the rest, in
ROUNDS rounds. Where the score crosses 20 is set on whole pieces, since any one window keeps a piece:
at most MUSIC_KEPT of 300 s pieces of the fitting music kept, desk, typing and steady sounds' windows
at 20 or more one in a thousand at most, 20 s of the calibration people in an otherwise silent piece
at -30 and -45 dBFS kept, and within that as many of their windows at 20 as the music allows. The run
is deterministic (fixed seeds, one BLAS thread). Run it with OpenBLAS under numpy (Debian's
libopenblas0-pthread, or LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread where the
reference BLAS is the system's choice): the reference BLAS makes the run take hours. It needs
espeak-ng, festival with festvox-us-slt-hts, flite, sox, ffmpeg, fluidsynth with fluid-soundfont-gm
and the sound packages named below.

The graph (input "waveform_binary" f32 [15600] at 16 kHz, output [1,521] after a sigmoid):
  a windowed DFT of 96 frames folded on the window's symmetry (the frames' sums and differences
  about their middle sample, by Gather, then a MatMul each by int8 cosine and sine rows behind
  DequantizeLinear, for the 184 bins the mel bands use: half the products of a whole-frame DFT, the
  same sums in another order), power, 64 mel bands by MatMul, Log, level normalisation, five 1-D Convs of 128 channels with Clip (the last four strided, some 0.65 s of
  context), GlobalAveragePool and a MatMul to the class scores. Only class 0 ("speech") is fitted;
  classes 1..520 stay near 0.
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
An ensemble's members share everything up to the level-normalised log-mel bands; each then has its
own Convs and MatMul (its tensors named "m2_", "m3_"... after the first's plain names, and its own
input scaling where it differs), and the members' logits are summed before the one bias and the gate.
A single network can learn from a model (its teacher, such as the shipped ensemble, at a third or
less of its cost): --distil TEACHER.onnx adds to each window's weighted cross-entropy the squared
distance of the network's logit from the teacher's gated logit, both clipped to 8 logits either way
(beyond that on the same side nothing is learnt), in the first fit and in every round on the mined
windows. The teacher's mistakes on labelled windows are not copied: on a non-speech window its logit
counts at most as a score of MINE_SCORE, on a speech window at least as an even chance. Where the
score crosses 20 is set anew on the network by the rule above. Two additions aimed at what a
single network misses: --more-people also fits on ktuberling-data's spoken words (recorded people in
some twenty languages; never Portuguese, the goals' unheard language, nor its kin Galician, nor the
calibration's Italian), --more-voices also on sentences read by people (asterisk-core-sounds-en-g722,
-es-g722, -fr-g722 and -ru-g722's prompts, and 0ad-data's unit voices in four ancient languages, read
out of the game's archive), and --quiet-stretches N mines N more stretches in each round, at -60..-45
dBFS. --over-music fits on more speech and recorded people over music on the same half: a third of
their items (not a quarter and a fifth) at -8..+15 dB speech-to-music (not 5..25 dB over it), for
meetings with music under the speech (tools/speech_model_plan.md).
For example (80 channels, six rounds):

    tools/fit_speech_model.py d80.onnx --width 80 --rounds 6 --more-people --quiet-stretches 200
        --distil capture/scan/model/speech_model.onnx

With --net SAVED.onnx the networks of a saved model are kept as they are and only the gate's constants are
computed again (the same data is made, the fitting is skipped).
A numpy mirror of the graph computes the features and checks the exported weights.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import concurrent.futures
import functools
import hashlib
import json
import multiprocessing
import shutil
import subprocess
import sys
import tempfile
import wave
import zipfile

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


def reference_blas():
    """The path of the reference BLAS when numpy runs on it (a fit then takes hours), else None."""
    try:
        with open("/proc/self/maps") as fh:
            libs = {line.split()[-1] for line in fh if "blas" in line}
    except OSError:
        return None
    if any("openblas" in lib for lib in libs):
        return None
    return next((lib for lib in sorted(libs) if os.path.basename(lib).startswith("libblas.so")), None)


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
        to48k(raw, f"{out}.{os.getpid()}.tmp.wav", effects)
        os.replace(f"{out}.{os.getpid()}.tmp.wav", out)
    return out


def trim_silence(a):
    c = np.concatenate([[0.0], np.cumsum(np.abs(a).astype(np.float64))])
    i = np.arange(len(a))
    env = (c[np.minimum(len(a), i + 240)] - c[np.maximum(0, i - 240)]) / 480  # the mean over 10 ms around
    idx = np.nonzero(env > max(1e-4, env.max() * 0.02))[0]
    return a[idx[0]:idx[-1] + 1] if len(idx) else a[:0]


def speech_jobs(rng, work, split):
    jobs = []
    if split == "train":
        for lang in TRAIN_LANGS:
            for i in range(16):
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
        path = os.path.join(work, f"sweep_{os.getpid()}_{idx}.wav")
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
        path = os.path.join(work, f"pluck_{os.getpid()}_{idx}.wav")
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
    """A steady tone, hum, held chord, telephone tone (dial, ringback, busy, beeps) or held synthesizer
    note, as a meeting's sound may play for a long time."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    kind = int(rng.integers(5))
    if kind == 0:
        x = np.sin(2 * np.pi * rng.uniform(60, 6000) * t + rng.uniform(0, 6))
    elif kind == 1:
        f0 = rng.uniform(50, 400)
        x = sum(rng.uniform(0.1, 1) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6)) for h in range(1, 8))
    elif kind == 2:
        root = 110 * 2 ** (rng.integers(0, 36) / 12)
        x = sum(np.sin(2 * np.pi * root * 2 ** (iv / 12) * t) for iv in rng.choice([0, 3, 4, 7, 12], 3, replace=False))
    elif kind == 3:
        # (frequencies, seconds on, seconds off): dial tone, ringback, busy, a beep
        freqs, on, off = [((350, 440), 1.0, 0.0), ((440, 480), 2.0, 4.0), ((425,), 1.0, 4.0), ((480, 620), 0.5, 0.5),
                          ((float(rng.uniform(400, 2000)),), float(rng.uniform(0.1, 0.6)), float(rng.uniform(0.2, 2.0)))
                          ][int(rng.integers(5))]
        x = sum(np.sin(2 * np.pi * f * t) for f in freqs)
        if off > 0:
            x = x * (((t + rng.uniform(0, on)) % (on + off)) < on)  # starts sounding
    else:
        f0 = 55 * 2 ** (rng.integers(0, 48) / 12) * (1 + 0.006 * np.sin(2 * np.pi * rng.uniform(4, 7) * t))
        phase = np.cumsum(f0) / RATE
        x = 2 * (phase % 1.0) - 1 if rng.random() < 0.5 else np.sign(np.sin(2 * np.pi * phase))
        x = x * np.minimum(1.0, t / rng.uniform(0.01, 0.5))
    return x.astype(np.float32)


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


# ---------------------------------------------------------------- recorded sound from Debian packages

# Music fitted on: (package, folder). Orchestral, electronic, adventure-game and chiptune tracks.
MUSIC_FIT = [
    ("wesnoth-1.16-music", "/usr/share/games/wesnoth/1.16/data/core/music", (".ogg",)),
    ("colobot-common-sounds", "/usr/share/games/colobot/music", (".ogg",)),
    ("drascula-music", "/usr/share/scummvm/drascula/audio", (".ogg",)),
    ("tuxtype-data", "/usr/share/tuxtype/sounds", (".ogg",)),
    ("freedroidrpg-data", "/usr/share/freedroidrpg/data/sound/music", (".ogg",)),
    ("neverball-data", "/usr/share/games/neverball/bgm", (".ogg",)),
    ("pingus-data", "/usr/share/games/pingus/data/music", (".ogg", ".it", ".s3m", ".xm", ".mod")),
    ("hedgewars-data", "/usr/share/games/hedgewars/Data/Music", (".ogg",)),
    ("megaglest-data", "/usr/share/games/megaglest/data/core/menu/music", (".ogg",)),
    ("lincity-ng-data", "/usr/share/games/lincity-ng/music/default", (".ogg",)),
    ("extremetuxracer-data", "/usr/share/games/etr/music", (".ogg",)),
    ("mu-cade-data", "/usr/share/games/mu-cade/sounds/musics", (".ogg",)),
    ("torus-trooper-data", "/usr/share/games/torus-trooper/sounds/musics", (".ogg",)),
    ("gunroar-data", "/usr/share/games/gunroar/sounds/musics", (".ogg",)),
    ("titanion-data", "/usr/share/games/titanion/sounds/musics", (".ogg",)),
    ("tumiki-fighters-data", "/usr/share/games/tumiki-fighters/sounds", (".ogg",)),
    ("parsec47-data", "/usr/share/games/parsec47/sounds", (".ogg",)),
    ("rrootage-data", "/usr/share/games/rrootage/sounds", (".ogg",)),
    ("noiz2sa-data", "/usr/share/games/noiz2sa/sounds", (".ogg",)),
    ("frozen-bubble-data", "/usr/share/games/frozen-bubble/snd", ("zik-1p.ogg", "zik-2p.ogg", "introzik.ogg")),
]
# MIDI files from a package, rendered by fluidsynth as the songs made here are.
MIDI_FIT = [("openttd-openmsx", "/usr/share/games/openttd/baseset/openmsx", (".mid",))]
# Music that lies in a folder of its own beside other sounds (the factions' unit sounds speak):
# (package, folder, the name of the music folders under it, extensions).
MUSIC_FIT_NESTED = [
    ("megaglest-data", "/usr/share/games/megaglest/techs/megapack/factions", "music", (".ogg",)),
]
# Songs rendered from MIDI files made here, by fluidsynth with this General MIDI sound font.
SOUND_FONT = ("fluid-soundfont-gm", "/usr/share/sounds/sf2/FluidR3_GM.sf2")
MIDI_SONGS = 160
# Recorded people fitted on: letters and syllables in many languages, and game voice packs (shouts,
# taunts and words of several speakers). The robot voice is processed beyond speech and the singer
# sings: both are left out. One language and one pack are kept for setting where the score crosses
# 20 (PEOPLE_CALIBRATION); the goals' held-out ones (PEOPLE_HELD_OUT) are never read here.
KLETTRES = "/usr/share/klettres"
KLETTRES_HELD = ("pt_BR", "it")
KLETTRES_PER_LANGUAGE = 110
VOICE_PACKS = "/usr/share/games/hedgewars/Data/Sounds/voices"
VOICE_PACKS_LEFT_OUT = ("Default_pl", "Robot", "Singer", "Classic")
# With --more-people (a distilled network's fitting), also ktuberling-data's words, spoken by people in
# many languages: all but Portuguese (the goals' language the fitting never heard), its close kin
# Galician, and Italian (the calibration people's); the folders named with "@" hold the Serbian
# words again in other spellings.
KTUBERLING = ("ktuberling-data", "/usr/share/ktuberling/sounds")
KTUBERLING_LEFT_OUT = ("pt", "gl", "it")
# With --more-voices, also sentences read by people: asterisk's prompts (one speaker each in American
# English, Mexican Spanish, Canadian French and Russian; its Italian is the calibration language, and
# the prompts that are tones or beeps are left out; those of its silence folder hold only a faint
# hiss and fall away when utterances are trimmed), at most PROMPTS_PER_LANGUAGE a language spread
# over its list, and 0ad-data's unit voices, spoken by people in Greek, Latin, Meroitic and Old
# Persian, read from the game's archive into the work folder.
PROMPTS = ("asterisk-core-sounds-{}-g722", "/usr/share/asterisk/sounds",
           ("en_US_f_Allison", "es_MX_f_Allison", "fr_CA_f_June", "ru_RU_f_IvrvoiceRU"))
PROMPTS_LEFT_OUT = ("tone", "beep", "silence", "dtmf")
PROMPTS_PER_LANGUAGE = 160
ANCIENT = ("0ad-data", "/usr/share/games/0ad/mods/public/public.zip", ("greek", "latin", "napatan", "persian"))
MORE = {"people": False, "voices": False, "over_music": False}  # --more-people, --more-voices, --over-music: seen by
# every function that makes sources and sets
PEOPLE_CALIBRATION = [("klettres-data", "/usr/share/klettres/it", (".ogg",)),
                      ("hedgewars-data", "/usr/share/games/hedgewars/Data/Sounds/voices/Classic", (".ogg",))]
# One whole package kept out of fitting, to measure on (the all-day tests play it too).
MUSIC_HELD = ("asc-music", "/usr/share/games/asc/music", (".mp3",))
# Office and desktop sounds: (package, folder, names that start so are left out because they speak).
OFFICE = [
    ("sound-theme-freedesktop", "/usr/share/sounds/freedesktop/stereo", (".oga",), ("audio-channel-",)),
    ("gnome-audio", "/usr/share/sounds", (".wav",), ()),
    ("gnome-audio", "/usr/share/sounds/gtk-events", (".wav",), ()),
    ("colobot-common-sounds", "/usr/share/games/colobot/sounds", (".wav",), ()),
    ("tuxtype-data", "/usr/share/tuxtype/sounds", (".wav",), ("excuseme", "cheer")),
]
# Short clicks that sound like keys, for typing: (package, file).
CLICKS = [
    ("tuxtype-data", "/usr/share/tuxtype/sounds/tock.wav"),
    ("tuxtype-data", "/usr/share/tuxtype/sounds/pop.wav"),
    ("gnome-audio", "/usr/share/sounds/gtk-events/clicked.wav"),
    ("gnome-audio", "/usr/share/sounds/gtk-events/activate.wav"),
]


def package_files(package, folder, exts, skip=()):
    if not os.path.isdir(folder):
        sys.exit(f"{folder} is missing: install the Debian package {package}")
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder))
            if f.endswith(exts) and not f.startswith(skip) and os.path.getsize(os.path.join(folder, f)) > 0]


def decoded(job):
    """A sound file decoded by ffmpeg to 48 kHz mono 16-bit in the work folder: its path and frames."""
    path, work = job
    out = os.path.join(work, "dec_" + hashlib.sha256(path.encode()).hexdigest()[:16] + ".wav")
    if not os.path.exists(out):
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-ac", "1", "-ar", str(RATE),
             "-c:a", "pcm_s16le", "-f", "wav", f"{out}.{os.getpid()}.tmp"])
        os.replace(f"{out}.{os.getpid()}.tmp", out)
    with wave.open(out, "rb") as w:
        return out, w.getnframes()


def read_span(path, start, n):
    with wave.open(path, "rb") as w:
        w.setpos(start)
        return np.frombuffer(w.readframes(n), "<i2").astype(np.float32) / 32768.0


def decode_all(paths, work, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(decoded, [(p, work) for p in paths]))


def nested_music(package, folder, name, exts):
    """The files of every folder called name under folder."""
    if not os.path.isdir(folder):
        sys.exit(f"{folder} is missing: install the Debian package {package}")
    out = []
    for root, _, files in os.walk(folder):
        if os.path.basename(root) == name:
            out += [os.path.join(root, f) for f in files if f.endswith(exts)]
    return sorted(out)


# General MIDI programs by part: chords and pads (pianos, organs, guitars, strings, choirs, synth pads),
# leads (pianos, mallets, strings, brass, reeds, pipes, synth leads, voices "aah" and "ooh", ethnic)
# and basses. Voices that sing vowels are music too.
GM_CHORDS = [0, 1, 2, 4, 5, 6, 16, 17, 19, 24, 25, 26, 46, 48, 49, 50, 51, 52, 53, 54, 61, 88, 89, 90, 91, 92, 94, 95]
GM_LEADS = [0, 8, 11, 12, 13, 22, 24, 26, 40, 41, 42, 52, 53, 54, 56, 57, 60, 64, 65, 66, 68, 69, 71, 72, 73, 74, 75,
            79, 80, 81, 82, 84, 85, 104, 105, 109]
GM_BASSES = [32, 33, 34, 35, 36, 38, 39, 42, 43, 58]
SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10], "dorian": [0, 2, 3, 5, 7, 9, 10],
          "pentatonic": [0, 2, 4, 7, 9], "blues": [0, 3, 5, 6, 7, 10]}


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_song(r, seconds):
    """A song as the bytes of a MIDI file (format 0): a chord progression in a random key, scale and
    tempo, with a bass, chords or a pad, a melody and, in most, drums, each on an instrument drawn at
    random, with swing, rests and dynamics."""
    tpq = 480
    bpm = float(r.uniform(60, 170))
    scale = SCALES[pick(r, sorted(SCALES))]
    key = int(r.integers(0, 12))
    beats = int(seconds * bpm / 60)
    events = []  # (tick, order, bytes): note-offs sort before note-ons at the same tick

    def note(ch, at, length, pitch, vel):
        pitch = int(np.clip(pitch, 0, 127))
        events.append((int(at), 1, bytes([0x90 | ch, pitch, int(np.clip(vel, 1, 127))])))
        events.append((int(at + max(30, length)), 0, bytes([0x80 | ch, pitch, 0])))

    def degree(d, octave):
        return 12 * octave + key + scale[d % len(scale)] + 12 * (d // len(scale))

    for ch, program in ((0, pick(r, GM_CHORDS)), (1, pick(r, GM_LEADS)), (2, pick(r, GM_BASSES))):
        events.append((0, 0, bytes([0xC0 | ch, program])))
    progression = [int(d) for d in r.choice(len(scale), int(r.integers(2, 5)))]
    chord_style = int(r.integers(3))  # held, struck on each beat, broken
    drums = r.random() < 0.75
    swing = float(r.uniform(0, 0.3))
    melody_at = int(r.integers(len(scale) * 2, len(scale) * 3))
    rest_share = float(r.uniform(0.05, 0.4))
    beat = 0
    while beat < beats:
        root = progression[(beat // 4) % len(progression)]
        bar = beat * tpq
        tones = [degree(root + k, 4) for k in (0, 2, 4)]
        if chord_style == 0:
            for t in tones:
                note(0, bar, 4 * tpq - 20, t, r.integers(50, 90))
        elif chord_style == 1:
            for b in range(4):
                for t in tones:
                    note(0, bar + b * tpq, tpq * 0.8, t, r.integers(45, 85))
        else:
            for k in range(8):
                note(0, bar + k * tpq // 2, tpq // 2, tones[k % 3] + 12 * (k // 3 % 2), r.integers(45, 85))
        for b in range(4):
            note(2, bar + b * tpq, tpq * 0.9, degree(root, 2) + (7 if b % 2 and r.random() < 0.4 else 0),
                 r.integers(60, 100))
        at = bar
        while at < bar + 4 * tpq:
            length = int(pick(r, [tpq // 4, tpq // 2, tpq // 2, tpq, tpq, tpq * 3 // 2, 2 * tpq]))
            if r.random() > rest_share:
                melody_at = int(np.clip(melody_at + int(r.integers(-3, 4)), len(scale), 4 * len(scale)))
                off = int(swing * tpq / 2) if (at // (tpq // 2)) % 2 else 0
                note(1, at + off, length * 0.9, degree(melody_at, 3), r.integers(55, 115))
            at += length
        if drums:
            for k in range(8):
                t = bar + k * tpq // 2
                note(9, t, tpq // 4, 42, r.integers(40, 90))
                if k in (0, 4) or (k == 6 and r.random() < 0.3):
                    note(9, t, tpq // 4, 36, r.integers(80, 120))
                if k in (2, 6):
                    note(9, t, tpq // 4, 38, r.integers(70, 110))
            if beat % 16 == 0:
                note(9, bar, tpq, 49, 100)
        beat += 4
    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray(b"\x00\xff\x51\x03" + int(60e6 / bpm).to_bytes(3, "big"))
    last = 0
    for tick, _, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    return b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + \
        tpq.to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + bytes(track)


def render_midi(mid, out):
    """A MIDI file rendered by fluidsynth with the sound font to out (kept when made before)."""
    if not os.path.exists(out):
        run(["fluidsynth", "-ni", "-g", "0.5", "-r", str(RATE), "-F", f"{out}.{os.getpid()}.tmp.wav", SOUND_FONT[1], mid])
        os.replace(f"{out}.{os.getpid()}.tmp.wav", out)
    return out


def midi_job(job):
    """Song i rendered into the work folder: its path."""
    i, work = job
    out = os.path.join(work, f"midi_{i}.wav")
    if not os.path.exists(out):
        mid = os.path.join(work, f"midi_{i}.mid")
        with open(mid, "wb") as f:
            f.write(midi_song(item_rng(501, i), float(item_rng(502, i).uniform(40, 120))))
        render_midi(mid, out)
        os.remove(mid)
    return out


def midi_file_job(job):
    """A package's MIDI file rendered into the work folder: its path."""
    path, work = job
    return render_midi(path, os.path.join(work, "midifile_" + hashlib.sha256(path.encode()).hexdigest()[:16] + ".wav"))


def midi_songs(work, jobs):
    """The songs made here and the packages' MIDI files, rendered."""
    if not os.path.exists(SOUND_FONT[1]):
        sys.exit(f"{SOUND_FONT[1]} is missing: install the Debian packages fluidsynth and {SOUND_FONT[0]}")
    files = sum([package_files(*m) for m in MIDI_FIT], [])
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(midi_job, [(i, work) for i in range(MIDI_SONGS)])) + \
            list(pool.map(midi_file_job, [(f, work) for f in files]))


def people_files(work):
    """Recorded people fitted on: (klettres files, voice pack files, words and sentences)."""
    if not os.path.isdir(KLETTRES) or not os.path.isdir(VOICE_PACKS):
        sys.exit("recorded people are missing: install the Debian packages klettres-data and hedgewars-data")
    letters = []
    for lang in sorted(os.listdir(KLETTRES)):
        if lang in KLETTRES_HELD or not os.path.isdir(os.path.join(KLETTRES, lang)):
            continue
        got = []
        for root, _, files in os.walk(os.path.join(KLETTRES, lang)):
            got += [os.path.join(root, f) for f in files if f.endswith(".ogg")]
        got = sorted(got)
        if len(got) > KLETTRES_PER_LANGUAGE:
            got = [got[i * len(got) // KLETTRES_PER_LANGUAGE] for i in range(KLETTRES_PER_LANGUAGE)]
        letters += got
    packs = []
    for pack in sorted(os.listdir(VOICE_PACKS)):
        if pack not in VOICE_PACKS_LEFT_OUT:
            packs += package_tree("hedgewars-data", os.path.join(VOICE_PACKS, pack), (".ogg",))
    words = []
    if MORE["people"]:
        package, folder = KTUBERLING
        if not os.path.isdir(folder):
            sys.exit(f"{folder} is missing: install the Debian package {package}")
        for lang in sorted(os.listdir(folder)):
            if lang not in KTUBERLING_LEFT_OUT and "@" not in lang and os.path.isdir(os.path.join(folder, lang)):
                words += package_files(package, os.path.join(folder, lang), (".ogg", ".opus", ".wav"))
    if MORE["voices"]:
        words += prompt_files() + ancient_voices(work)
    return letters, packs, words


def prompt_files():
    """asterisk's spoken prompts fitted on with --more-voices (tones and beeps left out)."""
    package, root, speakers = PROMPTS
    out = []
    for speaker in speakers:
        folder = os.path.join(root, speaker)
        got = [f for f in package_tree(package.format(speaker[:2]), folder, (".g722",))
               if not any(w in os.path.basename(f) for w in PROMPTS_LEFT_OUT)]
        if len(got) > PROMPTS_PER_LANGUAGE:
            got = [got[i * len(got) // PROMPTS_PER_LANGUAGE] for i in range(PROMPTS_PER_LANGUAGE)]
        out += got
    return out


def ancient_voices(work):
    """0ad-data's unit voices (people speaking Greek, Latin, Meroitic and Old Persian), copied out of
    the game's archive into the work folder once: their paths."""
    package, archive, languages = ANCIENT
    if not os.path.exists(archive):
        sys.exit(f"{archive} is missing: install the Debian package {package}")
    folder = os.path.join(work, "ancient_voices")
    if not os.path.isdir(folder):
        tmp = f"{folder}.{os.getpid()}.tmp"
        os.makedirs(tmp, exist_ok=True)
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                parts = info.filename.split("/")
                if len(parts) >= 4 and parts[:2] == ["audio", "voice"] and parts[2] in languages and \
                        info.filename.endswith(".ogg") and info.file_size > 0:
                    with z.open(info) as src, open(os.path.join(tmp, "_".join(parts[2:])), "wb") as dst:
                        shutil.copyfileobj(src, dst)
        os.replace(tmp, folder)
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def utterances(paths, work, jobs):
    got = [trim_silence(read_span(d, 0, n)) for d, n in decode_all(paths, work, jobs)]
    return [x for x in got if len(x) >= RATE // 10]


def key_click(rng, samples):
    """One key: a recorded click, stretched a little, or a short burst rung through a few resonances."""
    if samples and rng.random() < 0.5:
        x = samples[int(rng.integers(len(samples)))]
        x = x[:int(RATE * 0.08)]
        f = rng.uniform(0.7, 1.4)
        return np.interp(np.arange(0, len(x) - 1, f), np.arange(len(x)), x)
    m = int(RATE * rng.uniform(0.01, 0.04))
    t = np.arange(m) / RATE
    y = rng.standard_normal(m) * np.exp(-t / rng.uniform(0.0005, 0.003))
    for _ in range(int(rng.integers(2, 5))):
        y += rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * rng.uniform(300, 7000) * t + rng.uniform(0, 6)) * \
            np.exp(-t / rng.uniform(0.002, 0.02))
    return y


def typing_clip(rng, seconds, samples):
    """Typing on a keyboard near the microphone: presses and softer releases in bursts and pauses,
    over the faint noise floor of a microphone."""
    n = int(seconds * RATE)
    x = np.zeros(n)
    keys = [key_click(rng, samples) for _ in range(int(rng.integers(3, 9)))]
    at = rng.uniform(0.0, 0.4)
    while at < seconds:
        k = keys[int(rng.integers(len(keys)))]
        for when, amp in ((at, rng.uniform(0.4, 1.0)), (at + rng.uniform(0.04, 0.15), rng.uniform(0.1, 0.5))):
            i = int(when * RATE)
            m = min(len(k), n - i)
            if m > 0:
                x[i:i + m] += amp * k[:m] / (np.max(np.abs(k)) + 1e-9)
        at += float(rng.lognormal(np.log(0.17), 0.5)) + (rng.uniform(0.4, 2.0) if rng.random() < 0.08 else 0.0)
    x = set_level(rng, x.astype(np.float32), -55, -25)
    floor = colored_noise(rng, n, "pink") * 10 ** (rng.uniform(-80, -55) / 20)
    return np.clip(x + floor, -1, 1).astype(np.float32)


def office_clip(rng, seconds, sounds, clicks):
    """Desk and office sounds: a few notification, device and machine sounds over room noise, now and
    then with typing."""
    n = int(seconds * RATE)
    x = colored_noise(rng, n, "brown" if rng.random() < 0.5 else "pink") * 10 ** (rng.uniform(-75, -45) / 20)
    for _ in range(int(rng.integers(1, 4))):
        path, m = sounds[int(rng.integers(len(sounds)))]
        take = min(m, n)
        y = read_span(path, int(rng.integers(0, m - take + 1)), take)
        y = y * (10 ** (rng.uniform(-40, -10) / 20) / (np.sqrt(np.mean(y.astype(np.float64) ** 2)) + 1e-9))
        at = int(rng.integers(0, n - len(y) + 1))
        x[at:at + len(y)] += y
    if rng.random() < 0.3:
        x += typing_clip(rng, seconds, clicks)[:n]
    return np.clip(x, -1, 1).astype(np.float32)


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


# ---------------------------------------------------------------- the window sets

# Every set of windows, for fitting and for the report, is made item by item, each item from a
# generator seeded by the set and the item's number, by worker processes (fork: they see SRC). Its
# features are kept in the work folder under a key made of this file's text up to "the fitted part"
# and the set's name and size, so that a later run with the same sound-making code loads them
# instead (iterating on the fit costs the fit alone). A fresh work folder makes everything anew.
SRC = {}


def item_rng(seed, i):
    return np.random.default_rng([seed, i])


def level_db(x, db):
    rms = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    if rms < 1e-7:  # digital silence (a gap between tracks) stays silent
        return x.astype(np.float32)
    return np.clip(x * (10 ** (db / 20) / (rms + 1e-12)), -1, 1).astype(np.float32)


def clip_windows(x):
    return windows(decimate(x))


def pick(r, items):
    return items[int(r.integers(len(items)))]


def tile_to(x, n):
    return np.tile(x, n // max(1, len(x)) + 1)[:n]


def nonspeech_item(seed, i):
    r = item_rng(seed, i)
    return nonspeech_clip(r, float(r.uniform(1.5, 4.0)), SRC["work"], i)


def music_excerpt(r, tracks, lo, hi):
    lengths = np.array([n for _, n in tracks], np.float64)
    path, n = tracks[int(r.choice(len(tracks), p=lengths / lengths.sum()))]
    m = min(n, int(RATE * r.uniform(lo, hi)))
    return read_span(path, int(r.integers(0, n - m + 1)), m)


def held_excerpt(r, n):
    x = pick(r, SRC["held"])
    at = int(r.integers(0, len(x) - n + 1))
    return x[at:at + n]


# -- fitting sets: each item gives [(windows, tag)]

def over_bed(r, x, beds, lo, hi):
    """x with a bed of sound under it, lo..hi dB under x."""
    bed = tile_to(pick(r, beds), len(x)).astype(np.float64)
    if np.sqrt(np.mean(bed ** 2)) < 1e-6:
        return x
    gain = 10 ** ((rms_db(x) - r.uniform(lo, hi)) / 20) / (np.sqrt(np.mean(bed ** 2)) + 1e-9)
    return np.clip(x + bed * gain, -1, 1).astype(np.float32)


def as_recorded(r, x, db, partners, room_share, mic_share):
    """x at db dBFS as one half of a stereo piece through the recorder's coding (stereo Opus, VOIP,
    48 kbit/s, 20 ms frames): on the microphone (in room_share of those as a room's speakers reach it,
    band-limited and reverberant), over the microphone's faint floor, or on the meeting's half; the
    other half silent or holding another clip."""
    on_mic = r.random() < mic_share
    if on_mic and r.random() < room_share:
        x = reverb(r, band(r, x))
    x = level_db(x, db)
    if on_mic:
        x = np.clip(x + colored_noise(r, len(x), "pink") * 10 ** (r.uniform(-85, -60) / 20), -1, 1).astype(np.float32)
    if partners and r.random() < 0.6:
        other = set_level(r, tile_to(pick(r, partners), len(x)), -50, -10)
    else:
        other = np.zeros(len(x), np.float32)
    if on_mic:
        return opus_trip()(x, other)[0]
    return opus_trip()(other, x)[1]


SPEECH_DB = (-50.0, -8.0)  # levels of fitting speech, over the whole utterance or run
# Speech over music on the same half: (share of the speech and people items, speech-to-music dB lo..hi).
# With --over-music the music is as loud as the speech or louder in some of them, as under a video
# call with music in the background or a person talking over a playlist.
OVER_MUSIC = {False: ((0.25, 0.2), (5.0, 25.0)), True: ((1 / 3, 1 / 3), (-8.0, 15.0))}
MUSIC_DB = (-60.0, -8.0)  # levels of fitting music excerpts: a piece at -45 dBFS has quieter passages


def fit_speech(i):
    """Training speech, three takes of each utterance: a quarter over music (5..25 dB over it; with
    --over-music a third, -8..+15 dB), most of the rest over noise, at a level across what a
    microphone or a meeting gives, most through the recorder's coding on either half."""
    r = item_rng(101, i)
    x = SRC["speech"]["train"][i // 3]
    tag = "speech"
    (share, _), (lo, hi) = OVER_MUSIC[MORE["over_music"]]
    if r.random() < share:
        x = over_bed(r, x, SRC["music_bed"], lo, hi)
        tag = "speech_over_music"
    elif r.random() < 0.6:
        x = over_bed(r, x, SRC["noise_train"], 0, 30)
    db = float(r.uniform(*SPEECH_DB))
    if r.random() < 0.9:
        y = as_recorded(r, x, db, SRC["partners"], 0.3, 0.8)
    else:
        y = level_db(x, db)
    return [(clip_windows(y), tag)]


def fit_people(i):
    """Recorded people, two takes of each utterance: alone, as the scorer sees a short word with
    silence after it, and in a run of utterances with short pauses; some over music (as in fit_speech)
    or noise; at a level across -50..-8 dBFS through the recorder's coding."""
    r = item_rng(107, i)
    people = SRC["people"]
    alone = i % 2 == 0
    x = people[i // 2] if alone else speech_run(r, people, float(r.uniform(3, 8)), (0.1, 0.6))
    tag = "people"
    (_, share), (lo, hi) = OVER_MUSIC[MORE["over_music"]]
    if r.random() < share:
        x = over_bed(r, x, SRC["music_bed"], lo, hi)
        tag = "people_over_music"
    elif r.random() < 0.4:
        x = over_bed(r, x, SRC["noise_train"], 0, 30)
    if alone:
        x = np.concatenate([x, np.zeros(RATE // 2, np.float32)])
    y = as_recorded(r, x, float(r.uniform(*SPEECH_DB)), SRC["partners"], 0.3, 0.8)
    if alone:
        cut = trim_silence(y)
        y = cut if len(cut) else y
    return [(clip_windows(y), tag)]


def fit_synthetic(i):
    r = item_rng(102, i)
    x, _ = SRC["ns_train"][i // 2]
    y = augment(r, x, SRC["noise_train"], False) if r.random() < 0.8 else x
    if r.random() < 0.7:
        y = opus_with_partner(r, y, SRC["partners"])
    return [(clip_windows(y), "synthetic")]


def recorded_item(r, x, kind):
    """Recorded non-speech as a channel of a piece: alone or beside another clip, and in 3 of 10
    beside a silent microphone, whose faint copy of it is fitted on too."""
    y = augment(r, x, SRC["noise_train"], False) if r.random() < 0.7 else set_level(r, x, -45, -6)
    out = []
    if r.random() < 0.3:
        silent, y = opus_trip()(np.zeros_like(y), y)
        out.append((clip_windows(silent), kind + "_copy"))
    elif r.random() < 0.7:
        y = opus_with_partner(r, y, SRC["partners"])
    return out + [(clip_windows(y), kind)]


def fit_music(i):
    """Fitting music at a level across -60..-8 dBFS through the recorder's coding: on the meeting's
    half, a quarter of them beside a silent microphone, whose faint copy is fitted on too; or from
    the room on the microphone; now and then over noise."""
    r = item_rng(103, i)
    x = music_excerpt(r, SRC["tracks_fit"], 2.0, 6.0)
    db = float(r.uniform(*MUSIC_DB))
    if r.random() < 0.25:
        silent, y = opus_trip()(np.zeros_like(x), level_db(x, db))
        return [(clip_windows(silent), "music_copy"), (clip_windows(y), "music")]
    if r.random() < 0.2:
        x = over_bed(r, x, SRC["noise_train"], 5, 30)
    return [(clip_windows(as_recorded(r, x, db, SRC["partners"], 0.7, 0.5)), "music")]


def fit_typing(i):
    r = item_rng(104, i)
    return recorded_item(r, typing_clip(r, float(r.uniform(3.0, 6.0)), SRC["clicks"]), "typing")


def fit_office(i):
    r = item_rng(105, i)
    return recorded_item(r, office_clip(r, float(r.uniform(3.0, 6.0)), SRC["office"], SRC["clicks"]), "office")


def steady_beside(r, talkers, seconds, late_share):
    """The channel that holds a steady sound while the other channel of the same stereo Opus stream
    holds speech (at most 3 dB louder), as the recorder writes a meeting's tone beside the microphone.
    In late_share of them the steady sound joins late, after digital silence, while the speech already
    runs (the meeting's half delivered after the microphone's); in some of the others the speech starts
    a little after the stream."""
    x = set_level(r, steady_clip(r, float(r.uniform(*seconds))), -45, -6)
    top = min(-6.0, rms_db(x) + 3.0)
    other = set_level(r, tile_to(pick(r, talkers), len(x)), top - 30, top)
    if r.random() < late_share:
        x[:int(RATE * r.uniform(0.02, 3.0))] = 0.0
    elif r.random() < 0.5:
        lead = int(RATE * r.uniform(0.0, 0.3))
        other = np.concatenate([np.zeros(lead, np.float32), other[:len(other) - lead]])
    _, beside = opus_trip()(other, x) if r.random() < 0.5 else opus_trip()(x, other)[::-1]
    return beside


def fit_steady(i):
    """Steady sounds beside training speech: not speech, though the steady channel carries a faint
    copy of the speech and its rhythm."""
    r = item_rng(106, i)
    return [(clip_windows(steady_beside(r, SRC["speech"]["train"], (4.0, 9.0), 0.5)), "steady")]


# -- report sets

def test_nonspeech(i):
    r = item_rng(201, i)
    x, _ = SRC["ns_test"][i]
    y = augment(r, x, SRC["noise_test"], False) if r.random() < 0.8 else x
    if r.random() < 0.7:
        y = opus_with_partner(r, y, SRC["partners_test"])
    return [(clip_windows(y), "nonspeech")]


def test_speech(split, seed, noisy):
    def item(i):
        r = item_rng(seed, i)
        y = augment(r, SRC["speech"][split][i], SRC["noise_test"] if noisy else [], True)
        if noisy and r.random() < 0.7:
            y = opus_with_partner(r, y, SRC["partners_test"])
        return [(clip_windows(y), "speech")]
    return item


def test_steady(seed, seconds, late_share):
    def item(i):
        r = item_rng(seed, i)
        return [(clip_windows(steady_beside(r, SRC["speech"]["flite"] + SRC["speech"]["lang"], seconds, late_share)),
                 "steady")]
    return item


def piece_windows(left, right):
    a, b = opus_trip()(left, right)
    return [(clip_windows(a), "left"), (clip_windows(b), "right")]


def music_piece_list():
    """(condition, track, start) of every held-out music piece: the tracks cut into pieces of 300 s,
    each on the meeting's half beside a silent microphone at three levels and in the room, heard by
    the microphone, at two."""
    out = []
    for t, x in enumerate(SRC["held"]):
        for at in range(0, len(x), PIECE):
            out += [(f"meeting_half_{int(-db)}dB", t, at, db) for db in (-30.0, -20.0, -12.0)]
            out += [(f"room_on_microphone_{int(-db)}dB", t, at, db) for db in (-38.0, -28.0)]
    return out


def test_music_piece(i):
    cond, t, at, db = music_piece_list()[i]
    r = item_rng(301, i)
    cut = SRC["held"][t][at:at + PIECE]
    if cond.startswith("meeting"):
        return piece_windows(np.zeros_like(cut), level_db(cut, db))
    room = level_db(reverb(r, band(r, cut)), db) + (colored_noise(r, len(cut), "pink") * 10 ** (-70 / 20)).astype(np.float32)
    return piece_windows(room, np.zeros_like(cut))


SPEECH_PIECE_CONDITIONS = ("alone", "beside_music", "over_music")


def test_speech_piece(split, seed):
    """Three held-out utterances with pauses on the microphone: alone, beside held-out music on the
    meeting's half, and over held-out music in the room (5..20 dB under the speech)."""
    def item(i):
        r = item_rng(seed, i)
        parts = []
        for u in SRC["speech"][split][3 * (i // 3):3 * (i // 3) + 3]:
            parts += [np.zeros(int(RATE * r.uniform(0.3, 1.5)), np.float32), u]
        x = augment(r, np.concatenate(parts), [], True)
        x = x + (colored_noise(r, len(x), "pink") * 10 ** (-72 / 20)).astype(np.float32)
        cond = SPEECH_PIECE_CONDITIONS[i % 3]
        if cond == "alone":
            return piece_windows(x, np.zeros_like(x))
        if cond == "beside_music":
            return piece_windows(x, level_db(held_excerpt(r, len(x)), -20.0))
        bed = level_db(held_excerpt(r, len(x)), rms_db(x) - float(r.uniform(5, 20)))
        return piece_windows(np.clip(x + bed, -1, 1), np.zeros_like(x))
    return item


def test_typing_piece(i):
    r = item_rng(401, i)
    return piece_windows(typing_clip(r, 30.0, SRC["clicks"]), np.zeros(30 * RATE, np.float32))


PIECE = 300 * RATE


def set_item(job):
    name, i = job
    made = SET_MAKERS[name](i)
    feats, flat_heard, flat_all, tags = [], [], [], []
    for wins, tag in made:
        f, fl = features(np.stack(wins).astype(np.float32), True)
        feats.append(f)
        flat_heard.append(fl[True])
        flat_all.append(fl[False])
        tags += [tag] * len(wins)
    return np.concatenate(feats), np.concatenate(flat_heard), np.concatenate(flat_all), tags


SET_MAKERS = {}


def code_key():
    with open(os.path.abspath(__file__), "rb") as f:
        text = f.read()
    return hashlib.sha256(text.split(b"# " + b"-" * 64 + b" the fitted part")[0]).hexdigest()[:16]


def make_set(name, count, maker, work, jobs):
    """The set's windows as a dict: feats [N,96,64], flat (silent frames left out), flat_all, item
    (the item each window came from) and tag; loaded from the work folder when made before."""
    SET_MAKERS[name] = maker
    folder = os.path.join(work, f"set_{name}_{count}_{code_key()}" + ("_more_people" if MORE["people"] else "") +
                          ("_more_voices" if MORE["voices"] else "") + ("_over_music" if MORE["over_music"] else ""))
    parts = ("feats", "flat", "flat_all", "item", "tag")
    if not os.path.isdir(folder):
        log(f"making set {name} ({count} items)")
        ctx = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
            got = list(pool.map(set_item, [(name, i) for i in range(count)], chunksize=4))
        tmp = f"{folder}.{os.getpid()}.tmp"
        os.makedirs(tmp, exist_ok=True)
        arrays = {"feats": np.concatenate([g[0] for g in got]), "flat": np.concatenate([g[1] for g in got]),
                  "flat_all": np.concatenate([g[2] for g in got]),
                  "item": np.concatenate([np.full(len(g[3]), i, np.int32) for i, g in enumerate(got)]),
                  "tag": np.array(sum([g[3] for g in got], []))}
        del got
        for k in parts:
            np.save(os.path.join(tmp, k + ".npy"), arrays[k])
        del arrays
        try:
            os.replace(tmp, folder)
        except OSError:
            if not os.path.isdir(folder):
                raise
            shutil.rmtree(tmp)  # another run sharing the work folder made the same set first
    return {k: np.load(os.path.join(folder, k + ".npy"), mmap_mode="r" if k == "feats" else None) for k in parts}


def load_sources(work, jobs):
    """The speech, synthetic and recorded sounds the sets are made from, into SRC."""
    rng = np.random.default_rng(1217)
    SRC["work"] = work
    speech = {}
    for split in ("train", "flite", "lang"):
        made = speech_jobs(rng, work, split)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            paths = list(pool.map(speech_job, made))
        speech[split] = [trim_silence(read_wav(p)) for p in paths]
        log(f"{split}: {len(paths)} utterances, {sum(len(x) for x in speech[split]) / RATE:.0f} s")
    SRC["speech"] = speech
    music = sum([package_files(*m) for m in MUSIC_FIT], []) + sum([nested_music(*m) for m in MUSIC_FIT_NESTED], [])
    songs = midi_songs(work, jobs)
    SRC["tracks_fit"] = decode_all(music + songs, work, jobs)
    log(f"music fitted on: {len(music)} recorded tracks, {len(songs)} songs rendered from MIDI")
    letters, packs, words = people_files(work)
    SRC["people"] = utterances(letters, work, jobs) + utterances(packs, work, jobs) + utterances(words, work, jobs)
    SRC["people_calibration"] = sum([utterances(package_tree(*c), work, jobs) for c in PEOPLE_CALIBRATION], [])
    log(f"recorded people: {len(letters)} letters and syllables, {len(packs)} voice pack lines, "
        f"{len(words)} words and sentences; "
        f"{len(SRC['people'])} utterances, {sum(map(len, SRC['people'])) / RATE:.0f} s fitted on; "
        f"{len(SRC['people_calibration'])} utterances for setting the score's crossing")
    tracks_held = decode_all(package_files(*MUSIC_HELD), work, jobs)
    SRC["held"] = [read_span(p, 0, n) for p, n in tracks_held]
    SRC["office"] = decode_all(sum([package_files(*o) for o in OFFICE], []), work, jobs)
    SRC["clicks"] = [read_span(p, 0, n) for p, n in decode_all([c for _, c in CLICKS], work, jobs)]
    log(f"music: {len(SRC['tracks_fit'])} tracks, {sum(n for _, n in SRC['tracks_fit']) / RATE:.0f} s fitted on; "
        f"{MUSIC_HELD[0]} held out: {len(tracks_held)} tracks, {sum(n for _, n in tracks_held) / RATE:.0f} s; "
        f"{len(SRC['office'])} office sounds, {len(SRC['clicks'])} clicks")
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
        SRC["ns_train"] = list(pool.map(nonspeech_item, [11] * 700, range(700), chunksize=8))
        SRC["ns_test"] = list(pool.map(nonspeech_item, [12] * 210, range(210), chunksize=8))
    SRC["noise_train"] = [x for x, k in SRC["ns_train"] if k != "silence"]
    SRC["noise_test"] = [x for x, k in SRC["ns_test"] if k != "silence"]
    SRC["music_bed"] = [music_excerpt(item_rng(42, i), SRC["tracks_fit"], 4.0, 8.0) for i in range(300)]
    SRC["partners"] = speech["train"] + SRC["people"] + SRC["noise_train"] + SRC["music_bed"][:100]
    SRC["partners_test"] = speech["flite"] + speech["lang"] + SRC["noise_test"]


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


def train(net, feats, labels, weights, rng, jobs, epochs=10, batch=256, lr=3e-3, targets=None):
    """Adam on the weighted cross-entropy; weights: what a mistake on each window costs; targets (a
    distilled network's fitting): the teacher's logit of each window, whose squared distance from the
    network's logit is added (distil_targets). Each batch's gradient is the sum of SHARDS parts,
    worked out by the worker processes."""
    FIT.update(feats=feats, labels=labels, weights=weights, mean=net.mean, std=net.std, batch=batch, targets=targets)
    m = {k: np.zeros_like(v) for k, v in net.p.items()}
    v = {k: np.zeros_like(v) for k, v in net.p.items()}
    step = 0
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, SHARDS), mp_context=ctx) as pool:
        for ep in range(epochs):
            order = rng.permutation(len(feats))
            total = 0.0
            for s in range(0, len(order), batch):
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
            if ep == epochs * 2 // 3:
                lr /= 3
            log(f"epoch {ep + 1}/{epochs} loss {total / len(feats):.4f}")
    FIT.clear()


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


# ---------------------------------------------------------------- hard music, and where the score crosses 20

# Whole stretches of the fitting music, as the recorder writes them, scored by the network being
# fitted: the windows that it still scores high are fitted on in the next round, and pieces of 300 s
# set where the score crosses 20, since a piece is kept when any one of its windows reaches it.
MINE = {}  # the network and gate being judged, seen by the worker processes (fork)
MINE_SECONDS = 60.0
QUIET_LEVELS = (-60.0, -45.0)  # of the stretches --quiet-stretches adds to each round
MINE_SCORE = 8  # windows scoring this or more are fitted on again


def music_stretch(r, seconds, tracks, levels=(-45.0, -10.0)):
    """seconds of music from a random place in the playlist of tracks, on the meeting's half beside a
    silent microphone or from the room on the microphone, at a level over the whole stretch across
    levels (-45..-10 dBFS): (microphone, meeting's half) before coding."""
    n = int(seconds * RATE)
    k = int(r.integers(len(tracks)))
    parts, have = [], 0
    path, m = tracks[k]
    at = int(r.integers(0, max(1, m - RATE)))
    while have < n:
        take = min(m - at, n - have)
        parts.append(read_span(path, at, take))
        have += take
        k, at = (k + 1) % len(tracks), 0
        path, m = tracks[k]
    x = np.concatenate(parts)
    db = float(r.uniform(*levels))
    silent = np.zeros(n, np.float32)
    if r.random() < 0.5:
        return silent, level_db(x, db)
    room = level_db(reverb(r, band(r, x)), db) + (colored_noise(r, n, "pink") * 10 ** (r.uniform(-80, -60) / 20))
    return np.clip(room, -1, 1).astype(np.float32), silent


def judged(wins):
    f, fl = features(np.stack(wins).astype(np.float32), True)
    logit = MINE["net"].forward(f) + gate(fl[True], MINE["threshold"])
    return f, fl, logit


def mine_item(i):
    """One stretch of fitting music: the features of its windows (either channel) that score
    MINE_SCORE or more, their flatness (frames that hold sound), and the stretch's top logit."""
    r = item_rng(600 + MINE["round"] + 1000 * MINE["seed"], i)
    quiet = i >= MINE_STRETCHES  # --quiet-stretches: after the usual ones, quieter
    a, b = opus_trip()(*music_stretch(r, MINE_SECONDS, SRC["tracks_fit"], QUIET_LEVELS if quiet else (-45.0, -10.0)))
    keep_f, keep_flat, top = [], [], -80.0
    cut = logit_of_score(MINE_SCORE)
    for ch in (a, b):
        wins = clip_windows(ch)
        for lo in range(0, len(wins), 256):
            f, fl, logit = judged(wins[lo:lo + 256])
            top = max(top, float(logit.max()))
            hard = logit >= cut
            keep_f.append(f[hard])
            keep_flat.append(fl[True][hard])
    return np.concatenate(keep_f), np.concatenate(keep_flat), top


def calibration_item(i):
    """The top logit of a piece that sets where the score crosses 20: 300 s of fitting music as
    pieces come (even items), or 20 s of the calibration people in an otherwise silent piece of 60 s
    at -30 or -45 dBFS (odd items); each through the recorder's coding."""
    r = item_rng(700, i)
    if i % 2 == 0:
        a, b = opus_trip()(*music_stretch(r, PIECE / RATE, SRC["tracks_fit"]))
    else:
        left = (colored_noise(r, 60 * RATE, "pink") * 10 ** (-72 / 20)).astype(np.float32)
        at = int(r.integers(0, 40 * RATE))
        left[at:at + 20 * RATE] += level_db(speech_run(r, SRC["people_calibration"], 20.0), (-30.0, -45.0)[(i // 2) % 2])
        a, b = opus_trip()(left, np.zeros(60 * RATE, np.float32))
    top = -80.0
    for ch in (a, b):
        wins = clip_windows(ch)
        for lo in range(0, len(wins), 256):
            top = max(top, float(judged(wins[lo:lo + 256])[2].max()))
    return top


def calibration_window(i):
    """Logits of the windows of one calibration utterance, alone on the microphone at a level."""
    return judged(alone_on_microphone(SRC["people_calibration"][i // 4], (-10.0, -20.0, -30.0, -45.0)[i % 4]))[2]


def alone_on_microphone(x, db):
    """The windows of one utterance at db dBFS alone on the microphone, as the recorder codes it, from
    where the coded sound starts to where it ends (a short word is one window, padded as the scorer
    pads the end of a piece)."""
    x = level_db(x, db)
    a, _ = opus_trip()(np.concatenate([x, np.zeros(RATE // 2, np.float32)]), np.zeros(len(x) + RATE // 2, np.float32))
    cut = trim_silence(a)
    return clip_windows(cut if len(cut) else a)


def with_pool(net, threshold, rnd, fn, items, jobs, seed=0):
    MINE.update(net=net, threshold=threshold, round=rnd, seed=seed)
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
        out = list(pool.map(fn, items, chunksize=1))
    MINE.clear()
    return out


def mine(net, threshold, rnd, count, jobs, seed=0):
    """The hard music windows of count stretches: (feats, flatness of the frames that hold sound); the
    share of stretches that the network keeps as it stands is logged. Each seed mines stretches of its own."""
    got = with_pool(net, threshold, rnd, mine_item, range(count), jobs, seed)
    tops = np.array([g[2] for g in got])
    log(f"round {rnd}: {sum(len(g[0]) for g in got)} hard windows from {count} stretches of "
        f"{MINE_SECONDS:.0f} s; {np.mean(tops >= logit_of_score(SPEECH_SCORE)) * 100:.1f} % of stretches would be kept")
    return np.concatenate([g[0] for g in got]), np.concatenate([g[1] for g in got])


CALIBRATION_PIECES = 48  # --calibration-pieces
MUSIC_KEPT = 0.04  # the share of fitting music pieces of 300 s that may be kept
PEOPLE_WINDOWS = 0.75  # the share of calibration people's windows that should reach 20
SPEECH_KEPT = 0.995  # the share of speech pieces (20 s in a silent piece) that must be kept


def crossing_shift(net, threshold, quiet_logits, jobs):
    """How far to move the speech score's bias so that the score crosses 20 where whole pieces need it:
    fitting music pieces kept at most MUSIC_KEPT, quiet speech pieces kept at least SPEECH_KEPT and
    the desk, typing and steady sounds' windows almost never at 20 (one in a thousand); within that,
    PEOPLE_WINDOWS of the calibration people's windows at 20 or more when the music allows it."""
    at = logit_of_score(SPEECH_SCORE)
    tops = np.array(with_pool(net, threshold, 0, calibration_item, range(CALIBRATION_PIECES), jobs))
    music, speech = tops[0::2], tops[1::2]
    windows = np.concatenate(with_pool(net, threshold, 0, calibration_window,
                                       range(4 * len(SRC["people_calibration"])), jobs))
    up_music = at - float(np.quantile(music, 1 - MUSIC_KEPT))
    up_quiet = at - float(np.quantile(quiet_logits, 0.999))
    low_speech = at - float(np.quantile(speech, 1 - SPEECH_KEPT))
    want_people = at - float(np.quantile(windows, 1 - PEOPLE_WINDOWS))
    top = min(up_music, up_quiet)
    shift = max(low_speech, min(top, want_people))
    log(f"crossing: music pieces allow up to {up_music:.3f}, desk and steady windows {up_quiet:.3f}; speech pieces "
        f"need at least {low_speech:.3f}; people's windows want {want_people:.3f}: bias moved by {shift:.3f}")
    for name, v, cut in (("music pieces kept", music, at - shift), ("speech pieces kept", speech, at - shift),
                         ("people windows at 20 or more", windows, at - shift)):
        log(f"  calibration {name}: {100 * np.mean(v >= cut):.1f} % of {len(v)}")
    return shift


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


# ---------------------------------------------------------------- goldens from the written file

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


def write_goldens(path, folder, cases):
    """cases: name -> window [15600]. Each golden: the window and the numpy answer (MGLD layout)."""
    import struct
    os.makedirs(folder, exist_ok=True)
    for name, w in cases.items():
        y = mirror_from_file(path, w)
        with open(os.path.join(folder, name + ".golden"), "wb") as f:
            f.write(b"MGLD" + struct.pack("<II", 0, 1) + struct.pack("<q", WIN) + w.astype("<f4").tobytes())
            f.write(struct.pack("<I", 1) + struct.pack("<II", 0, 2) + struct.pack("<qq", 1, CLASSES) + y.astype("<f4").tobytes())


# ---------------------------------------------------------------- the goals, on held-out material

# Kept out of fitting, whole, and measured here only: four music packages, one language of the
# recorded letters and syllables, one voice pack of recorded people, two languages of ktuberling's
# spoken words (its Portuguese and Galician, which --more-people leaves out), the sung words of the
# Singer voice pack, and the synthetic voices of flite and of espeak-ng's held-out language.
MUSIC_HELD_OUT = [MUSIC_HELD, ("warzone2100-music", "/usr/share/games/warzone2100/music/albums", (".opus", ".ogg")),
                  ("xmoto-data", "/usr/share/games/xmoto/Textures/Musics", (".ogg",)),
                  ("pushover-data", "/usr/share/pushover/themes", (".ogg",))]
# (package, folder, extensions, language, files left out): the goals hold for each language on its
# own. Default_pl's cough and moan are the very files of the fitted Russian_pl pack (and no speech).
PEOPLE_HELD_OUT = [("klettres-data", "/usr/share/klettres/pt_BR", (".ogg",), "Brazilian Portuguese", ()),
                   ("hedgewars-data", "/usr/share/games/hedgewars/Data/Sounds/voices/Default_pl", (".ogg",), "Polish",
                    ("PoisonCough.ogg", "PoisonMoan.ogg")),
                   ("ktuberling-data", "/usr/share/ktuberling/sounds/pt", (".wav", ".ogg"), "Portuguese", ()),
                   ("ktuberling-data", "/usr/share/ktuberling/sounds/gl", (".wav", ".ogg"), "Galician", ())]
SINGER = ("hedgewars-data", "/usr/share/games/hedgewars/Data/Sounds/voices/Singer", (".ogg",))
GOAL_MUSIC_LEVELS = (-15.0, -25.0, -35.0)
# The same pieces at a level more, for the goal that no piece is kept only at a lower level.
GOAL_MUSIC_FALLING = GOAL_MUSIC_LEVELS + (-45.0,)
GOAL_MUSIC_HALVES = ("meeting", "microphone")
GOAL_QUIET_LEVELS = (-30.0, -45.0)  # 20 s of speech in an otherwise silent piece
GOAL_WINDOW_LEVELS = (-10.0, -20.0, -30.0, -45.0)
GOAL_MUSIC_PIECES = 12  # 300 s pieces of each held-out music package, each at every level on each half
GOAL_SPEECH_PIECES = 12  # pieces of each kind of speech in each condition, and of each steady sound and typing
# Speech over music on the same half: 60 s of held-out music with 20 s of held-out recorded people
# mixed in, at these speech-to-music ratios (dB; the speech's level over its utterances against the
# music's over the piece), and the same pieces with the music alone ("alone"). The music's levels:
# on the meeting's half, and from the room on the microphone (where the person speaks into it).
OVER_MUSIC_RATIOS = (10.0, 0.0, -5.0)
OVER_MUSIC_LEVELS = {"meeting": (-20.0, -30.0), "microphone": (-25.0, -35.0)}
OVER_MUSIC_PIECES = 3  # of each held-out music package at each level and half
OVER_MUSIC_KEPT = {10.0: 0.99, 0.0: 0.90, -5.0: 0.50}  # the share of pieces that must be kept
OVER_SECONDS = 60
SONG_PIECES = 6  # 60 s sung songs on each held-out music package and half
GOALS = {}  # what the worker processes see (fork): the sources and the model's mirror
GOALS_VERSION = 2  # part of the name of the pieces' kept scores: raise it when the pieces change


def package_tree(package, folder, exts):
    """Every sound file under folder (sorted by path), or the reason why there is none."""
    if not os.path.isdir(folder):
        sys.exit(f"{folder} is missing: install the Debian package {package}")
    out = []
    for root, _, files in os.walk(folder):
        out += [os.path.join(root, f) for f in files if f.endswith(exts) and os.path.getsize(os.path.join(root, f)) > 0]
    if not out:
        sys.exit(f"{folder} holds no {' or '.join(exts)} file (the Debian package {package})")
    return sorted(out)


def load_goal_sources(work, jobs):
    """The held-out sounds the goals are measured on, into GOALS."""
    music = {}
    for package, folder, exts in MUSIC_HELD_OUT:
        tracks = decode_all(package_tree(package, folder, exts), work, jobs)  # (decoded file, frames): read when used
        music[package] = tracks
        log(f"held-out music {package}: {len(tracks)} tracks, {sum(n for _, n in tracks) / RATE:.0f} s")
    people, people_language = [], []
    for package, folder, exts, language, left_out in PEOPLE_HELD_OUT:
        paths = [p for p in package_tree(package, folder, exts) if os.path.basename(p) not in left_out]
        got = [trim_silence(read_span(d, 0, n)) for d, n in decode_all(paths, work, jobs)]
        got = [x for x in got if len(x) >= RATE // 10]
        people += got
        people_language += [language] * len(got)
        log(f"held-out recorded people {package} ({folder}, {language}): {len(got)} utterances, "
            f"{sum(map(len, got)) / RATE:.0f} s")
    package, folder, exts = SINGER
    sung = [trim_silence(read_span(d, 0, n)) for d, n in decode_all(package_tree(package, folder, exts), work, jobs)]
    sung = [x for x in sung if len(x) >= RATE // 10]
    log(f"held-out sung words {package} ({folder}): {len(sung)} clips, {sum(map(len, sung)) / RATE:.0f} s")
    rng = np.random.default_rng(1217)
    speech_jobs(rng, work, "train")  # the held-out utterances' texts follow the training ones, as in a fit
    synthetic = []
    for split in ("flite", "lang"):
        made = speech_jobs(rng, work, split)
        if split == "flite" and subprocess.run(["which", "flite"], stdout=subprocess.DEVNULL).returncode != 0:
            log("flite is not installed: its voices are left out of the synthetic goal")
            continue
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            synthetic += [trim_silence(read_wav(p)) for p in pool.map(speech_job, made)]
    log(f"held-out synthetic speech: {len(synthetic)} utterances, {sum(map(len, synthetic)) / RATE:.0f} s")
    GOALS.update(music=music, people=people, people_language=people_language, sung=sung, synthetic=synthetic)


def playlist_piece(tracks, k):
    """A piece of 300 s as a player gives it: from the start of track k on, the tracks in order
    (over again after the last one)."""
    parts, have = [], 0
    while have < PIECE:
        path, n = tracks[k % len(tracks)]
        parts.append(read_span(path, 0, min(n, PIECE - have)))
        have += len(parts[-1])
        k += 1
    return np.concatenate(parts)


def speech_run(r, utterances, seconds, pause=(0.3, 1.5)):
    """Utterances one after another with pauses, about `seconds` long."""
    parts, have = [], 0
    while have < seconds * RATE:
        u = pick(r, utterances)
        gap = np.zeros(int(RATE * r.uniform(*pause)), np.float32)
        parts += [gap, u]
        have += len(gap) + len(u)
    return np.concatenate(parts)[:int(seconds * RATE)]


def goal_items():
    """Every piece the goals are measured on: (goal, group, condition, number)."""
    items = []
    for package, tracks in GOALS["music"].items():
        # A piece from the start of each track, at most GOAL_MUSIC_PIECES of them spread over the package.
        count = min(len(tracks), GOAL_MUSIC_PIECES)
        for k in sorted({i * len(tracks) // count for i in range(count)}):
            for half in GOAL_MUSIC_HALVES:
                for db in GOAL_MUSIC_LEVELS:
                    items.append(("music", package, f"{half}_{int(-db)}dB", k))
                for db in GOAL_MUSIC_FALLING[len(GOAL_MUSIC_LEVELS):]:  # for the falling level only
                    items.append(("music_falling", package, f"{half}_{int(-db)}dB", k))
    for package, tracks in GOALS["music"].items():
        for half, levels in OVER_MUSIC_LEVELS.items():
            for db in levels:
                for k in range(OVER_MUSIC_PIECES):
                    for ratio in OVER_MUSIC_RATIOS + (None,):
                        what = "alone" if ratio is None else f"{ratio:+.0f}dB"
                        items.append(("over_music", package, f"{half}_{int(-db)}dB_{what}", k))
        for half in GOAL_MUSIC_HALVES:
            items += [("song", package, half, k) for k in range(SONG_PIECES)]
    for group in ("people", "synthetic"):
        for k in range(GOAL_SPEECH_PIECES):
            for cond in ("alone", "beside_music") + tuple(f"20s_in_silence_{int(-db)}dB" for db in GOAL_QUIET_LEVELS):
                items.append(("speech", group, cond, k))
    for k in range(GOAL_SPEECH_PIECES):
        items += [("quiet", "steady", "meeting_-20dB", k), ("quiet", "steady", "microphone_-20dB", k),
                  ("quiet", "steady", "beside_held_out_speech", k), ("quiet", "typing", "microphone", k)]
    return items


def item_seed(*parts):
    return int(hashlib.sha256(repr(parts).encode()).hexdigest()[:8], 16)


def at_active_level(x, db):
    """x scaled so that its utterances (the samples that are not the pauses' digital silence) are at
    db dBFS."""
    active = x[x != 0].astype(np.float64)
    if len(active) == 0:
        return x.astype(np.float32)
    return (x * (10 ** (db / 20) / (np.sqrt(np.mean(active ** 2)) + 1e-12))).astype(np.float32)


def music_minute(package, half, db, k, salt=""):
    """OVER_SECONDS of a held-out music package's playlist as that half hears it at db dBFS: on the
    meeting's half as it is, on the microphone from the room (band-limited and reverberant). The same
    for a piece with speech over it and for its piece with the music alone."""
    tracks = GOALS["music"][package]
    r = np.random.default_rng([item_seed(package, half, db, k, salt)])
    t = (k * len(tracks) // max(1, OVER_MUSIC_PIECES) + int(r.integers(len(tracks)))) % len(tracks)
    n = OVER_SECONDS * RATE
    x = playlist_piece(tracks, t)
    at = int(r.integers(0, len(x) - n + 1))
    x = x[at:at + n]
    if half == "microphone":
        x = reverb(r, band(r, x))
    return level_db(x, db)


def over_music_span(item):
    """Where the 20 s of speech of an over_music piece lie, in samples at 48 kHz."""
    r = np.random.default_rng([item_seed(*item), 2])
    at = int(r.integers(5 * RATE, (OVER_SECONDS - 25) * RATE))
    return at, at + 20 * RATE


def goal_channels(item):
    """The piece's two channels (left: the microphone, right: the meeting's sound) before coding."""
    goal, group, cond, k = item
    r = np.random.default_rng([int(hashlib.sha256(repr(item).encode()).hexdigest()[:8], 16)])
    silent = np.zeros(PIECE, np.float32)
    if goal in ("music", "music_falling"):
        x = playlist_piece(GOALS["music"][group], k)
        db = -float(cond.rsplit("_", 1)[1][:-2])
        if cond.startswith("meeting"):
            return silent, level_db(x, db)
        room = level_db(reverb(r, band(r, x)), db) + (colored_noise(r, PIECE, "pink") * 10 ** (-70 / 20)).astype(np.float32)
        return np.clip(room, -1, 1).astype(np.float32), silent
    if goal in ("over_music", "song"):
        n = OVER_SECONDS * RATE
        silent = np.zeros(n, np.float32)
        if goal == "over_music":
            half, level, what = cond.split("_")
            db = -float(level[:-2])
            x = music_minute(group, half, db, k)
            if what != "alone":
                at, end = over_music_span(item)
                x[at:end] += at_active_level(speech_run(r, GOALS["people"], 20.0), db + float(what[:-2]))
        else:
            half = cond
            db = OVER_MUSIC_LEVELS[half][0]
            x = music_minute(group, half, db, k, "song") + at_active_level(
                speech_run(r, GOALS["sung"], float(OVER_SECONDS)), db + float(r.uniform(0.0, 6.0)))
        if half == "meeting":
            return silent, np.clip(x, -1, 1).astype(np.float32)
        x = x + (colored_noise(r, n, "pink") * 10 ** (-70 / 20)).astype(np.float32)
        return np.clip(x, -1, 1).astype(np.float32), silent
    if goal == "speech":
        talk = GOALS[group]
        floor = (colored_noise(r, PIECE, "pink") * 10 ** (-72 / 20)).astype(np.float32)
        if cond.startswith("20s"):
            db = -float(cond.rsplit("_", 1)[1][:-2])
            left = np.zeros(PIECE, np.float32)
            at = int(r.integers(0, PIECE - 20 * RATE))
            left[at:at + 20 * RATE] = level_db(speech_run(r, talk, 20.0), db)
            return left + floor, silent
        # A minute of talk (the rest of a 300 s piece would only add windows that could keep it).
        left = level_db(speech_run(r, talk, 60.0), -20.0) + floor[:60 * RATE]
        if cond == "alone":
            return left, np.zeros(len(left), np.float32)
        tracks = sum(GOALS["music"].values(), [])
        return left, level_db(playlist_piece(tracks, int(r.integers(len(tracks))))[:len(left)], -20.0)
    seconds = 60.0
    n = int(seconds * RATE)
    if group == "typing":
        return typing_clip(r, seconds, []), np.zeros(n, np.float32)
    x = level_db(steady_clip(r, seconds), -20.0)
    if cond == "meeting_-20dB":
        return np.zeros(n, np.float32), x
    if cond == "microphone_-20dB":
        return x, np.zeros(n, np.float32)
    talk = level_db(tile_to(speech_run(r, GOALS["people"] + GOALS["synthetic"], seconds), n), -20.0)
    return talk, x


def window_scores(wins):
    """The model's scores (0..100) of windows [B,15600], as the scorer gives them; windows of digital
    silence are scored once."""
    net, threshold, slope, heard = GOALS["mirror"]
    wins = np.asarray(wins, np.float32)
    out = np.empty(len(wins), np.int64)
    zero = ~np.any(wins != 0, axis=1)
    todo = np.nonzero(~zero)[0]
    if zero.any():
        todo = np.concatenate([todo, np.nonzero(zero)[0][:1]])
    for lo in range(0, len(todo), 128):
        idx = todo[lo:lo + 128]
        f, fl = features(wins[idx], True)
        logit = net.forward(f) + (gate(fl[heard], threshold, slope) if threshold is not None else 0.0)
        out[idx] = score_of(logit)
    if zero.any():
        out[zero] = out[np.nonzero(zero)[0][0]]
    return out


def goal_piece(item):
    """One piece through the recorder's coding and the scorer: each channel's scores (kept in the work
    folder under the model's and the item's names, so that a run cut short goes on where it was)."""
    path = os.path.join(GOALS["cache"], hashlib.sha256(repr(item).encode()).hexdigest()[:20] + ".npz")
    if os.path.exists(path):
        got = np.load(path)
        return item, got["left"], got["right"]
    left, right = goal_channels(item)
    a, b = opus_trip()(left, right)
    del left, right
    sa, sb = window_scores(clip_windows(a)), window_scores(clip_windows(b))
    np.savez(f"{path}.{os.getpid()}.tmp.npz", left=sa, right=sb)
    os.replace(f"{path}.{os.getpid()}.tmp.npz", path)
    return item, sa, sb


def people_windows(job):
    path = os.path.join(GOALS["cache"], "people_%d_%d.npy" % (job[0], int(-job[1])))
    if os.path.exists(path):
        return job[1], np.load(path)
    db, scores = people_windows_scored(job)
    np.save(f"{path}.{os.getpid()}.tmp.npy", scores)
    os.replace(f"{path}.{os.getpid()}.tmp.npy", path)
    return db, scores


def people_windows_scored(job):
    """Windows of held-out recorded people, one utterance at a time on the microphone at a level."""
    i, db = job
    return db, window_scores(alone_on_microphone(GOALS["people"][i], db))


def goals_report(mirror, work, jobs):
    """Every goal with its figure on the held-out material, for the model's mirror."""
    GOALS["mirror"] = mirror
    net, threshold, slope, heard = mirror
    weights = sorted((member_prefix(n) + k, v.tobytes()) for n, m in enumerate(members_of(net), 1) for k, v in m.p.items())
    if isinstance(net, Ensemble):
        weights += [(member_prefix(n) + k, v.tobytes()) for n, m in enumerate(net.members, 1)
                    for k, v in (("mean", m.mean), ("std", m.std))]
    key = hashlib.sha256(repr((GOALS_VERSION, threshold, slope, heard, weights)).encode()).hexdigest()[:16]
    GOALS["cache"] = os.path.join(work, "goals_" + key)
    os.makedirs(GOALS["cache"], exist_ok=True)
    items = goal_items()
    log(f"goals: {len(items)} pieces to score")
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
        pieces = list(pool.map(goal_piece, items, chunksize=1))
        people_jobs = [(i, db) for db in GOAL_WINDOW_LEVELS for i in range(len(GOALS["people"]))]
        people = list(pool.map(people_windows, people_jobs, chunksize=8))
    rows = {}
    for (goal, group, cond, k), left, right in pieces:
        row = rows.setdefault((goal, group, cond), {"pieces": 0, "kept": 0, "kept_by_microphone": 0,
                                                     "kept_by_meeting": 0, "top_window": 0,
                                                     "windows_20_or_more": 0, "windows": 0})
        both = np.concatenate([left, right])
        row["pieces"] += 1
        row["kept"] += int(both.max() >= SPEECH_SCORE)
        row["kept_by_microphone"] += int(left.max() >= SPEECH_SCORE)
        row["kept_by_meeting"] += int(right.max() >= SPEECH_SCORE)
        row["top_window"] = max(row["top_window"], int(both.max()))
        row["windows_20_or_more"] += int(np.sum(both >= SPEECH_SCORE))
        row["windows"] += len(both)
    report = {"pieces": [dict(goal=g, group=gr, condition=c, **v) for (g, gr, c), v in rows.items()]}
    for line in report["pieces"]:
        log(f"  {line['goal']} {line['group']} {line['condition']}: {line['kept']} of {line['pieces']} kept "
            f"(top window {line['top_window']}, {line['windows_20_or_more']} of {line['windows']} windows at 20 or more)")

    def share(goal, group, prefix="", by="kept"):
        sel = [v for (g, gr, c), v in rows.items() if g == goal and gr == group and c.startswith(prefix)]
        return sum(v[by] for v in sel), sum(v["pieces"] for v in sel)

    goals = []
    # Speech over music on the same half, by ratio over every package, level and half; beside it the
    # same pieces with the music alone, and the pieces kept through a window that holds speech.
    over = {}
    for item, left, right in pieces:
        goal, group, cond, k = item
        if goal != "over_music":
            continue
        half, _, what = cond.split("_")
        heard = left if half == "microphone" else right
        t = over.setdefault(what, {"pieces": 0, "kept": 0, "kept_by_speech_windows": 0})
        t["pieces"] += 1
        t["kept"] += int(max(left.max(), right.max()) >= SPEECH_SCORE)
        if what != "alone":
            at, end = (v // 3 for v in over_music_span(item))  # at 16 kHz, where the windows are
            j = np.arange(len(heard)) * HOP
            t["kept_by_speech_windows"] += int(np.any(heard[(j < end) & (j + WIN > at)] >= SPEECH_SCORE))
    report["over_music"] = over
    alone = over.get("alone", {"pieces": 0, "kept": 0})
    for ratio in OVER_MUSIC_RATIOS:
        t = over[f"{ratio:+.0f}dB"]
        goals.append((f"pieces of 60 s with 20 s of held-out recorded people over held-out music on the same half "
                      f"kept, {ratio:+.0f} dB speech-to-music",
                      f"{t['kept']} of {t['pieces']} = {100 * t['kept'] / max(1, t['pieces']):.1f} % ("
                      f"{t['kept_by_speech_windows']} by a window with the speech; the music alone keeps "
                      f"{alone['kept']} of {alone['pieces']})",
                      f"at least {100 * OVER_MUSIC_KEPT[ratio]:.0f} %", t["kept"] >= OVER_MUSIC_KEPT[ratio] * t["pieces"]))
    all_kept, all_n = 0, 0
    for package in GOALS["music"]:
        kept, n = share("music", package)
        all_kept, all_n = all_kept + kept, all_n + n
        goals.append((f"music-only 300 s pieces kept, {package} (meeting's half and microphone; -15, -25, -35 dBFS)",
                      f"{kept} of {n} = {100 * kept / max(1, n):.1f} %", "at most 20 %", kept <= 0.20 * n))
    goals.append((f"music-only 300 s pieces kept, all {len(GOALS['music'])} held-out packages",
                  f"{all_kept} of {all_n} = {100 * all_kept / max(1, all_n):.1f} %", "at most 10 %",
                  all_kept <= 0.10 * all_n))
    kept, n = sum(share("song", package)[0] for package in GOALS["music"]), sum(
        share("song", package)[1] for package in GOALS["music"])
    goals.append(("sung songs kept (60 s: held-out sung words over held-out music on the same half)",
                  f"{kept} of {n} = {100 * kept / max(1, n):.1f} %", "at most 5 %", kept <= 0.05 * n))
    for group, label in (("people", "held-out recorded people"), ("synthetic", "held-out synthetic voices")):
        for prefix, what in (("alone", "alone"), ("beside_music", "beside music"),
                             ("20s_in_silence_30dB", "20 s in a silent piece at -30 dBFS"),
                             ("20s_in_silence_45dB", "20 s in a silent piece at -45 dBFS")):
            kept, n = share("speech", group, prefix)
            goals.append((f"speech pieces kept, {label}, {what}", f"{kept} of {n} = {100 * kept / max(1, n):.1f} %",
                          "at least 99 %", kept >= 0.99 * n))
    by_level = {}
    for db, sc in people:
        t = by_level.setdefault(db, [0, 0])
        t[0] += int(np.sum(sc >= SPEECH_SCORE))
        t[1] += len(sc)
    # Each language of the held-out recorded people on its own, at -20 dBFS.
    by_language = {}
    for (i, db), (_, sc) in zip(people_jobs, people):
        if db == -20.0:
            t = by_language.setdefault(GOALS["people_language"][i], [0, 0])
            t[0] += int(np.sum(sc >= SPEECH_SCORE))
            t[1] += len(sc)
    report["people_windows_by_language"] = {k: {"windows_20_or_more": v[0], "windows": v[1]} for k, v in by_language.items()}
    at20 = by_level[-20.0]
    log(f"windows of held-out recorded people scoring 20 or more at -20 dBFS: {at20[0]} of {at20[1]} = "
        f"{100 * at20[0] / max(1, at20[1]):.1f} %")
    for language, (hit, n) in by_language.items():
        goals.append((f"windows of held-out recorded people scoring 20 or more, {language} (-20 dBFS)",
                      f"{hit} of {n} = {100 * hit / max(1, n):.1f} %", "at least 50 %", n > 0 and hit >= n / 2))
    # A piece must not be kept only at a lower level: its highest window crossing 20 as the level falls
    # gives more speech to a quieter copy of the same music (a fault of the score). A highest window
    # that rises at all is printed beside it.
    tops = {}
    for (goal, group, cond, k), left, right in pieces:
        if goal in ("music", "music_falling"):
            half, db = cond.split("_")
            tops.setdefault((group, half, k), {})[-float(db[:-2])] = int(np.concatenate([left, right]).max())
    falling = {key: [t[db] for db in GOAL_MUSIC_FALLING] for key, t in tops.items()}
    rising = {key: v for key, v in falling.items() if any(b > a for a, b in zip(v, v[1:]))}
    crossing = {key: v for key, v in falling.items()
                if any(v[a] < SPEECH_SCORE <= v[b] for a in range(len(v)) for b in range(a + 1, len(v)))}
    worst = max(crossing.items(), key=lambda kv: max(kv[1]) - kv[1][0], default=None)
    goals.append(("held-out music pieces kept only at a lower level (highest window crossing 20 as the level falls "
                  "from -15 to -45 dBFS; each piece on each half)", f"{len(crossing)} of {len(tops)}" +
                  (f" (e.g. {worst[0][0]} piece {worst[0][2]} on the {worst[0][1]}'s half: {', '.join(map(str, worst[1]))})"
                   if worst else ""), "none", not crossing))
    report["music_rising_as_level_falls"] = {f"{g} {half} {k}": v for (g, half, k), v in rising.items()}
    log(f"held-out music pieces whose highest window rises as the level falls: {len(rising)} of {len(tops)}")
    # Beside speech the piece is rightly kept for the speech: the steady channel alone must not keep it.
    for group, prefix, by, what in (("steady", "meeting", "kept", "steady tones and hum on the meeting's half"),
                                    ("steady", "microphone", "kept", "steady tones and hum on the microphone"),
                                    ("steady", "beside", "kept_by_meeting",
                                     "steady tones and hum beside held-out speech, kept by the steady channel"),
                                    ("typing", "", "kept", "typing on the microphone")):
        kept, n = share("quiet", group, prefix, by)
        goals.append((f"{what}: pieces kept", f"{kept} of {n}", "none", kept == 0))
    report["people_windows_by_level"] = {f"{int(db)}dBFS": {"windows_20_or_more": v[0], "windows": v[1],
                                                            "share": v[0] / max(1, v[1])} for db, v in by_level.items()}
    music_by_level = {}
    for (goal, group, cond), v in rows.items():
        if goal == "music":
            m = music_by_level.setdefault(cond.split("_", 1)[1], {"top_window": 0, "windows_20_or_more": 0, "windows": 0})
            m["top_window"] = max(m["top_window"], v["top_window"])
            m["windows_20_or_more"] += v["windows_20_or_more"]
            m["windows"] += v["windows"]
    report["music_windows_by_level"] = music_by_level
    log("scores as the level falls: music " + ", ".join(
        f"{k}: top {v['top_window']}, {v['windows_20_or_more']} of {v['windows']} windows at 20 or more"
        for k, v in music_by_level.items()) + "; recorded people " + ", ".join(
        f"{k}: {100 * v['share']:.1f} % of windows at 20 or more" for k, v in report["people_windows_by_level"].items()))
    report["goals"] = [{"goal": g, "figure": f, "wanted": w, "met": bool(ok)} for g, f, w, ok in goals]
    print("goals on held-out material:")
    for g, f, w, ok in goals:
        print(f"  {'met    ' if ok else 'NOT met'}  {g}: {f} (goal: {w})")
    sys.stdout.flush()
    return report


# ---------------------------------------------------------------- main

def score_of(logit):
    """The scorer's whole-number score of class 0 (halves away from zero; p is never negative)."""
    return np.floor(100.0 / (1.0 + np.exp(-np.clip(logit, -80, 80))) + 0.5).astype(np.int64)


def logit_of_score(score):
    p = (score - 0.5) / 100.0
    return float(np.log(p / (1 - p)))


SPEECH_SCORE = 20
# What each fitting set is and what a mistake on one of its windows costs: (name, items, maker,
# label, weight). Music, desk sounds and steady sounds beside speech cost more than synthetic ones.
FIT_SETS = [
    ("speech", None, fit_speech, 1.0, 2.0),
    ("people", None, fit_people, 1.0, None),  # weight: --people-weight
    ("synthetic", 1400, fit_synthetic, 0.0, 1.0),
    ("music", 4800, fit_music, 0.0, 3.0),
    ("typing", 300, fit_typing, 0.0, 2.0),
    ("office", 300, fit_office, 0.0, 2.0),
    ("steady", 500, fit_steady, 0.0, 3.0),
]
# The recorded sounds whose 999th window in a thousand bounds where the score crosses 20.
QUIET = ("typing", "office", "steady")
ROUNDS = 3  # rounds of fitting again with the hard music windows found
MINE_STRETCHES = 400
MINED_WEIGHT = 4.0


def main():
    global CONVS, CALIBRATION_PIECES, SHARDS
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "mivo-speech-fit"))
    ap.add_argument("--jobs", type=int, default=3, help="worker processes (the result does not depend on it)")
    ap.add_argument("--report")
    ap.add_argument("--epochs", type=int, default=16, help="epochs of the first round")
    ap.add_argument("--people-weight", type=float, default=2.0, help="what a missed window of recorded people costs")
    ap.add_argument("--calibration-pieces", type=int, default=CALIBRATION_PIECES,
                    help="pieces that set where the score crosses 20 (half music, half quiet speech)")
    ap.add_argument("--rounds", type=int, default=ROUNDS, help="rounds with the hard music windows")
    ap.add_argument("--width", type=int, default=CONVS[1][1], help="channels of the convolutions")
    ap.add_argument("--more-epochs", type=int, default=4, help="epochs of each round with the hard music windows")
    ap.add_argument("--shards", type=int, default=SHARDS,
                    help="parts each batch's gradient is summed from, each worked out by its own worker (the "
                    "fit depends on it, not on --jobs; more of them use more cores)")
    ap.add_argument("--seed", type=int, default=0, help="the network's starting weights, the order of its "
                    "windows and the music stretches it mines (0: the shipped members' first)")
    ap.add_argument("--ensemble", nargs="+", metavar="NET.onnx",
                    help="model files of single networks fitted apart (--seed): OUT averages them, with "
                    "where the score crosses 20 set anew (no fitting)")
    ap.add_argument("--goldens", help="folder for the model's numpy answers on a few windows")
    ap.add_argument("--goldens-only", action="store_true", help="only write the goldens of an existing OUT")
    ap.add_argument("--compare", help="an earlier model file to measure on the same held-out sets")
    ap.add_argument("--net", help="a model file whose fitted network is kept as it is (no fitting): only the "
                    "gate's constants are computed again")
    ap.add_argument("--convert", metavar="SAVED.onnx",
                    help="write OUT from a saved model file as this tool writes its graph now: the same networks "
                    "and gate, byte for byte (no sound, no fitting)")
    ap.add_argument("--distil", metavar="TEACHER.onnx",
                    help="fit one network (of --width channels) on the teacher's logits beside the labels")
    ap.add_argument("--quiet-stretches", type=int, default=0,
                    help="music stretches at -60..-45 dBFS mined in each round beside the usual ones")
    ap.add_argument("--more-people", action="store_true",
                    help="fit on ktuberling-data's spoken words too (recorded people in more languages)")
    ap.add_argument("--more-voices", action="store_true",
                    help="fit on sentences read by people too (asterisk's prompts, 0ad-data's unit voices)")
    ap.add_argument("--over-music", action="store_true",
                    help="fit on more speech and recorded people over music on the same half, down to 8 dB under it")
    ap.add_argument("--fit-only", action="store_true", help="write OUT and stop: no goals, no held-out figures")
    ap.add_argument("--goals-only", action="store_true",
                    help="only measure the goals of an existing OUT on the held-out material (no fitting)")
    a = ap.parse_args()
    CALIBRATION_PIECES = a.calibration_pieces
    SHARDS = a.shards
    MORE["people"] = a.more_people
    MORE["voices"] = a.more_voices
    MORE["over_music"] = a.over_music
    if a.goldens_only:
        golden_cases(a.out, a.goldens, a.work)
        return
    if a.convert:
        net, threshold, _, _ = net_from_file(a.convert)
        data, _ = export(net, a.out, threshold, kept=net_tensors(a.convert))
        log(f"wrote {a.out} from {a.convert}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        return
    if a.goals_only:
        os.makedirs(a.work, exist_ok=True)
        load_goal_sources(a.work, a.jobs)
        report = goals_report(net_from_file(a.out), a.work, a.jobs)
        if a.report:
            with open(a.report, "w") as fh:
                json.dump(report, fh, indent=1)
        return
    CONVS = [(MELS, a.width, 5, 1)] + [(a.width, a.width, 5, 2)] * (LAYERS - 1)
    slow = reference_blas()
    if slow:
        log(f"numpy runs on the reference BLAS ({slow}): the fit takes hours instead of some half an hour; "
            "run it again with LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread")
    os.makedirs(a.work, exist_ok=True)
    load_sources(a.work, a.jobs)

    # ---- the fitting windows
    sets = {}
    for name, count, maker, label, weight in FIT_SETS:
        count = count or (3 * len(SRC["speech"]["train"]) if name == "speech" else 2 * len(SRC["people"]))
        s = make_set(name, count, maker, a.work, a.jobs)
        sets[name] = (s, label, a.people_weight if weight is None else weight)
    f = np.concatenate([s["feats"] for s, _, _ in sets.values()])
    flat = np.concatenate([s["flat"] for s, _, _ in sets.values()])
    kinds = np.concatenate([np.array([name] * len(s["tag"])) for name, (s, _, _) in sets.items()])
    tags = np.concatenate([s["tag"] for s, _, _ in sets.values()])
    y = np.concatenate([np.full(len(s["tag"]), label, np.float32) for s, label, _ in sets.values()])
    wgt = np.concatenate([np.full(len(s["tag"]), weight, np.float32) for s, _, weight in sets.values()])
    del sets
    log("fitting windows: " + ", ".join(f"{k} {int(np.sum(kinds == k))}" for k, *_ in FIT_SETS))
    # Speech over noise; speech over music is less flat and not needed here. A recorded person's
    # shout can be as flat as a tone: the flattest two in a thousand are left to the network.
    lowest = min(float(flat[tags == "speech"].min()), float(np.quantile(flat[tags == "people"], 0.002)))
    threshold = lowest - GATE_MARGIN
    log(f"flatness of speech windows from {flat[tags == 'speech'].min():.3f}, of recorded people's from "
        f"{flat[tags == 'people'].min():.3f}; gate under {threshold:.3f}: "
        f"{100 * np.mean(flat[tags == 'people'] < threshold):.2f} % of recorded people's windows under it")
    mean = f.mean(axis=(0, 1)).astype(np.float32)
    std = (f.std(axis=(0, 1)) + 1e-3).astype(np.float32)
    if a.net:
        data, mirror = export(net_from_file(a.net)[0], a.out, threshold, kept=net_tensors(a.net))
    elif a.ensemble:
        # Networks fitted apart (each with its own crossing), averaged; where the ensemble's score
        # crosses 20 is set anew on whole pieces.
        nets = []
        for path in a.ensemble:
            net, file_threshold, _, _ = net_from_file(path)
            if isinstance(net, Ensemble):
                sys.exit(f"{path} holds several networks: name the files of single networks")
            if file_threshold is None or abs(file_threshold - threshold) > 1e-6:
                sys.exit(f"{path} was fitted on other windows: its gate lies at {file_threshold}, these windows' at {threshold}")
            nets.append(net)
        net = Ensemble.averaging(nets)
        quiet = np.isin(kinds, QUIET)
        logit = net_logits(net, f[quiet], a.jobs) + gate(flat[quiet], threshold)
        move_bias(net, crossing_shift(net, threshold, logit, a.jobs))
        data, mirror = export(net, a.out, threshold)
    else:
        teacher, targets = None, None
        if a.distil:
            teacher = net_from_file(a.distil)
            if teacher[1] is None or not teacher[3]:
                sys.exit(f"{a.distil} has no gate over the frames that hold sound: it cannot teach")
            targets = distil_targets(teacher, f, flat, y, a.jobs)
            log(f"distilling {a.distil}: its logits of the fitting windows, speech from {targets[y > 0.5].min():.2f}, "
                f"non-speech up to {targets[y < 0.5].max():.2f} after the labels' corrections")
        net = Net(np.random.default_rng(7 + 1000 * a.seed), mean, std)
        train(net, f, y, wgt, np.random.default_rng(9 + 1000 * a.seed), a.jobs, epochs=a.epochs, targets=targets)
        quiet = np.isin(kinds, QUIET)
        for rnd in range(1, a.rounds + 1):
            # The music windows the network still scores high, from whole stretches as the recorder
            # writes them, are fitted on with the rest; the network goes on from where it is.
            hard, hard_flat = mine(net, threshold, rnd, MINE_STRETCHES + a.quiet_stretches, a.jobs, a.seed)
            if teacher is not None:
                targets = np.concatenate([targets, distil_targets(teacher, hard, hard_flat,
                                                                  np.zeros(len(hard), np.float32), a.jobs)])
            f = np.concatenate([f, hard])
            flat = np.concatenate([flat, hard_flat])
            quiet = np.concatenate([quiet, np.zeros(len(hard), bool)])
            y = np.concatenate([y, np.zeros(len(hard), np.float32)])
            wgt = np.concatenate([wgt, np.full(len(hard), MINED_WEIGHT, np.float32)])
            del hard
            train(net, f, y, wgt, np.random.default_rng(9 + 1000 * a.seed + rnd), a.jobs, epochs=a.more_epochs, lr=1e-3,
                  targets=targets)
        # Where the speech score crosses 20 is set on whole pieces: a piece is kept when any one of
        # its windows reaches it.
        logit = net_logits(net, f[quiet], a.jobs) + gate(flat[quiet], threshold)
        move_bias(net, crossing_shift(net, threshold, logit, a.jobs))
        data, mirror = export(net, a.out, threshold)
    del f
    if a.fit_only:
        log(f"wrote {a.out}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        return
    mirrors = {"model": (mirror, threshold, GATE_SLOPE, True)}
    if a.compare:
        mirrors["compared"] = net_from_file(a.compare)
    report = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest(), "flatness_threshold": threshold}
    load_goal_sources(a.work, a.jobs)
    report["goals"] = goals_report(mirrors["model"], a.work, a.jobs)
    report.update(held_out_report(mirrors, a.work, a.jobs))
    log(json.dumps(report, indent=1))
    if a.report:
        with open(a.report, "w") as fh:
            json.dump(report, fh, indent=1)
    if a.goldens:
        golden_cases(a.out, a.goldens, a.work)


def set_logits(mirrors, s, jobs):
    """Each mirror's logits of a set's windows, its gate included."""
    out = {}
    for key, (m, t, slope, heard) in mirrors.items():
        lg = net_logits(m, s["feats"], jobs)
        out[key] = lg + (gate(s["flat" if heard else "flat_all"], t, slope) if t is not None else 0.0)
    return out


def held_out_report(mirrors, work, jobs):
    """The figures on what fitting never saw: windows of held-out speech and non-speech, steady sounds
    beside held-out speech, and pieces as the recorder writes them (left: microphone, right: meeting's
    sound) of the held-out music package, of held-out speech alone, beside and over it, and of typing."""
    report = {}
    n_flite, n_lang = len(SRC["speech"]["flite"]), len(SRC["speech"]["lang"])

    def windows_figures(name, label, sets_and_labels):
        logits = {k: [] for k in mirrors}
        labels = []
        for s, lab in sets_and_labels:
            for k, v in set_logits(mirrors, s, jobs).items():
                logits[k].append(v)
            labels.append(np.full(len(s["tag"]), lab, np.float32))
        labels = np.concatenate(labels)
        outs = {}
        for key, v in logits.items():
            pred = score_of(np.concatenate(v)) >= SPEECH_SCORE
            tp, fn = int(np.sum(pred & (labels > 0.5))), int(np.sum(~pred & (labels > 0.5)))
            fp, tn = int(np.sum(pred & (labels < 0.5))), int(np.sum(~pred & (labels < 0.5)))
            outs[key] = {"windows": int(len(labels)), "recall": tp / max(1, tp + fn), "precision": tp / max(1, tp + fp),
                         "false_alarm": fp / max(1, fp + tn)}
            log(f"{label} [{key}]: {json.dumps(outs[key])}")
        report[name] = outs

    ns = make_set("test_nonspeech", 210, test_nonspeech, work, jobs)
    flite = make_set("test_flite", n_flite, test_speech("flite", 202, True), work, jobs)
    lang = make_set("test_lang", n_lang, test_speech("lang", 203, True), work, jobs)
    clean = make_set("test_flite_clean", n_flite, test_speech("flite", 204, False), work, jobs)
    windows_figures("nonspeech_heldout", "non-speech (held out)", [(ns, 0.0)])
    windows_figures("flite", "flite (held-out synthesizer)", [(flite, 1.0), (ns, 0.0)])
    windows_figures("lang", f"espeak-ng {HELD_LANG} (held-out language)", [(lang, 1.0), (ns, 0.0)])
    windows_figures("flite_clean", "flite clean", [(clean, 1.0)])
    steady = make_set("test_steady", 100, test_steady(205, (2.0, 4.0), 0.0), work, jobs)
    windows_figures("steady_beside_speech", "steady sound beside held-out speech (Opus)", [(steady, 0.0)])
    late = make_set("test_steady_late", 100, test_steady(206, (4.0, 9.0), 0.7), work, jobs)
    windows_figures("steady_late_beside_speech", "steady sound joining late beside held-out speech (Opus)",
                    [(late, 0.0)])

    def pieces(name, label, s, conditions, speech_on_left):
        """Pieces scored by the scorer's rule: kept when any window of either channel scores 20 or more.
        For speech pieces the figure is recall (pieces kept); otherwise the share of pieces kept and of
        windows scoring 20 or more (for speech pieces: of the microphone's windows)."""
        rows = {}
        for key, logit in set_logits(mirrors, s, jobs).items():
            scores = score_of(logit)
            for i, cond in enumerate(conditions):
                mine = s["item"] == i
                heard = mine & (s["tag"] == "left") if speech_on_left else mine
                row = rows.setdefault(cond, {}).setdefault(key, {"pieces": 0, "kept": 0, "windows": 0, "speech_windows": 0})
                row["pieces"] += 1
                row["kept"] += int(scores[mine].max() >= SPEECH_SCORE)
                row["windows"] += int(heard.sum())
                row["speech_windows"] += int(np.sum(scores[heard] >= SPEECH_SCORE))
        total = {}
        for by_key in rows.values():
            for key, row in by_key.items():
                t = total.setdefault(key, {"pieces": 0, "kept": 0, "windows": 0, "speech_windows": 0})
                for k in t:
                    t[k] += row[k]
        rows["all"] = total
        for cond, by_key in rows.items():
            for key, row in by_key.items():
                row["kept_share"] = row["kept"] / max(1, row["pieces"])
                row["window_share"] = row["speech_windows"] / max(1, row["windows"])
                log(f"{label} {cond} [{key}]: {json.dumps(row)}")
        report[name] = rows

    listed = music_piece_list()
    music = make_set("test_music_pieces", len(listed), test_music_piece, work, jobs)
    pieces("music_heldout", f"{MUSIC_HELD[0]} (held out, 300 s pieces)", music, [c for c, *_ in listed], False)
    report["music_heldout"] = {"package": MUSIC_HELD[0], "piece_sec": PIECE // RATE, "by_condition": report["music_heldout"]}
    for split, seed, label in (("flite", 302, "held-out synthesizer"), ("lang", 303, "held-out language")):
        count = 3 * ((len(SRC["speech"][split]) + 2) // 3)
        s = make_set(f"test_speech_pieces_{split}", count, test_speech_piece(split, seed), work, jobs)
        pieces(f"speech_pieces_{split}", f"speech pieces, {label}", s,
               [SPEECH_PIECE_CONDITIONS[i % 3] for i in range(count)], True)
    typing = make_set("test_typing_pieces", 10, test_typing_piece, work, jobs)
    pieces("typing_pieces", "typing (30 s pieces)", typing, ["typing_on_microphone"] * 10, False)
    return report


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


if __name__ == "__main__":
    main()
