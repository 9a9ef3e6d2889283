#!/usr/bin/env python3
"""A corpus of damaged imports, and how Mivo's import judges it against ffmpeg.

ffmpeg makes a few sound files and videos (M4A, MP4, MOV, with the index last and first, and an MP4
whose sound is Opus); each is
damaged in the ways a broken disk, a cut download or a hostile sender damage such files: chunk
offsets zeroed, moved or past the end, sample sizes, chunk maps, time tables and counts changed,
boxes nested thousands deep, box sizes set to edge values (64-bit ones too), bytes flipped in the
index, in the sound or anywhere, files cut short (a few bytes from the end, or far). Every file is
decoded by ffmpeg with -xerror (clean: sound decoded with no error at all) and handed to
import_judge, one process a file, which does what a pick does (a sound file decoded and judged, a
video's sound track copied and the copy judged).

The goal: every file that ffmpeg decodes cleanly is taken, and what is uploaded of every file taken
decodes: cleanly, or, where the damage lies inside the sound's frames alone (bits flipped in the
media data), as a player passes over it, with only the decoder complaining of those frames.
Printed: the files by kind, how many ffmpeg decodes cleanly, how many the import refused and took,
the files taken that are not clean (each by name, and whether what the upload sends decodes), those
whose upload does not decode, the clean ones that were refused, and the worst time and memory of one
judgement. Then a sound file still being written is picked while it grows and uploaded once it is
whole. Exits 1 when a clean file was refused, an upload does not decode, the judge crashed, or the
grown file would be sent with bytes that were not judged.

    make_corpus.py --judge build/tests/service/import/import_judge [--per-kind 12] [--seed 62]
                   [--jobs 2] [--out DIR] [--keep] [--json]
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"udta", b"dinf", b"mvex"}


def boxes(data, start, end, depth=0, out=None):
    """Every box in data[start:end] and below: (type, box start, header length, box end, depth)."""
    if out is None:
        out = []
    p = start
    while end - p >= 8:
        size, kind = struct.unpack(">I4s", data[p:p + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[p + 8:p + 16])[0]
            head = 16
        elif size == 0:
            size = end - p
        if size < head or p + size > end:
            break
        out.append((kind, p, head, p + size, depth))
        if kind in CONTAINERS:
            boxes(data, p + head, p + size, depth + 1, out)
        p += size
    return out


def sound_tables(data):
    """The sound track's tables: {type: (payload start, payload end)}, and the mdat boxes."""
    found = boxes(data, 0, len(data))
    tracks = [b for b in found if b[0] == b"trak"]
    for trak in tracks:
        inner = [b for b in found if b[1] >= trak[1] and b[3] <= trak[3]]
        hdlr = [b for b in inner if b[0] == b"hdlr"]
        if not hdlr or data[hdlr[0][1] + hdlr[0][2] + 8:hdlr[0][1] + hdlr[0][2] + 12] != b"soun":
            continue
        tables = {}
        for b in inner:
            if b[0] in (b"stco", b"co64", b"stsz", b"stsc", b"stts") and b[0] not in tables:
                tables[b[0]] = (b[1] + b[2], b[3])
        mdat = [(b[1] + b[2], b[3]) for b in found if b[0] == b"mdat"]
        moov = [b for b in found if b[0] == b"moov"][-1]
        return tables, mdat, moov
    raise SystemExit("no sound track in a source file")


def u32(data, at):
    return struct.unpack(">I", data[at:at + 4])[0]


def put32(data, at, v):
    data[at:at + 4] = struct.pack(">I", v & 0xFFFFFFFF)


def entries(data, table, width):
    start, end = table
    count = u32(data, start + 4)
    return [start + 8 + width * i for i in range(count) if start + 8 + width * (i + 1) <= end]


# ---- the damage ---------------------------------------------------------------------------------

def offsets_zeroed(d, t, rng):
    for at in entries(d, t[b"stco"], 4):
        put32(d, at, 0)


def offsets_moved(d, t, rng):
    step = rng.choice([-1, 1]) * rng.randint(1, 300)
    for at in entries(d, t[b"stco"], 4):
        put32(d, at, max(0, u32(d, at) + step))


def one_offset_moved(d, t, rng):
    at = rng.choice(entries(d, t[b"stco"], 4))
    put32(d, at, max(0, u32(d, at) + rng.choice([-1, 1]) * rng.randint(1, 2000)))


def one_offset_random(d, t, rng):
    put32(d, rng.choice(entries(d, t[b"stco"], 4)), rng.randrange(0, len(d)))


def one_size_changed(d, t, rng):
    start = t[b"stsz"][0]
    if u32(d, start + 4) != 0:  # one size for every packet
        put32(d, start + 4, max(2, u32(d, start + 4) + rng.choice([-1, 1])))
        return
    count = u32(d, start + 8)
    at = start + 12 + 4 * rng.randrange(count)
    put32(d, at, max(1, u32(d, at) + rng.choice([-1, 1]) * rng.randint(1, 64)))


def sizes_swapped(d, t, rng):
    start = t[b"stsz"][0]
    count = u32(d, start + 8)
    i, j = rng.randrange(count), rng.randrange(count)
    a, b = start + 12 + 4 * i, start + 12 + 4 * j
    va, vb = u32(d, a), u32(d, b)
    if va == vb:
        vb += 1
    put32(d, a, vb)
    put32(d, b, va)


def sample_count_changed(d, t, rng):
    at = t[b"stsz"][0] + 8
    put32(d, at, max(1, u32(d, at) + rng.choice([-1, 1]) * rng.randint(1, 5)))


def chunk_map_changed(d, t, rng):
    runs = entries(d, t[b"stsc"], 12)
    at = rng.choice(runs) + rng.choice([0, 4])
    put32(d, at, max(1, u32(d, at) + rng.choice([-1, 1]) * rng.randint(1, 3)))


def chunk_count_changed(d, t, rng):
    at = t[b"stco"][0] + 4
    put32(d, at, max(1, u32(d, at) - rng.randint(1, 3)))


def time_table_changed(d, t, rng):
    at = rng.choice(entries(d, t[b"stts"], 8))
    put32(d, at, u32(d, at) + rng.randint(1, 1000))


def nested_deep(d, t, rng, moov):
    """Thousands of user-data boxes one inside the other at the index's end (the index lies after
    the sound, so no offset moves)."""
    depth = rng.choice([300, 5000, 20000])
    inner = b""
    for _ in range(depth):
        inner = struct.pack(">I4s", 8 + len(inner), b"udta") + inner
    kind, start, head, end, _ = moov
    if head != 8 or end != len(d):
        return False
    d.extend(inner)
    put32(d, start, end - start + len(inner))
    return True


def box_size_edge(d, t, rng, moov):
    found = [b for b in boxes(d, 0, len(d)) if b[2] == 8]
    kind, start, head, end, _ = rng.choice(found)
    put32(d, start, rng.choice([0, 1, 7, 9, end - start - 1, end - start + 1, 0xFFFFFFFF]))


def flipped_in(region_of):
    """Bits flipped in a region; the kind is told apart by where they all landed: in the media data
    (the sound's own bytes, and a video's), in the index, or elsewhere, and mixed (some of them in
    the media data, or none)."""
    def damage(d, t, rng, moov, mdat):
        start, end = region_of(d, moov, mdat)
        places = set()
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(start, end)
            d[at] ^= 1 << rng.randrange(8)
            places.add("in media data" if any(a <= at < b for a, b in mdat) else
                       "in the index" if moov[1] <= at < moov[3] else "elsewhere")
        if len(places) == 1:
            return places.pop()
        return "mixed, in media data too" if "in media data" in places else "mixed"
    return damage


def cut_short(d, t, rng, moov, mdat):
    del d[rng.randrange(len(d) // 4, len(d)):]


def cut_at_end(d, t, rng, moov, mdat):
    """A download that stopped a few bytes short: with the index last, the index's end is gone."""
    del d[len(d) - rng.randint(1, 64):]


# ---- damage by name: one box or one table field, as a review of the import met them -------------

def named_box(d, kind):
    """The first box of this type (start, header length, end), or None."""
    for b in boxes(d, 0, len(d)):
        if b[0] == kind:
            return b
    return None


def box_size_set(kind, value):
    """The 32-bit size of the first box of `kind` set to `value` (a function of its true size)."""
    def damage(d, t, rng):
        b = named_box(d, kind)
        if b is None or b[2] != 8:
            return False
        put32(d, b[1], value(b[3] - b[1]))
    return damage


def box_size_64(kind, size):
    """The first box of `kind` given a 64-bit size: its header grows by the 8 bytes of the size, and
    so does every box around it. Only done where the index lies after the sound (no offset moves)."""
    def damage(d, t, rng, moov):
        b = named_box(d, kind)
        if b is None or b[2] != 8 or moov[3] != len(d) or b[1] < moov[1]:
            return False
        around = [a for a in boxes(d, 0, len(d)) if a[1] < b[1] and a[3] >= b[3] and a[2] == 8]
        for a in around:
            put32(d, a[1], u32(d, a[1]) + 8)
        put32(d, b[1], 1)
        d[b[1] + 8:b[1] + 8] = struct.pack(">Q", size if size is not None else b[3] - b[1] + 8)
    return damage


def ftyp_type_unprintable(d, t, rng):
    if d[4:8] != b"ftyp":
        return False
    d[4 + rng.randrange(4)] = rng.choice([0, 1, 0x1B, 0x7F, 0xFF])


def last_size_plus_one(d, t, rng):
    start = t[b"stsz"][0]
    if u32(d, start + 4) != 0:
        return False
    count = u32(d, start + 8)
    at = start + 12 + 4 * (count - 1)
    put32(d, at, u32(d, at) + 1)


def last_size_minus_one(d, t, rng):
    """The last packet one byte short: nothing after it shows where the table ends it."""
    start = t[b"stsz"][0]
    if u32(d, start + 4) != 0:
        return False
    count = u32(d, start + 8)
    at = start + 12 + 4 * (count - 1)
    put32(d, at, u32(d, at) - 1)


def one_size_minus_one(d, t, rng):
    start = t[b"stsz"][0]
    if u32(d, start + 4) != 0:
        return False
    at = start + 12 + 4 * rng.randrange(u32(d, start + 8))
    put32(d, at, u32(d, at) - 1)


def stsc_field_zero(field):
    """A chunk-map run's first chunk (0) or samples per chunk (4) set to 0."""
    def damage(d, t, rng):
        runs = entries(d, t[b"stsc"], 12)
        put32(d, (runs[0] if field == 0 else rng.choice(runs)) + field, 0)
    return damage


def one_offset_past_end(d, t, rng):
    put32(d, rng.choice(entries(d, t[b"stco"], 4)), len(d) + rng.randint(0, 100000))


def stts_count_zero(d, t, rng):
    put32(d, t[b"stts"][0] + 4, 0)


KINDS = {
    "offsets-zeroed": offsets_zeroed,
    "offsets-moved": offsets_moved,
    "one-offset-moved": one_offset_moved,
    "one-offset-random": one_offset_random,
    "one-size-changed": one_size_changed,
    "sizes-swapped": sizes_swapped,
    "sample-count-changed": sample_count_changed,
    "chunk-map-changed": chunk_map_changed,
    "chunk-count-changed": chunk_count_changed,
    "time-table-changed": time_table_changed,
    "nested-deep": nested_deep,
    "box-size-edge": box_size_edge,
    "flipped-index": flipped_in(lambda d, moov, mdat: (moov[1], moov[3])),
    "flipped-sound": flipped_in(lambda d, moov, mdat: mdat[0]),
    "flipped-anywhere": flipped_in(lambda d, moov, mdat: (0, len(d))),
    "cut-short": cut_short,
    "cut-at-end": cut_at_end,
    "ftyp-type-unprintable": ftyp_type_unprintable,
    "stsd-size-zero": box_size_set(b"stsd", lambda n: 0),
    "stsd-size-huge": box_size_set(b"stsd", lambda n: 0xFFFFFFFF),
    "moov-size-zero": box_size_set(b"moov", lambda n: 0),
    "moov-size-huge": box_size_set(b"moov", lambda n: 0xFFFFFFFF),
    "mdat-size-7": box_size_set(b"mdat", lambda n: 7),
    "last-size-plus-one": last_size_plus_one,
    "last-size-minus-one": last_size_minus_one,
    "one-size-minus-one": one_size_minus_one,
    "stsc-first-chunk-zero": stsc_field_zero(0),
    "stsc-per-chunk-zero": stsc_field_zero(4),
    "one-offset-past-end": one_offset_past_end,
    "stts-count-zero": stts_count_zero,
    "trak-size-64-huge": box_size_64(b"trak", 0xFFFFFFFFFFFF0000),
    "mdia-size-64-huge": box_size_64(b"mdia", 0xFFFFFFFFFFFF0000),
    "stbl-size-64-huge": box_size_64(b"stbl", 0xFFFFFFFFFFFF0000),
    "stbl-size-64-true": box_size_64(b"stbl", None),
}
# Kinds that damage a file one way only: made once from each source.
ONCE = {"stsd-size-zero", "stsd-size-huge", "moov-size-zero", "moov-size-huge", "mdat-size-7", "last-size-plus-one",
        "last-size-minus-one",
        "stsc-first-chunk-zero", "stts-count-zero", "trak-size-64-huge", "mdia-size-64-huge", "stbl-size-64-huge",
        "stbl-size-64-true"}


def damaged(source, kind, rng):
    """The damaged bytes and the kind's label (with where the damage landed, where that tells), or
    None when this kind cannot damage this source."""
    d = bytearray(source)
    tables, mdat, moov = sound_tables(source)
    fn = KINDS[kind]
    args = fn.__code__.co_argcount
    extra = [moov, mdat][: max(0, args - 3)]
    said = fn(d, tables, rng, *extra)
    if said is False:
        return None
    return bytes(d), kind if not isinstance(said, str) else "%s, %s" % (kind, said)


# ---- the sources --------------------------------------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def make_sources(folder):
    tone = ["-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-f", "lavfi", "-i", "anoisesrc=d=8:a=0.05:seed=62"]
    video = ["-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=8"]
    mix = ["-filter_complex", "[0:a][1:a]amix=inputs=2[a]", "-map", "[a]"]
    out = {}
    out["mono.m4a"] = os.path.join(folder, "mono.m4a")
    ffmpeg(*tone, *mix, "-ac", "1", "-c:a", "aac", "-b:a", "64k", out["mono.m4a"])
    out["stereo.m4a"] = os.path.join(folder, "stereo.m4a")
    ffmpeg(*tone, *mix, "-ac", "2", "-ar", "48000", "-c:a", "aac", "-b:a", "128k", out["stereo.m4a"])
    out["video.mp4"] = os.path.join(folder, "video.mp4")
    ffmpeg(*tone, *video, *mix, "-map", "2:v", "-c:v", "libx264", "-preset", "ultrafast", "-ac", "2",
           "-c:a", "aac", "-b:a", "96k", out["video.mp4"])
    # The index before the sound, as a file made for the web has it.
    out["faststart.mp4"] = os.path.join(folder, "faststart.mp4")
    ffmpeg(*tone, *video, *mix, "-map", "2:v", "-c:v", "libx264", "-preset", "ultrafast", "-ac", "2",
           "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", out["faststart.mp4"])
    out["faststart.m4a"] = os.path.join(folder, "faststart.m4a")
    ffmpeg(*tone, *mix, "-ac", "2", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", out["faststart.m4a"])
    out["video.mov"] = os.path.join(folder, "video.mov")
    ffmpeg(*tone, *video, *mix, "-map", "2:v", "-c:v", "mjpeg", "-ac", "1", "-c:a", "aac", "-b:a", "64k",
           "-f", "mov", out["video.mov"])
    return out


# The six shapes (M4A, MP4 and MOV, the index last and first) of one sound whose last packet is a
# frame of sound, not of silence: its last size one byte short cuts the frame, and a frame cut so may
# still end as a frame ends; only the last size is damaged.
LAST_SHORT_KINDS = ("last-size-minus-one",)


def make_last_short_sources(folder):
    tone = ["-f", "lavfi", "-i", "sine=frequency=1000:duration=15"]
    video = ["-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=15"]
    out = {}
    for name, pictures, flags in (("tone.m4a", None, []), ("tone-fs.m4a", None, ["-movflags", "+faststart"]),
                                  ("tone.mp4", "libx264", []), ("tone-fs.mp4", "libx264", ["-movflags", "+faststart"]),
                                  ("tone.mov", "mjpeg", []), ("tone-fs.mov", "mjpeg", ["-movflags", "+faststart"])):
        path = os.path.join(folder, name)
        picture_args = [*video, "-map", "1:v", "-map", "0:a", "-c:v", pictures] if pictures else []
        ffmpeg(*tone, *picture_args, *(["-preset", "ultrafast"] if pictures == "libx264" else []), "-c:a", "aac",
               "-b:a", "160k", *flags, path)
        out[name] = path
    return out


# A video whose sound is Opus (its own sample entry, set up by its "dOps" box), damaged only in the
# ways its tables can be without looking into its frames.
OPUS_KINDS = ("last-size-minus-one", "one-size-changed", "sizes-swapped")


def make_opus_video(folder):
    path = os.path.join(folder, "opus.mp4")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-f", "lavfi", "-i",
           "testsrc=size=96x64:rate=10:duration=5", "-map", "1:v", "-map", "0:a", "-c:v", "libx264", "-preset",
           "ultrafast", "-c:a", "libopus", "-b:a", "64k", path)
    return path


def ffmpeg_reads(path, strict):
    """What ffmpeg makes of the first sound track: the bytes of sound it decodes and its error lines;
    strict (-xerror) stops at the first error."""
    try:
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *(["-xerror"] if strict else []), "-i", path, "-map",
                            "0:a:0", "-f", "s16le", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    except subprocess.TimeoutExpired:
        return 0, ["timed out"]  # a file ffmpeg spends minutes on is no clean one (it happens on damaged ones)
    lines = [l for l in r.stderr.decode(errors="replace").splitlines() if l.strip()]
    if r.returncode != 0 and not lines:
        lines = ["ended with %d" % r.returncode]
    return len(r.stdout), lines


# A file is clean when ffmpeg decodes its sound whole: with no error at all, and at least this share of
# the sound of the file it was made from (a damaged table can make a player take a few packets of a
# whole recording, without a word).
WHOLE = 0.9


def decodes_cleanly(path, whole_sound=0):
    """ffmpeg decodes sound from the first sound track, as much as `whole_sound` bytes of it (within
    WHOLE), with no error at all."""
    sound, said = ffmpeg_reads(path, True)
    return sound > 0 and sound >= WHOLE * whole_sound and not said


# What the AAC decoder says of a frame it cannot decode, and how ffmpeg then goes on.
DECODER_LINE = ("[aac @ ", "Error while decoding stream #")


def decodes_past_damage(path):
    """ffmpeg decodes sound from the first sound track, and only the decoder complains (of frames whose
    bytes are damaged), as a player passes over them: nothing of the container."""
    sound, said = ffmpeg_reads(path, False)
    return sound > 0 and all(l.startswith(DECODER_LINE) for l in said)


def inside_frames(kind):
    """Damage that landed in the media data, inside the sound's frames (or a video's): their upload
    decodes past it. (Bits flipped in the index as well may damage a table too: what decodes of
    them is judged the same way, by the decoder's words alone.)"""
    return "in media data" in kind


def judge(judge_path, path, copies):
    """The judge's line for one file, with the process's peak memory in KiB; an accepted video's
    copy is kept in `copies` (its path the line's "copy")."""
    started = time.monotonic()
    child = subprocess.Popen([judge_path, "--keep-copies", copies, path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = (time.monotonic() - started) * 1000
    if child.returncode != 0 or not out.strip():
        return {"file": path, "accepted": False, "text": "the judge failed (%d)" % child.returncode,
                "ms": wall, "kib": usage.ru_maxrss, "crashed": True}
    line = json.loads(out.decode())
    line["kib"] = usage.ru_maxrss
    return line


def growing_file(judge_path, folder):
    """A sound file still being written (an ADTS file growing by a twentieth of its bytes every 50 ms)
    is picked while it grows and uploaded once it is whole: what the upload would send must be what
    was judged. Answers a sentence of what went wrong, or None."""
    whole = os.path.join(folder, "whole.aac")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:a", "aac", "-b:a", "64k", whole)
    data = open(whole, "rb").read()
    path = os.path.join(folder, "growing.aac")
    step = len(data) // 20 + 1
    with open(path, "wb") as f:
        f.write(data[:step])
    done = threading.Event()

    def write_on():
        for at in range(step, len(data), step):
            time.sleep(0.05)
            with open(path, "ab") as f:
                f.write(data[at:at + step])
        done.set()

    writer = threading.Thread(target=write_on)
    time.sleep(0.1)
    writer.start()
    child = subprocess.Popen([judge_path, "--upload-after-line", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    judged = json.loads(child.stdout.readline())
    done.wait()
    writer.join()
    out, _ = child.communicate("go\n", timeout=60)
    if not judged["accepted"]:
        return None  # refused while it grew: nothing is sent
    upload = json.loads(out) if out.strip() else {"upload": "none"}
    print("growing file: judged %s at %d bytes of %d; its upload: %s" % (judged["text"], judged["bytes"], len(data),
                                                                       upload.get("text") or upload["upload"]))
    if upload["upload"] == "sent" and upload["bytes"] != judged["bytes"]:
        return "a file that grew after its judgement would be sent with %d bytes, of which %d were judged" % (
            upload["bytes"], judged["bytes"])
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--judge", required=True, help="the import_judge program")
    ap.add_argument("--per-kind", type=int, default=5, help="damaged files of each kind from each source")
    ap.add_argument("--seed", type=int, default=62)
    ap.add_argument("--out", help="folder for the corpus (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the corpus")
    ap.add_argument("--json", action="store_true", help="print the figures as one JSON object too")
    ap.add_argument("--jobs", type=int, default=2, help="files judged at once")
    args = ap.parse_args()
    if not shutil.which("ffmpeg"):
        print("make_corpus: ffmpeg is not installed", file=sys.stderr)
        return 77

    folder = args.out or tempfile.mkdtemp(prefix="import-corpus-")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(args.seed)
    sources = make_sources(folder)
    sources["opus.mp4"] = make_opus_video(folder)
    kinds_of = {"opus.mp4": OPUS_KINDS}
    for name, path in make_last_short_sources(folder).items():
        sources[name] = path
        kinds_of[name] = LAST_SHORT_KINDS
    files = []
    for name, path in sources.items():
        source = open(path, "rb").read()
        files.append((path, "source", path))
        stem, ext = os.path.splitext(name)
        for kind in kinds_of.get(name, KINDS):
            for i in range(1 if kind in ONCE else args.per_kind):
                made = damaged(source, kind, rng)
                if made is None or made[0] == source:
                    continue
                out = os.path.join(folder, "%s-%s-%02d%s" % (stem, kind, i, ext))
                with open(out, "wb") as f:
                    f.write(made[0])
                files.append((out, made[1], path))

    figures = {"files": 0, "clean": 0, "refused": 0, "accepted": 0, "acceptedUnclean": 0, "refusedClean": 0,
               "uploadUndecodable": 0, "crashed": 0, "worstMs": 0.0, "worstKiB": 0}
    copies = os.path.join(folder, "copies")

    whole = {path: ffmpeg_reads(path, True)[0] for path in sources.values()}

    def one(path, kind, source):
        """The file's verdicts: ffmpeg's, the judge's, and whether what the upload sends (a video's
        copy, a sound file as it is) decodes: cleanly, or past damage inside its frames."""
        clean = decodes_cleanly(path, whole[source])
        line = judge(args.judge, path, copies)
        sent_decodes = None
        if line["accepted"]:
            sent = line.get("copy", path)
            if inside_frames(kind):
                sent_decodes = decodes_past_damage(sent)
            else:
                sent_decodes = clean if sent == path else decodes_cleanly(sent)
            if sent != path and not args.keep:
                os.unlink(sent)
        return path, kind, clean, line, sent_decodes

    accepted_unclean, refused_clean, undecodable = [], [], []
    by_kind = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        verdicts = list(pool.map(lambda f: one(*f), files))
    for path, kind, clean, line, sent_decodes in verdicts:
        figures["files"] += 1
        figures["clean"] += clean
        figures["accepted" if line["accepted"] else "refused"] += 1
        figures["crashed"] += bool(line.get("crashed"))
        figures["worstMs"] = max(figures["worstMs"], line["ms"])
        figures["worstKiB"] = max(figures["worstKiB"], line["kib"])
        k = by_kind.setdefault(kind, [0, 0, 0, 0])  # files, unclean, refused, accepted unclean
        k[0] += 1
        k[1] += not clean
        k[2] += not line["accepted"]
        if line["accepted"] and not clean:
            figures["acceptedUnclean"] += 1
            k[3] += 1
            accepted_unclean.append((path, line["text"], sent_decodes))
        if line["accepted"] and not sent_decodes:
            figures["uploadUndecodable"] += 1
            undecodable.append((path, line["text"]))
        if clean and not line["accepted"]:
            figures["refusedClean"] += 1
            refused_clean.append((path, line["text"]))

    print("%-36s %6s %8s %8s %18s" % ("kind", "files", "unclean", "refused", "accepted unclean"))
    for kind, (n, unclean, refused, bad) in sorted(by_kind.items()):
        print("%-36s %6d %8d %8d %18d" % (kind, n, unclean, refused, bad))
    print("files %(files)d, ffmpeg clean %(clean)d, refused %(refused)d, accepted %(accepted)d, "
          "accepted but not clean %(acceptedUnclean)d, clean but refused %(refusedClean)d, accepted with an "
          "upload that does not decode %(uploadUndecodable)d, judge crashed %(crashed)d; worst %(worstMs).1f ms, "
          "%(worstKiB)d KiB" % figures)
    for path, text, sent_decodes in accepted_unclean:
        print("accepted but not clean: %s (%s; what is uploaded %s)" %
              (path, text, "decodes" if sent_decodes else "does not decode"))
    for path, text in undecodable:
        print("accepted, and what is uploaded does not decode: %s (%s)" % (path, text))
    for path, text in refused_clean:
        print("clean but refused: %s (%s)" % (path, text))
    grown = growing_file(args.judge, folder)
    if grown:
        print(grown)
    if args.json:
        print(json.dumps(figures))
    if not args.keep and not args.out:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if figures["refusedClean"] or figures["uploadUndecodable"] or figures["crashed"] or grown else 0


if __name__ == "__main__":
    sys.exit(main())
