"""The hard music windows fitted on again in each round, and where the score crosses 20."""
import concurrent.futures
import multiprocessing
import os

import numpy as np

from .checkpoint import save_npz
from .common import RATE, log
from .augmenting import band, opus_trip, reverb
from .synthesis import colored_noise, item_rng, read_span, speech_run, trim_silence
from .features import features
from .sets import PIECE, SRC, clip_windows, level_db
from .sources import MORE
from .fit import MINE_SCORE, SPEECH_SCORE, gate, logit_of_score


# ---------------------------------------------------------------- hard music, and where the score crosses 20

# Whole stretches of the fitting music, as the recorder writes them, scored by the network being
# fitted: the windows that it still scores high are fitted on in the next round, and pieces of 300 s
# set where the score crosses 20, since a piece is kept when any one of its windows reaches it.
MINE = {}  # the network and gate being judged, seen by the worker processes (fork)
MINE_SECONDS = 60.0
QUIET_LEVELS = (-60.0, -45.0)  # of the stretches --quiet-stretches adds to each round: room music on the microphone


def music_stretch(r, seconds, tracks, levels=(-45.0, -10.0), half=None):
    """seconds of music from a random place in the playlist of tracks, on the meeting's half beside a
    silent microphone or from the room on the microphone, at a level over the whole stretch across
    levels (-45..-10 dBFS): (microphone, meeting's half) before coding. half ("meeting" or
    "microphone") takes that half instead of one drawn at random."""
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
    if (half == "meeting") if half is not None else r.random() < 0.5:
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
    quiet = i >= MINE_STRETCHES  # --quiet-stretches: after the usual ones, quieter, from the room on the microphone
    a, b = opus_trip()(*music_stretch(r, MINE_SECONDS, SRC["tracks_fit"], QUIET_LEVELS if quiet else (-45.0, -10.0),
                                      "microphone" if quiet else None))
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
        a, b = opus_trip()(*music_stretch(r, PIECE / RATE, SRC["tracks_calibration"]))
    else:
        floor = (colored_noise(r, 60 * RATE, "pink") * 10 ** (-72 / 20)).astype(np.float32)
        at = int(r.integers(0, 40 * RATE))
        talk = np.zeros(60 * RATE, np.float32)
        talk[at:at + 20 * RATE] = level_db(speech_run(r, SRC["people_calibration"], 20.0), (-30.0, -45.0)[(i // 2) % 2])
        if MORE["levels"] and (i // 4) % 2:  # --every-level: on the meeting's half in half of them
            a, b = opus_trip()(np.zeros(60 * RATE, np.float32), talk)
        else:
            a, b = opus_trip()(floor + talk, np.zeros(60 * RATE, np.float32))
    top = -80.0
    for ch in (a, b):
        wins = clip_windows(ch)
        for lo in range(0, len(wins), 256):
            top = max(top, float(judged(wins[lo:lo + 256])[2].max()))
    return top


def over_music_calibration_item(i):
    """The top logit of a piece of 60 s of fitting music with 20 s of the calibration people over it on
    the same half at 0 dB (their utterances' level against the music's over the piece): on the
    meeting's half at -20 or -30 dBFS, or from the room on the microphone at -25 or -35 dBFS."""
    r = item_rng(710, i)
    n = 60 * RATE
    on_meeting = i % 2 == 0
    db = ((-20.0, -30.0) if on_meeting else (-25.0, -35.0))[(i // 2) % 2]
    mic, meeting = music_stretch(r, 60.0, SRC["tracks_calibration"], (db, db), "meeting" if on_meeting else "microphone")
    x = (meeting if on_meeting else mic).copy()
    talk = speech_run(r, SRC["people_calibration"], 20.0)
    active = talk[talk != 0].astype(np.float64)
    talk = (talk * (10 ** (db / 20) / (np.sqrt(np.mean(active ** 2)) + 1e-12))).astype(np.float32)
    at = int(r.integers(5 * RATE, 35 * RATE))
    x[at:at + len(talk)] += talk
    x = np.clip(x, -1, 1).astype(np.float32)
    silent = np.zeros(n, np.float32)
    a, b = opus_trip()(silent, x) if on_meeting else opus_trip()(x, silent)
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


MINE_BLOCK = 40  # stretches mined and kept together when the mining keeps its progress


def mine(net, threshold, rnd, count, jobs, seed=0, keep=None):
    """The hard music windows of count stretches: (feats, flatness of the frames that hold sound); the
    share of stretches that the network keeps as it stands is logged. Each seed mines stretches of its own.
    keep: a folder where each block of MINE_BLOCK stretches is kept as it is mined, and loaded when a
    stopped run mined it before (the stretches are the same, block or not)."""
    if keep is None:
        got = with_pool(net, threshold, rnd, mine_item, range(count), jobs, seed)
    else:
        os.makedirs(keep, exist_ok=True)
        got = []
        for lo in range(0, count, MINE_BLOCK):
            path = os.path.join(keep, f"{lo}.npz")
            if not os.path.exists(path):
                part = with_pool(net, threshold, rnd, mine_item, range(lo, min(count, lo + MINE_BLOCK)), jobs, seed)
                save_npz(path, {"feats": np.concatenate([g[0] for g in part]),
                                "flat": np.concatenate([g[1] for g in part]),
                                "sizes": np.array([len(g[0]) for g in part], np.int64),
                                "tops": np.array([g[2] for g in part], np.float64)})
            with np.load(path) as z:
                ends = np.cumsum(z["sizes"])[:-1]
                got += list(zip(np.split(z["feats"], ends), np.split(z["flat"], ends), z["tops"].tolist()))
    tops = np.array([g[2] for g in got])
    log(f"round {rnd}: {sum(len(g[0]) for g in got)} hard windows from {count} stretches of "
        f"{MINE_SECONDS:.0f} s; {np.mean(tops >= logit_of_score(SPEECH_SCORE)) * 100:.1f} % of stretches would be kept")
    return np.concatenate([g[0] for g in got]), np.concatenate([g[1] for g in got])


CALIBRATION_PIECES = 48  # --calibration-pieces
OVER_MUSIC_CALIBRATION_PIECES = 32  # calibration people over fitting music at 0 dB
OVER_MUSIC_KEPT = 0.90  # the share of those the crossing wants kept, as far as the music allows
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
    over = np.array(with_pool(net, threshold, 0, over_music_calibration_item, range(OVER_MUSIC_CALIBRATION_PIECES), jobs))
    up_music = at - float(np.quantile(music, 1 - MUSIC_KEPT))
    up_quiet = at - float(np.quantile(quiet_logits, 0.999))
    low_speech = at - float(np.quantile(speech, 1 - SPEECH_KEPT))
    want_people = at - float(np.quantile(windows, 1 - PEOPLE_WINDOWS))
    want_over = at - float(np.quantile(over, 1 - OVER_MUSIC_KEPT))
    top = min(up_music, up_quiet)
    shift = max(low_speech, min(top, max(want_people, want_over)))
    log(f"crossing: music pieces allow up to {up_music:.3f}, desk and steady windows {up_quiet:.3f}; speech pieces "
        f"need at least {low_speech:.3f}; people's windows want {want_people:.3f}, people over music at 0 dB "
        f"{want_over:.3f}: bias moved by {shift:.3f}")
    for name, v, cut in (("music pieces kept", music, at - shift), ("speech pieces kept", speech, at - shift),
                         ("people over music at 0 dB kept", over, at - shift),
                         ("people windows at 20 or more", windows, at - shift)):
        log(f"  calibration {name}: {100 * np.mean(v >= cut):.1f} % of {len(v)}")
    return shift


MINE_STRETCHES = 400
