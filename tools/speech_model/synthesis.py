"""Sound made here: synthetic speech (espeak-ng, festival, flite), noise, steady sounds, songs written
as MIDI, typing and desk sounds; with the WAV readers and the seeded picks every set is made with."""
import os
import subprocess
import tempfile
import wave

import numpy as np

from .augmenting import set_level
from .common import FLITE_VOICES, HELD_LANG, RATE, SYLL_C, SYLL_V, TRAIN_LANGS, VARIANTS, WORDS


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


def read_span(path, start, n):
    with wave.open(path, "rb") as w:
        w.setpos(start)
        return np.frombuffer(w.readframes(n), "<i2").astype(np.float32) / 32768.0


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


def item_rng(seed, i):
    return np.random.default_rng([seed, i])


def pick(r, items):
    return items[int(r.integers(len(items)))]


def speech_run(r, utterances, seconds, pause=(0.3, 1.5)):
    """Utterances one after another with pauses, about `seconds` long."""
    parts, have = [], 0
    while have < seconds * RATE:
        u = pick(r, utterances)
        gap = np.zeros(int(RATE * r.uniform(*pause)), np.float32)
        parts += [gap, u]
        have += len(gap) + len(u)
    return np.concatenate(parts)[:int(seconds * RATE)]
