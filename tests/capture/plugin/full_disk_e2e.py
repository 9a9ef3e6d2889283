#!/usr/bin/python3
"""A disk that fills up under the real program while it records: the files keep whole pages only, and
every figure the program gives is the file's, checked against ffmpeg and a page-by-page reading.

The data folder is a small tmpfs (1.2 MB) that the test mounts (it must run as root; else exit 77
with the reason). One program, simulated machine (a 440 Hz microphone, a 1000 Hz output):

1. A meeting whose disk is full from its first audio page until a few seconds later: while it is full
   capture_status says so ("the disk was full: …", the seconds waiting in memory); once there is room
   the waiting pages go out in order. The stop answers lostSec 0, writeLostSec 0.0 and no gap; the
   file holds every second recorded, every page whole, numbered without a hole, the last one ending
   the stream.
2. A meeting stopped while the disk is full: the file ends at its last whole page (never a torn one);
   the summary's fileDurationSec is what ffmpeg decodes, lostSec the rest, one gap at its place, and
   writeLostSec (the disk's own part) that gap.
3. A long full disk, then room again: full from 16 s to 40 s, then room for two pages only, which the
   waiting pages fill up again, and a stop at 50 s while pages still wait. The summary is the file:
   fileDurationSec what ffmpeg decodes and the last page says, one gap from there to the end, and
   lostSec and writeLostSec that gap. (The file stays as the stop found it even when the stop's own
   files give the disk room back.)
4. A meeting started on a disk that is full already: the start fails with the line that says so ("the
   disk is full: the recording's file could not be made (…)"), leaves no file, and nothing records.
5. A day recorded all day whose disk fills for a while: capture_status tells what waits in memory
   and then that nothing waits, the fault reaches the day's "faults" in a sentence, the journal's
   failed writes stand in "unjournaled" (twenty at most), and the meeting the stop gathers
   (keepHeld) lasts what its file decodes to.
Exit 77 (skipped) when not root, when tmpfs cannot be mounted, or websockets or ffmpeg are missing.
"""
import asyncio
import errno
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, decode_stereo, desk_machine, fail, private_env, read_shell  # noqa: E402

if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)
if os.geteuid() != 0:
    print("skipped: mounting the small file system this test fills needs root", file=sys.stderr)
    sys.exit(77)

MIVO = sys.argv[1]
MACHINE = desk_machine()
HEADERS = 95  # the two header pages


def crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


CRC = crc_table()


def ogg_crc(page):
    c = 0
    for b in page:
        c = ((c << 8) & 0xFFFFFFFF) ^ CRC[(c >> 24) ^ b]
    return c


def read_pages(path):
    """Every page of the file as (header type, granule, sequence); fails on a torn, damaged or missing
    page or on bytes that are no page."""
    with open(path, "rb") as f:
        data = f.read()
    pages, at = [], 0
    while at < len(data):
        if data[at:at + 4] != b"OggS" or len(data) - at < 27:
            fail("%s: no page at byte %d of %d" % (path, at, len(data)))
        segments = data[at + 26]
        if len(data) - at < 27 + segments:
            fail("%s: a torn page header at byte %d" % (path, at))
        body = sum(data[at + 27:at + 27 + segments])
        end = at + 27 + segments + body
        if end > len(data):
            fail("%s: a torn page at byte %d (it needs %d bytes, %d are there)" % (path, at, end - at, len(data) - at))
        page = bytearray(data[at:end])
        stored = struct.unpack_from("<I", page, 22)[0]
        page[22:26] = b"\0\0\0\0"
        if ogg_crc(page) != stored:
            fail("%s: the page at byte %d fails its CRC" % (path, at))
        header_type, granule, _serial, sequence = struct.unpack_from("<BqII", data, at + 5)
        if sequence != len(pages):
            fail("%s: page %d carries the sequence number %d (a page is missing)" % (path, len(pages), sequence))
        pages.append((header_type, granule, sequence))
        at = end
    granules = [g for _, g, _ in pages if g >= 0]
    if granules != sorted(granules):
        fail("%s: granule positions go back: %r" % (path, granules))
    return pages


def decoded_seconds(path):
    channels = decode_stereo(path)
    if channels is None:
        fail("ffmpeg could not decode %s" % path)
    return len(channels[0]) / 48000.0


def fill(folder):
    """Fills the file system until not one byte more fits; gives the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 4096, 512, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    return path


async def wait_status(b, pred, limit, what):
    deadline = time.monotonic() + limit
    while True:
        st = (await b.answer("plugin:capture|capture_status"))
        if pred(st):
            return st
        if time.monotonic() > deadline:
            fail("%s: the status stayed %r" % (what, st))
        await asyncio.sleep(0.2)


async def wait_file(path, size, limit, what):
    deadline = time.monotonic() + limit
    while not (os.path.exists(path) and os.path.getsize(path) > size):
        if time.monotonic() > deadline:
            fail("%s: %s never grew past %d bytes" % (what, path, size))
        await asyncio.sleep(0.1)


def check_whole(path, summary, sealed):
    pages = read_pages(path)
    if bool(pages[-1][0] & 4) != sealed:
        fail("%s: the last page %s the end-of-stream bit" % (path, "lacks" if sealed else "carries"))
    in_file = pages[-1][1] / 48000.0 if pages[-1][1] >= 0 else 0.0
    decoded = decoded_seconds(path)
    if abs(decoded - summary["fileDurationSec"]) > 0.03 or abs(in_file - summary["fileDurationSec"]) > 0.001:
        fail("%s: fileDurationSec %r, the last page says %.3f s, ffmpeg decodes %.3f s"
             % (path, summary["fileDurationSec"], in_file, decoded))
    return decoded


async def meeting_with_room_again(b, data):
    path = await b.start_recording("room-again")
    await wait_file(path, 0, 5, "the meeting's headers")
    filler = fill(data)
    full = await wait_status(b, lambda s: s.get("writeWaitingSec", 0) > 3, 20, "a full disk")
    if not full.get("writeError", "").startswith("the disk was full: writing the recording failed ") \
            or full.get("writeLostSec") != 0.0:
        fail("the status of a full disk: %r" % full)
    if os.path.getsize(path) != HEADERS:
        fail("the file grew while the disk was full: %d bytes" % os.path.getsize(path))
    os.unlink(filler)
    await wait_status(b, lambda s: s.get("writeWaitingSec", 1) == 0 and s.get("writtenSec", 0) > 13, 20,
                      "room again")
    summary = await b.answer("plugin:capture|stop_capture")
    # The disk's own part of lostSec is 0.0: what lostSec counts besides is none of the disk's.
    if summary["lostSec"] > 0.05 or summary["gaps"] != 0 or summary["gapsAt"] != [] \
            or summary.get("writeLostSec") != 0.0:
        fail("a disk that had room again lost audio: %r" % summary)
    if abs(summary["fileDurationSec"] - summary["wallClockSec"]) > 1.5:
        fail("the file lasts %r s of %r s recorded" % (summary["fileDurationSec"], summary["wallClockSec"]))
    if not summary["lastRestartError"].startswith("the disk was full: writing the recording failed "):
        fail("the summary does not tell of the full disk: %r" % summary["lastRestartError"])
    decoded = check_whole(path, summary, sealed=True)
    print("room again: recorded %.2f s, file %.2f s, lostSec %r" % (summary["wallClockSec"], decoded, summary["lostSec"]))


async def meeting_stopped_while_full(b, data):
    path = await b.start_recording("stopped-full")
    await wait_file(path, HEADERS, 15, "the first audio page")
    filler = fill(data)
    await wait_status(b, lambda s: s.get("writeWaitingSec", 0) > 0 and s.get("writtenSec", 0) > 12.5, 20,
                      "a page waiting")
    summary = await b.answer("plugin:capture|stop_capture")
    os.unlink(filler)
    decoded = check_whole(path, summary, sealed=False)
    missing = summary["wallClockSec"] - decoded
    if summary["gaps"] != 1 or len(summary["gapsAt"]) != 1 or abs(summary["lostSec"] - missing) > 1.5 \
            or summary["lostSec"] < 5 or abs(summary["gapsAt"][0][0] - decoded) > 0.05 \
            or abs(summary["gapsAt"][0][1] - summary["lostSec"]) > 0.05 \
            or abs(summary.get("writeLostSec", -1) - summary["gapsAt"][0][1]) > 0.001:
        fail("a stop on a full disk: file %.2f s of %.2f s, summary %r" % (decoded, summary["wallClockSec"], summary))
    print("stopped full: recorded %.2f s, file %.2f s, lostSec %r, gapsAt %r"
          % (summary["wallClockSec"], decoded, summary["lostSec"], summary["gapsAt"]))


async def meeting_long_full_then_room(b, data):
    path = await b.start_recording("long-full")
    await wait_file(path, HEADERS, 15, "the first audio page")
    await wait_status(b, lambda s: s.get("writtenSec", 0) > 16, 30, "16 s recorded")
    filler = fill(data)
    await wait_status(b, lambda s: s.get("writtenSec", 0) > 40, 40, "40 s recorded")
    full_size = os.path.getsize(path)
    # Room for two pages: the pages that waited go out until the disk is full again.
    os.truncate(filler, os.path.getsize(filler) - 64 * 1024)
    await wait_status(b, lambda s: s.get("writtenSec", 0) > 50 and s.get("writeWaitingSec", 0) > 5, 30,
                      "the disk full again")
    if os.path.getsize(path) <= full_size:
        fail("the file did not take the room it had again: %d bytes" % os.path.getsize(path))
    summary = await b.answer("plugin:capture|stop_capture")
    os.unlink(filler)
    decoded = check_whole(path, summary, sealed=False)
    gaps = summary["gapsAt"]
    if summary["gaps"] != 1 or len(gaps) != 1 or abs(gaps[0][0] - summary["fileDurationSec"]) > 0.001 \
            or abs(gaps[0][1] - summary.get("writeLostSec", -1)) > 0.001 \
            or abs(summary["lostSec"] - gaps[0][1]) > 0.1 \
            or abs(summary["fileDurationSec"] + gaps[0][1] - summary["wallClockSec"]) > 1.0:
        fail("a long full disk, then room again: file %.2f s of %.2f s, summary %r"
             % (decoded, summary["wallClockSec"], summary))
    print("long full, room again: recorded %.2f s, file %.2f s, lostSec %r, gapsAt %r"
          % (summary["wallClockSec"], decoded, summary["lostSec"], gaps))


async def meeting_started_on_a_full_disk(b, data):
    filler = fill(data)
    try:
        answer = await b.capture("start_capture", {"payload": {"meetingId": "started-full"}})
    finally:
        os.unlink(filler)
    said = answer.get("err", "")
    if said != "the disk is full: the recording's file could not be made (No space left on device)":
        fail("a start on a full disk answered %r" % answer)
    if os.path.exists(os.path.join(data, "recordings", "started-full.ogg")):
        fail("a start on a full disk left its file behind")
    if (await b.answer("plugin:capture|capture_status")).get("recording") is not False:
        fail("something records after a start on a full disk")
    print("started full: %r" % said)


async def day_with_a_full_disk(b, data):
    await b.answer("plugin:capture|start_all_day", {"payload": None})
    piece = os.path.join(data, "recordings", "allday", "pieces", "0.ogg")
    await wait_file(piece, 0, 10, "the day's first piece")
    filler = fill(data)
    # The day's capture tells its write figures as a meeting's does: what waits in memory, nothing
    # given up, and, once there is room, nothing waiting.
    full = await wait_status(b, lambda s: s.get("writeWaitingSec", 0) > 5, 20, "the day on a full disk")
    if not full.get("split") or full.get("writeLostSec") != 0.0 \
            or not full.get("writeError", "").startswith("the disk was full: writing the recording failed "):
        fail("the day's status on a full disk: %r" % full)
    os.unlink(filler)
    await wait_status(b, lambda s: s.get("writeWaitingSec", 1) == 0 and s.get("writtenSec", 0) > 14, 20,
                      "the day with room again")
    day = await b.answer("plugin:capture|all_day_status")
    said = [f for f in day.get("faults", []) if f.startswith("the disk is full: piece 0 waits in memory")]
    if not said:
        fail("the day's faults do not tell of the full disk: %r" % day.get("faults"))
    # The journal's failures are listed once each, twenty at most, whatever the day lasts.
    journal = day.get("unjournaled", [])
    if day.get("unjournaledCount") != len(journal) or len(journal) > 20 \
            or not all(u.startswith("the journal could not be written: ") for u in journal):
        fail("the journal's failures: %r" % journal)
    stopped = await b.answer("plugin:capture|stop_all_day", {"payload": {"keepHeld": True}}, limit=120)
    if len(stopped["closed"]) != 1:
        fail("the stop gathered %r" % stopped["closed"])
    meeting = stopped["closed"][0]
    pages = read_pages(meeting["path"])
    decoded = decoded_seconds(meeting["path"])
    if not pages[-1][0] & 4 or abs(decoded - meeting["fileDurationSec"]) > 0.03 or decoded < 12:
        fail("the day's meeting: fileDurationSec %r, ffmpeg decodes %.3f s" % (meeting["fileDurationSec"], decoded))
    print("all day: fault %r, meeting %.2f s" % (said[0], decoded))


async def drive(env, program, data):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        await meeting_with_room_again(b, data)
        await meeting_stopped_while_full(b, data)
        await meeting_long_full_then_room(b, data)
        await meeting_started_on_a_full_disk(b, data)
        await day_with_a_full_disk(b, data)


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-full-disk-e2e-") as tmp:
        data = os.path.join(tmp, "data", "app.mivo.desktop")
        os.makedirs(data)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1200k,mode=0700", "tmpfs", data],
                                 stderr=subprocess.PIPE, text=True)
        if mounted.returncode != 0:
            print("skipped: a tmpfs cannot be mounted here (%s)" % mounted.stderr.strip(), file=sys.stderr)
            sys.exit(77)
        try:
            machine = os.path.join(tmp, "machine.json")
            with open(machine, "w") as f:
                json.dump(MACHINE, f)
            env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine)
            errors = open(os.path.join(tmp, "stderr.txt"), "w+b")
            program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
            try:
                asyncio.run(drive(env, program, data))
            except SystemExit:
                errors.seek(0)
                log = errors.read().decode(errors="replace")
                print("\n".join(l for l in log.splitlines()[-40:] if "#token=" not in l), file=sys.stderr)
                raise
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
        finally:
            subprocess.run(["umount", "-l", data])
    print("ok")


main()
