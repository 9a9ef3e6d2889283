"""The sound the fitting and the goals are made of: synthetic speech (espeak-ng, flite), noise and
steady sounds, the recorder's Opus coding, and recorded people, music and desk sounds from Debian
packages."""
import os
import concurrent.futures
import hashlib
import shutil
import subprocess
import sys
import tempfile
import wave
import zipfile

import numpy as np

from .common import FLITE_VOICES, HELD_LANG, RATE, SYLL_C, SYLL_V, TRAIN_LANGS, VARIANTS, WORDS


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
# Songs with a sung lead as a band recorded them, a folder a song (its parts in files of their own,
# mixed as the record plays them): one package fitted on, the other held out for the goals.
SONGS_FIT = ("fretsonfire-songs-sectoid", "/usr/share/games/fretsonfire/data/songs/sectoid")
SONGS_HELD = ("fretsonfire-songs-muldjord", "/usr/share/games/fretsonfire/data/songs/muldjord")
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


def song_folders(package, folder):
    """The song folders of a songs package, each with its parts (the .ogg files in it)."""
    if not os.path.isdir(folder):
        sys.exit(f"{folder} is missing: install the Debian package {package}")
    out = []
    for name in sorted(os.listdir(folder)):
        song = os.path.join(folder, name)
        parts = sorted(os.path.join(song, f) for f in os.listdir(song) if f.endswith(".ogg")) if os.path.isdir(song) else []
        if parts:
            out.append(parts)
    if not out:
        sys.exit(f"{folder} holds no song (the Debian package {package})")
    return out


def decoded_song(job):
    """A song's parts mixed as the record plays them, decoded by ffmpeg to 48 kHz mono 16-bit in the
    work folder: its path and frames."""
    parts, work = job
    out = os.path.join(work, "song_" + hashlib.sha256("|".join(parts).encode()).hexdigest()[:16] + ".wav")
    if not os.path.exists(out):
        inputs = sum([["-i", p] for p in parts], [])
        run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + inputs +
            ["-filter_complex", f"amix=inputs={len(parts)}:duration=longest:normalize=0", "-ac", "1", "-ar", str(RATE),
             "-c:a", "pcm_s16le", "-f", "wav", f"{out}.{os.getpid()}.tmp"])
        os.replace(f"{out}.{os.getpid()}.tmp", out)
    with wave.open(out, "rb") as w:
        return out, w.getnframes()


def decode_songs(package, folder, work, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(decoded_song, [(p, work) for p in song_folders(package, folder)]))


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


# ---------------------------------------------------------------- picking

def item_rng(seed, i):
    return np.random.default_rng([seed, i])


def pick(r, items):
    return items[int(r.integers(len(items)))]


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


def speech_run(r, utterances, seconds, pause=(0.3, 1.5)):
    """Utterances one after another with pauses, about `seconds` long."""
    parts, have = [], 0
    while have < seconds * RATE:
        u = pick(r, utterances)
        gap = np.zeros(int(RATE * r.uniform(*pause)), np.float32)
        parts += [gap, u]
        have += len(gap) + len(u)
    return np.concatenate(parts)[:int(seconds * RATE)]
