#!/usr/bin/python3
"""All-day capture of the real program over its browser shell, killed mid-piece and recovered.

Run 1 (simulated machine: a 440 Hz microphone, a 1000 Hz output): with no day yet, all_day_live
answers exactly {"level":0.0,"running":false,"writtenSec":0.0} and all_day_status creates no
journal. start_all_day with a null payload starts a day writing pieces/0.ogg; a second start is
refused with "Записът вече върви." and start_capture with "a recording is already open";
all_day_live and all_day_status show it running; capture_status answers "split" true with the
piece's path, and discard_local of that piece is refused. Once more than 6 s are written (an audio
page is on the disk) the whole process is killed with SIGKILL: the journal on the disk still says
running, piece 0 "writing".

Run 2, same data folder: all_day_status recovers the day: ended "killed", piece 0 kept as a meeting
closed "killed" and placed, its file moved byte for byte to meetings/<id>.ogg, its length read from
its last page (within a page of what was written); the journal on the disk says the same.
discard_local of the meeting's file is refused until all_day_ack removes the meeting (answering
{"ok":true}); then it deletes the file. The next day starts at piece 1; while stop_all_day judges
that piece with the real speech-scan child, start_all_day on a second socket is refused with
"Предишният запис още се затваря."; the stop then answers the ended day and all_day_live is idle
again. Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, desk_machine, fail, private_env, read_shell  # noqa: E402

MIVO = sys.argv[1]
MACHINE = desk_machine()
PAGE_SEC = 255 * 0.02          # an audio page holds 255 packets of 20 ms
WRITTEN_BEFORE_KILL = 6.0      # one whole audio page on the disk
MIXER_LAG_SEC = 1.5            # how far the mixed and encoded audio may trail the written mark
RUNNING = "Записът вече върви."
CLOSING = "Предишният запис още се затваря."
IDLE_LIVE = {"level": 0.0, "running": False, "writtenSec": 0.0}


def check_idle_live(live):
    if live != IDLE_LIVE or list(live) != list(IDLE_LIVE) or \
            not all(isinstance(live[k], float) for k in ("level", "writtenSec")):
        fail("all_day_live when idle answered %r" % live)


def read_journal(day):
    with open(os.path.join(day, "day.json"), "rb") as f:
        text = f.read()
    if text.count(b"\n") or not text.startswith(b'{"day":{'):
        fail("day.json is not one compact line: %r" % text[:200])
    return json.loads(text)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pages_on_disk(day):
    try:
        with open(os.path.join(day, "pieces", "0.ogg"), "rb") as f:
            return f.read().count(b"OggS")
    except OSError:
        return 0


async def first_run(env, program, day):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        check_idle_live(await b.answer("plugin:capture|all_day_live"))
        status = await b.answer("plugin:capture|all_day_status")
        if status["running"] or status["closed"] or os.path.exists(os.path.join(day, "day.json")):
            fail("with nothing on the disk all_day_status answered %r and wrote a journal" % status)

        started = await b.answer("plugin:capture|start_all_day", {"payload": None})
        if not started["running"] or not started["microphone"] or not started["system"] or \
                not isinstance(started["devices"], dict) or list(started) != sorted(started):
            fail("start_all_day answered %r" % started)
        if not os.path.exists(os.path.join(day, "pieces", "0.ogg")):
            fail("the first piece is not pieces/0.ogg: %r" % os.listdir(os.path.join(day, "pieces")))
        r = await b.capture("start_all_day", {"payload": {}})
        if r.get("err") != RUNNING:
            fail("a second start_all_day answered %r" % r)
        r = await b.capture("start_capture", {"payload": {"meetingId": "during-the-day"}})
        if r.get("err") != "a recording is already open":
            fail("start_capture during the day answered %r" % r)
        status = await b.answer("plugin:capture|all_day_status")
        if not status["running"] or status["startedAt"] != started["startedAt"]:
            fail("all_day_status of the running day answered %r" % status)
        # The pages see a recording written as pieces, never a meeting of their own, and cannot
        # delete the piece being written.
        piece = os.path.join(day, "pieces", "0.ogg")
        live_status = await b.answer("plugin:capture|capture_status")
        if not live_status["recording"] or live_status.get("split") is not True or \
                list(live_status)[:2] != ["recording", "split"] or live_status["path"] != piece:
            fail("capture_status during the day answered %r" % live_status)
        r = await b.call("discard_local", {"path": piece})
        if r.get("err") != "cannot delete %s: all-day capture still holds it" % piece or not os.path.exists(piece):
            fail("discard_local of the piece being written answered %r" % r)

        deadline = time.monotonic() + 60
        while True:
            live = await b.answer("plugin:capture|all_day_live")
            if not live["running"] or list(live) != ["level", "running", "startedAt", "writtenSec"] or \
                    live["startedAt"] != started["startedAt"] or not 0.0 <= live["level"] <= 1.0:
                fail("all_day_live of the running day answered %r" % live)
            # The mixer and the encoder trail the written mark, so the kill waits for the audio page
            # itself: two header pages and at least one page of audio in the piece on the disk.
            if live["writtenSec"] > WRITTEN_BEFORE_KILL and pages_on_disk(day) >= 3:
                return live["writtenSec"]
            if time.monotonic() > deadline:
                fail("only %.2f s written after a minute" % live["writtenSec"])
            await asyncio.sleep(0.2)


async def stop_while_starting(port, token, b):
    """Sends stop_all_day on `b`; while the stop judges the last piece, a start on a second socket
    must be refused as still closing. Gives the stop's answer."""
    stop = asyncio.ensure_future(b.capture("stop_all_day", {"payload": None}, limit=120))
    async with connect(port) as ws2:
        b2 = Bridge(ws2)
        await b2.hello(token)
        saw_stopping = False
        deadline = time.monotonic() + 20
        while not stop.done() and time.monotonic() < deadline:
            status = await b2.answer("plugin:capture|all_day_status")
            if status["stopping"]:
                saw_stopping = True
                r = await b2.capture("start_all_day")
                if r.get("err") != CLOSING:
                    fail("start_all_day while the day closes answered %r" % r)
                break
            await asyncio.sleep(0.02)
        if not saw_stopping:
            fail("the stop never showed the day as stopping (it judges the last piece with the scan child)")
    return await stop


async def second_run(env, program, day, written, killed_digest):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        check_idle_live(await b.answer("plugin:capture|all_day_live"))
        status = await b.answer("plugin:capture|all_day_status")
        if status["running"] or status["endedBy"] != "killed" or status["stopping"] or len(status["closed"]) != 1:
            fail("the recovered day is %r" % status)
        meeting = status["closed"][0]
        if meeting["closedBy"] != "killed" or meeting["pieces"] != 1:
            fail("the recovered meeting is %r" % meeting)
        length = meeting["fileDurationSec"]
        if not written - PAGE_SEC - MIXER_LAG_SEC <= length <= written + 1.0:
            fail("the cut piece is %.2f s long for %.2f s written before the kill" % (length, written))
        placed = os.path.join(day, "meetings", meeting["id"] + ".ogg")
        if meeting["path"] != placed or digest(placed) != killed_digest:
            fail("the meeting's file %r is not the killed piece moved whole" % meeting["path"])
        if os.listdir(os.path.join(day, "pieces")):
            fail("pieces left after the recovery: %r" % os.listdir(os.path.join(day, "pieces")))
        journal = read_journal(day)
        if journal["day"]["running"] or journal["day"]["endedBy"] != "killed" or journal["plan"]["open"] or \
                [(m["id"], m["pieces"], m["closedBy"], m["placed"]) for m in journal["plan"]["closed"]] != \
                [(meeting["id"], [0], "killed", True)] or journal["day"]["nextIndex"] != 1:
            fail("the recovered journal is %r" % journal)

        r = await b.call("discard_local", {"path": placed})
        if "err" not in r or not os.path.exists(placed):
            fail("discard_local of a meeting not yet acknowledged answered %r" % r)
        if await b.answer("plugin:capture|all_day_ack", {"payload": {"id": meeting["id"]}}) != {"ok": True}:
            fail("all_day_ack did not answer {\"ok\":true}")
        if (await b.answer("plugin:capture|all_day_status"))["closed"]:
            fail("the acknowledged meeting is still listed")
        # Once acknowledged (and uploaded by the pages) the meeting's file is theirs to delete.
        await b.answer("discard_local", {"path": placed})
        if os.path.exists(placed):
            fail("discard_local left the acknowledged meeting's file")

        started = await b.answer("plugin:capture|start_all_day", {"payload": {"limitSec": 600}})
        if not started["running"] or not os.path.exists(os.path.join(day, "pieces", "1.ogg")):
            fail("the next day answered %r and holds %r" % (started, os.listdir(os.path.join(day, "pieces"))))
        await asyncio.sleep(0.5)
        r = await stop_while_starting(port, token, b)
        if "ok" not in r:
            fail("stop_all_day answered %r" % r)
        stopped = r["ok"]
        if stopped["running"] or stopped["stopping"] or stopped["endedBy"] != "person" or \
                stopped["keptPieces"] + stopped["silentPieces"] != 1:
            fail("stop_all_day answered %r" % stopped)
        judged = [p for p in read_journal(day)["plan"]["pieces"] if p["index"] == 1]
        kept = any(1 in m["pieces"] for m in read_journal(day)["plan"]["closed"])
        if not kept and (len(judged) != 1 or judged[0]["verdict"] != "silent"):
            fail("piece 1 after the stop: %r" % judged)
        check_idle_live(await b.answer("plugin:capture|all_day_live"))
        r = await b.capture("stop_all_day")
        if "ok" not in r or r["ok"]["running"]:
            fail("stop_all_day with no day running answered %r" % r)


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-allday-e2e-") as tmp:
        machine_file = os.path.join(tmp, "machine.json")
        with open(machine_file, "w") as f:
            json.dump(MACHINE, f)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine_file, TMPDIR=os.path.join(tmp, "scratch"))
        os.makedirs(env["TMPDIR"])
        day = os.path.join(env["XDG_DATA_HOME"], "app.mivo.desktop", "recordings", "allday")
        errors = open(os.path.join(tmp, "stderr.txt"), "w+b")
        try:
            program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
            try:
                written = asyncio.run(first_run(env, program, day))
            finally:
                program.send_signal(signal.SIGKILL)
                program.wait()
            os.unlink(os.path.join(env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json"))
            journal = read_journal(day)
            pieces = journal["plan"]["pieces"]
            if not journal["day"]["running"] or [(p["index"], p["verdict"]) for p in pieces] != [(0, "writing")]:
                fail("the journal left by the killed program is %r" % journal)
            killed = os.path.join(day, "pieces", "0.ogg")
            killed_digest = digest(killed)

            program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
            try:
                asyncio.run(second_run(env, program, day, written, killed_digest))
            finally:
                program.terminate()
                try:
                    program.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    program.kill()
                    program.wait()
            if os.listdir(env["TMPDIR"]):
                fail("the scans left %r in the temporary folder" % os.listdir(env["TMPDIR"]))
        except SystemExit:
            errors.seek(0)
            sys.stderr.write(errors.read().decode("utf-8", "replace")[-4000:])
            raise
    print("ok")


if __name__ == "__main__":
    main()
