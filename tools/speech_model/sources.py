"""Recorded sound from Debian packages: which packages the fitting and the goals read (music, songs,
people, prompts, office sounds), how each is found, decoded or rendered into the work folder, and
what is kept out of fitting."""
import concurrent.futures
import hashlib
import os
import shutil
import sys
import wave
import zipfile

from .common import RATE
from .synthesis import item_rng, midi_song, read_span, run, trim_silence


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
# With --more-music, also orchestral and ambient soundtracks of the kind the held-out music is: fitted
# on and mined (widelands-data's, supertux-data's, and 0ad-data's, read from the game's archive), and
# two packages the fitting never reads, whose pieces set where the score crosses 20 on music the
# network has not learnt (MUSIC_CALIBRATION).
MUSIC_MORE = [("widelands-data", "/usr/share/games/widelands/data/music", (".ogg",))]
MUSIC_MORE_TREES = [("supertux-data", "/usr/share/games/supertux2/music", (".ogg",))]
ANCIENT_MUSIC = ("0ad-data", "/usr/share/games/0ad/mods/public/public.zip", "audio/music/")
MUSIC_CALIBRATION = [("freecol", "/usr/share/games/freecol/default/resources/music/default", (".ogg",)),
                     ("fillets-ng-data", "/usr/share/games/fillets-ng/music", (".ogg",))]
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
MORE = {"people": False, "voices": False, "over_music": False, "music": False, "levels": False}  # --more-people,
# --more-voices, --over-music, --more-music, --every-level: seen by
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


def archive_folder(package, archive, prefix, work, name):
    """The .ogg files under prefix in a game's zip archive, copied into the work folder once: their paths."""
    if not os.path.exists(archive):
        sys.exit(f"{archive} is missing: install the Debian package {package}")
    folder = os.path.join(work, name)
    if not os.path.isdir(folder):
        tmp = f"{folder}.{os.getpid()}.tmp"
        os.makedirs(tmp, exist_ok=True)
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                if info.filename.startswith(prefix) and info.filename.endswith(".ogg") and info.file_size > 0:
                    with z.open(info) as src, open(os.path.join(tmp, os.path.basename(info.filename)), "wb") as dst:
                        shutil.copyfileobj(src, dst)
        os.replace(tmp, folder)
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def more_music(work):
    """The soundtracks --more-music fits on and mines: their files."""
    return (sum([package_files(*m) for m in MUSIC_MORE], []) + sum([package_tree(*m) for m in MUSIC_MORE_TREES], []) +
            archive_folder(*ANCIENT_MUSIC, work, "ancient_music"))


def utterances(paths, work, jobs):
    got = [trim_silence(read_span(d, 0, n)) for d, n in decode_all(paths, work, jobs)]
    return [x for x in got if len(x) >= RATE // 10]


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
