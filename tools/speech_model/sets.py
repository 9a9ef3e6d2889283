"""The window sets the network is fitted and judged on, each made by worker processes and kept in
the work folder."""
import os
import concurrent.futures
import hashlib
import multiprocessing
import shutil

import numpy as np

from .common import RATE, log
from .augmenting import augment, band, opus_trip, opus_with_partner, reverb, rms_db, set_level
from .sources import (
    CLICKS, MORE, MUSIC_CALIBRATION, MUSIC_FIT, MUSIC_FIT_NESTED, MUSIC_HELD, OFFICE, PEOPLE_CALIBRATION, SONGS_FIT,
    decode_all, decode_songs, midi_songs, more_music, nested_music, package_files, package_tree, people_files,
    utterances
)
from .synthesis import (
    colored_noise, item_rng, nonspeech_clip, office_clip, pick, read_span, read_wav, speech_job, speech_jobs,
    speech_run, steady_clip, trim_silence, typing_clip
)
from .features import decimate, features, windows


# Every set of windows, for fitting and for the report, is made item by item, each item from a
# generator seeded by the set and the item's number, by worker processes (fork: they see SRC). Its
# features are kept in the work folder under a key made of this file's text up to "the fitted part"
# and the set's name and size, so that a later run with the same sound-making code loads them
# instead (iterating on the fit costs the fit alone). A fresh work folder makes everything anew.
SRC = {}


def level_db(x, db):
    rms = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    if rms < 1e-7:  # digital silence (a gap between tracks) stays silent
        return x.astype(np.float32)
    return np.clip(x * (10 ** (db / 20) / (rms + 1e-12)), -1, 1).astype(np.float32)


def clip_windows(x):
    return windows(decimate(x))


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
# With --every-level, speech and recorded people lie on either half alike (else four in five on the
# microphone), three in four of them at -50..-20 dBFS: a quiet speaker at -30 dBFS is as much speech
# as one at -45 or -20, on the meeting's half as on the microphone.
EVERY_LEVEL_DB = ((-50.0, -20.0), (-20.0, -8.0), 0.75)


def speech_level(r):
    if not MORE["levels"]:
        return float(r.uniform(*SPEECH_DB))
    quiet, loud, share = EVERY_LEVEL_DB
    return float(r.uniform(*(quiet if r.random() < share else loud)))


def speech_mic_share():
    return 0.5 if MORE["levels"] else 0.8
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
    db = speech_level(r)
    if r.random() < 0.9:
        y = as_recorded(r, x, db, SRC["partners"], 0.3, speech_mic_share())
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
    y = as_recorded(r, x, speech_level(r), SRC["partners"], 0.3, speech_mic_share())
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
    """A key of the code that makes the sets (these modules' text): a set kept in the work folder is made
    again when that code changes."""
    here = os.path.dirname(os.path.abspath(__file__))
    text = b""
    for name in ("common", "augmenting", "synthesis", "sources", "features", "sets"):
        with open(os.path.join(here, name + ".py"), "rb") as f:
            text += f.read()
    return hashlib.sha256(text).hexdigest()[:16]


BLOCK = 400  # items of a set made and kept together: a run stopped while it makes a set goes on from its last block


def made_items(name, count, folder, jobs):
    """Every item of a set, block by block; each block is kept beside the set's folder as it is made
    and loaded when a stopped run made it before."""
    blocks = folder + ".blocks"
    os.makedirs(blocks, exist_ok=True)
    got = []
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=ctx) as pool:
        for lo in range(0, count, BLOCK):
            path = os.path.join(blocks, f"{lo}.npz")
            hi = min(count, lo + BLOCK)
            if os.path.exists(path):
                with np.load(path) as z:
                    ends = np.cumsum(z["sizes"])[:-1]
                    got += list(zip(np.split(z["feats"], ends), np.split(z["flat"], ends),
                                    np.split(z["flat_all"], ends), [list(t) for t in np.split(z["tag"], ends)]))
                continue
            part = list(pool.map(set_item, [(name, i) for i in range(lo, hi)], chunksize=4))
            tmp = f"{path}.{os.getpid()}.tmp"
            with open(tmp, "wb") as fh:
                np.savez(fh, feats=np.concatenate([g[0] for g in part]), flat=np.concatenate([g[1] for g in part]),
                         flat_all=np.concatenate([g[2] for g in part]), tag=np.array(sum([g[3] for g in part], [])),
                         sizes=np.array([len(g[3]) for g in part], np.int64))
            os.replace(tmp, path)
            got += part
    return got


def make_set(name, count, maker, work, jobs):
    """The set's windows as a dict: feats [N,96,64], flat (silent frames left out), flat_all, item
    (the item each window came from) and tag; loaded from the work folder when made before."""
    SET_MAKERS[name] = maker
    folder = os.path.join(work, f"set_{name}_{count}_{code_key()}" + ("_more_people" if MORE["people"] else "") +
                          ("_more_voices" if MORE["voices"] else "") + ("_over_music" if MORE["over_music"] else "") +
                          ("_more_music" if MORE["music"] else "") + ("_every_level" if MORE["levels"] else ""))
    parts = ("feats", "flat", "flat_all", "item", "tag")
    if not os.path.isdir(folder):
        log(f"making set {name} ({count} items)")
        got = made_items(name, count, folder, jobs)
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
    if os.path.isdir(folder + ".blocks"):
        shutil.rmtree(folder + ".blocks")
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
    if MORE["music"]:
        music += more_music(work)
    songs = midi_songs(work, jobs)
    sung = decode_songs(*SONGS_FIT, work, jobs)
    SRC["tracks_fit"] = decode_all(music + songs, work, jobs) + sung
    log(f"music fitted on: {len(music)} recorded tracks, {len(songs)} songs rendered from MIDI, {len(sung)} songs "
        f"with a sung lead ({SONGS_FIT[0]}, {sum(n for _, n in sung) / RATE:.0f} s)")
    # Where the score crosses 20 is set on music pieces of packages never fitted on (--more-music),
    # else on the fitting music.
    SRC["tracks_calibration"] = SRC["tracks_fit"]
    if MORE["music"]:
        SRC["tracks_calibration"] = decode_all(sum([package_files(*m) for m in MUSIC_CALIBRATION], []), work, jobs)
        log(f"music setting the crossing, never fitted on: {len(SRC['tracks_calibration'])} tracks, "
            f"{sum(n for _, n in SRC['tracks_calibration']) / RATE:.0f} s")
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
