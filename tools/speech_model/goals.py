"""The goals on held-out material, and the held-out figures beside them."""
import os
import concurrent.futures
import hashlib
import json
import multiprocessing
import subprocess
import sys

import numpy as np

from .common import HELD_LANG, HOP, RATE, WIN, log
from .augmenting import band, opus_trip, reverb
from .sources import MUSIC_HELD, SONGS_HELD, decode_all, decode_songs, package_tree
from .synthesis import (
    colored_noise, read_span, read_wav, speech_job, speech_jobs, speech_run, steady_clip, trim_silence, typing_clip
)
from .features import features
from .sets import (
    PIECE, SPEECH_PIECE_CONDITIONS, SRC, clip_windows, level_db, make_set, music_piece_list, test_music_piece,
    test_nonspeech, test_speech, test_speech_piece, test_steady, test_typing_piece, tile_to,
)
from .fit import Ensemble, SPEECH_SCORE, gate, member_prefix, members_of, net_logits, score_of
from .mining import alone_on_microphone


# ---------------------------------------------------------------- the goals, on held-out material

# Kept out of fitting, whole, and measured here only: four music packages, one language of the
# recorded letters and syllables, one voice pack of recorded people, two languages of ktuberling's
# spoken words (its Portuguese and Galician, which --more-people leaves out), a package of songs with
# a sung lead as the band recorded them, and the synthetic voices of flite and of espeak-ng's held-out
# language.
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
GOAL_MUSIC_LEVELS = (-15.0, -25.0, -35.0)
# The same pieces at a level more, for the goal that no piece is kept only at a lower level.
GOAL_MUSIC_FALLING = GOAL_MUSIC_LEVELS + (-45.0,)
GOAL_MUSIC_HALVES = ("meeting", "microphone")
GOAL_QUIET_LEVELS = (-30.0, -45.0)  # 20 s of speech in an otherwise silent piece, on the microphone
# The same 20 s at every level a room and a speaker give, on either half, for each language of the
# held-out recorded people on its own (and the synthetic voices): every piece must be kept.
GOAL_EVERY_LEVEL = {"microphone": (-10.0, -20.0, -30.0, -40.0, -45.0, -50.0), "meeting": (-20.0, -30.0, -45.0)}
GOAL_LANGUAGE_PIECES = 6  # pieces of each language in each condition of GOAL_EVERY_LEVEL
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
OVER_MUSIC_KEPT = {10.0: 0.99, 0.0: 0.90, -5.0: 0.60}  # the share of pieces that must be kept, on each half
OVER_SECONDS = 60
SONG_EXCERPTS = 3  # 60 s excerpts of each held-out song, spread over it, at every level on each half
SONG_LEVELS = GOAL_MUSIC_LEVELS
MUSIC_KEPT_ALL = 0.05  # music-only pieces kept, all held-out packages together
MUSIC_KEPT_EACH = 0.20  # and in each package
SONGS_KEPT = 0.05
GOALS = {}  # what the worker processes see (fork): the sources and the model's mirror
GOALS_VERSION = 4  # part of the name of the pieces' kept scores: raise it when the pieces change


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
    songs = decode_songs(*SONGS_HELD, work, jobs)
    log(f"held-out songs with a sung lead {SONGS_HELD[0]}: {len(songs)} songs, {sum(n for _, n in songs) / RATE:.0f} s")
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
    GOALS.update(music=music, people=people, people_language=people_language, songs=songs, synthetic=synthetic)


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
        for db in SONG_LEVELS:
            items += [("song", SONGS_HELD[0], f"{half}_{int(-db)}dB", k)
                      for k in range(SONG_EXCERPTS * len(GOALS["songs"]))]
    for group in ("people", "synthetic"):
        for k in range(GOAL_SPEECH_PIECES):
            for cond in ("alone", "beside_music") + tuple(f"20s_in_silence_{int(-db)}dB" for db in GOAL_QUIET_LEVELS):
                items.append(("speech", group, cond, k))
    for language in sorted(set(GOALS["people_language"])):
        for half, levels in GOAL_EVERY_LEVEL.items():
            for db in levels:
                items += [("level", language, f"{half}_{int(-db)}dB", k) for k in range(GOAL_LANGUAGE_PIECES)]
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


def song_minute(k, half, db, r):
    """OVER_SECONDS of held-out song k % songs, the (k // songs)-th of SONG_EXCERPTS excerpts spread over
    it, as that half hears it at db dBFS (on the microphone from the room)."""
    songs = GOALS["songs"]
    path, frames = songs[k % len(songs)]
    n = OVER_SECONDS * RATE
    x = read_span(path, 0, frames)
    if len(x) < n:
        x = tile_to(x, n)
    at = (k // len(songs)) * (len(x) - n) // max(1, SONG_EXCERPTS - 1)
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
            half, level = cond.split("_")
            x = song_minute(k, half, -float(level[:-2]), r)
        if half == "meeting":
            return silent, np.clip(x, -1, 1).astype(np.float32)
        x = x + (colored_noise(r, n, "pink") * 10 ** (-70 / 20)).astype(np.float32)
        return np.clip(x, -1, 1).astype(np.float32), silent
    if goal == "level":
        # 20 s of one language's recorded people at a level in an otherwise silent piece, on either half
        talk = [x for x, lang in zip(GOALS["people"], GOALS["people_language"]) if lang == group]
        half, level = cond.split("_")
        speech = np.zeros(PIECE, np.float32)
        at = int(r.integers(0, PIECE - 20 * RATE))
        speech[at:at + 20 * RATE] = level_db(speech_run(r, talk, 20.0), -float(level[:-2]))
        if half == "meeting":
            return silent, speech
        return speech + (colored_noise(r, PIECE, "pink") * 10 ** (-72 / 20)).astype(np.float32), silent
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
        t = over.setdefault(f"{half}_{what}", {"pieces": 0, "kept": 0, "kept_by_speech_windows": 0})
        t["pieces"] += 1
        t["kept"] += int(max(left.max(), right.max()) >= SPEECH_SCORE)
        if what != "alone":
            at, end = (v // 3 for v in over_music_span(item))  # at 16 kHz, where the windows are
            j = np.arange(len(heard)) * HOP
            t["kept_by_speech_windows"] += int(np.any(heard[(j < end) & (j + WIN > at)] >= SPEECH_SCORE))
    report["over_music"] = over
    # The same by the music's level on each half: a model ships only when it keeps at least as many as
    # today's at every level.
    over_levels = {}
    for item, left, right in pieces:
        goal, group, cond, k = item
        if goal == "over_music":
            t = over_levels.setdefault(cond, {"pieces": 0, "kept": 0})
            t["pieces"] += 1
            t["kept"] += int(max(left.max(), right.max()) >= SPEECH_SCORE)
    report["over_music_by_level"] = over_levels
    for half, said in (("meeting", "the meeting's half"), ("microphone", "the microphone, music from the room")):
        alone = over.get(f"{half}_alone", {"pieces": 0, "kept": 0})
        for ratio in OVER_MUSIC_RATIOS:
            t = over[f"{half}_{ratio:+.0f}dB"]
            goals.append((f"pieces of 60 s with 20 s of held-out recorded people over held-out music on the same half "
                          f"kept, {said}, {ratio:+.0f} dB speech-to-music",
                          f"{t['kept']} of {t['pieces']} = {100 * t['kept'] / max(1, t['pieces']):.1f} % ("
                          f"{t['kept_by_speech_windows']} by a window with the speech; the music alone keeps "
                          f"{alone['kept']} of {alone['pieces']})",
                          f"at least {100 * OVER_MUSIC_KEPT[ratio]:.0f} %",
                          t["kept"] >= OVER_MUSIC_KEPT[ratio] * t["pieces"]))
    all_kept, all_n = 0, 0
    for package in GOALS["music"]:
        kept, n = share("music", package)
        all_kept, all_n = all_kept + kept, all_n + n
        goals.append((f"music-only 300 s pieces kept, {package} (meeting's half and microphone; -15, -25, -35 dBFS)",
                      f"{kept} of {n} = {100 * kept / max(1, n):.1f} %", f"at most {100 * MUSIC_KEPT_EACH:.0f} %",
                      kept <= MUSIC_KEPT_EACH * n))
    goals.append((f"music-only 300 s pieces kept, all {len(GOALS['music'])} held-out packages",
                  f"{all_kept} of {all_n} = {100 * all_kept / max(1, all_n):.1f} %", f"at most {100 * MUSIC_KEPT_ALL:.0f} %",
                  all_kept <= MUSIC_KEPT_ALL * all_n))
    kept, n = share("song", SONGS_HELD[0])
    goals.append((f"songs with a sung lead kept (60 s of {SONGS_HELD[0]}'s songs, either half, -15, -25, -35 dBFS)",
                  f"{kept} of {n} = {100 * kept / max(1, n):.1f} %", f"at most {100 * SONGS_KEPT:.0f} %",
                  kept <= SONGS_KEPT * n))
    for group, label in (("people", "held-out recorded people"), ("synthetic", "held-out synthetic voices")):
        for prefix, what in (("alone", "alone"), ("beside_music", "beside music"),
                             ("20s_in_silence_30dB", "20 s in a silent piece at -30 dBFS"),
                             ("20s_in_silence_45dB", "20 s in a silent piece at -45 dBFS")):
            kept, n = share("speech", group, prefix)
            goals.append((f"speech pieces kept, {label}, {what}", f"{kept} of {n} = {100 * kept / max(1, n):.1f} %",
                          "all", kept == n))
    for language in sorted(set(GOALS["people_language"])):
        for half, levels in GOAL_EVERY_LEVEL.items():
            kept, n = 0, 0
            for db in levels:
                got = share("level", language, f"{half}_{int(-db)}dB")
                kept, n = kept + got[0], n + got[1]
            where = "the meeting's half" if half == "meeting" else "the microphone"
            goals.append((f"speech pieces kept, held-out recorded people in {language}, 20 s in a silent piece on "
                          f"{where} at {', '.join(str(int(d)) for d in levels)} dBFS", f"{kept} of {n}", "all",
                          kept == n))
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


# ---------------------------------------------------------------- the held-out figures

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
