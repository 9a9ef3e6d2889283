#!/usr/bin/python3
"""A meeting recording left behind by a program that was killed, found and uploaded by the next run.

Run 1: starts `mivo` (browser shell, simulated machine: a 440 Hz microphone, a 1000 Hz output),
starts a recording and polls capture_status until more than 12.5 s are written (two Ogg pages of
5.1 s reach the disk), then kills the whole process with SIGKILL. Its last-words note stays behind.

Run 2, with the same data folder: orphan_recordings first finds the file too fresh (only in
`inventory`, `retryInMs` telling when its age reaches 10 s), then, after that wait, lists it with
`durationSec` within a page of what was written, `sealed` false and `ended` {"cause":"killed",
"aliveAt": the note's last heartbeat, "duringStop":false}. A recording opened in run 2 is in
`inventory` only and asks for no retry. The system journal is a stand-in `journalctl` first on PATH
that keeps a journal holding no core dump, so the rules answer "killed" (the real tool of a machine
without a journal would make it "unknown"); the explanation keeps asking it until the note's last
heartbeat is 20 s old. A second scan answers the same `ended` at once. ffmpeg decodes the file to
440 Hz left and 1000 Hz right, with sound up to its end, as long as `durationSec` says. Finally the
file goes through upload_recording to the local service stand-in, which must hold the same bytes.
Exit 77 (skipped) when the websockets module or ffmpeg is missing.
"""
import asyncio
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import (Bridge, connect, decode_stereo, desk_machine, fail, private_env, read_shell,  # noqa: E402
                         rms, standin_log, start_standin, tone_hz)

if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)

MIVO, STANDIN = sys.argv[1], sys.argv[2]
MACHINE = desk_machine()
PAGE_SEC = 255 * 0.02          # an audio page holds 255 packets of 20 ms
WRITTEN_BEFORE_KILL = 13.5     # two whole pages on the disk (10.2 s of audio, encoded up to 2 s after)
MIXER_LAG_SEC = 2.5            # how far the encoded audio may trail the written mark: 1 s, a batch of 1 s, delivery
COREDUMP_ID = "fc2e22bc6ee647b6b90729ab34a250b1"

# The system journal: one boot, no core dump of anyone. Each call is logged as one JSON line.
JOURNALCTL = """#!/usr/bin/python3
import json, sys, time
with open(%r, "a") as log:
    log.write(json.dumps({"at": time.time(), "args": sys.argv[1:]}) + "\\n")
if "--list-boots" in sys.argv:
    print(" 0 0123456789abcdef0123456789abcdef Thu 2026-12-17 00:00:00 UTC-Thu 2026-12-17 23:59:59 UTC")
"""


def write_journalctl(folder, log):
    os.makedirs(folder)
    path = os.path.join(folder, "journalctl")
    with open(path, "w") as f:
        f.write(JOURNALCTL % log)
    os.chmod(path, 0o755)


def start_mivo(env, errors):
    return subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)


async def record_then_wait(env, program):
    """Run 1: records until WRITTEN_BEFORE_KILL is written; gives (path, last writtenSec)."""
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        path = await b.start_recording("killed-meeting")
        deadline = time.monotonic() + 60
        while True:
            r = await b.capture("capture_status")
            if "ok" not in r or not r["ok"]["recording"]:
                fail("capture_status answered %r" % r)
            written = r["ok"]["writtenSec"]
            if written > WRITTEN_BEFORE_KILL:
                return path, written
            if time.monotonic() > deadline:
                fail("only %.2f s written after a minute" % written)
            await asyncio.sleep(0.2)


async def orphans(b, limit=15):
    before = time.time()
    r = await b.capture("orphan_recordings", limit=limit)
    after = time.time()
    if "ok" not in r:
        fail("orphan_recordings answered %r" % r)
    answer = r["ok"]
    if list(answer) != ["files", "inventory", "retryInMs"]:
        fail("the orphans answer has the keys %r" % list(answer))
    return answer, before, after


async def second_run(env, program, killed, note, standin_port):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)

        # Just after the kill the file is too fresh to judge.
        first, before, after = await orphans(b, limit=60)
        mtime = os.stat(killed).st_mtime
        retry = first["retryInMs"]
        if first["inventory"] != [killed]:
            fail("right after the kill: %r" % first)
        if retry is None:
            # Only when the second run came up very late: the file was old enough already.
            if after - mtime < 9.999 or [f["path"] for f in first["files"]] != [killed]:
                fail("%.3f s after the last write: %r" % (after - mtime, first))
            listed_at = after
        else:
            if first["files"] or not 0 < retry <= 10001:
                fail("right after the kill: %r" % first)
            # now + retryInMs is 10 s after the last write (to the millisecond, with the call in between).
            if not before + retry / 1000.0 - 0.005 <= mtime + 10.0 <= after + retry / 1000.0 + 0.005:
                fail("retryInMs %d asked between %.3f and %.3f for a file written at %.3f"
                     % (retry, before, after, mtime))

        r = await b.capture("start_capture", {"payload": {"meetingId": "second-run"}})
        if "ok" not in r:
            fail("start_capture in the second run answered %r" % r)
        held = r["ok"]["path"]

        if retry is not None:
            await asyncio.sleep(retry / 1000.0 + 0.05)
        # The explanation asks the journal until the note's last heartbeat is 20 s old.
        answer, before, after = await orphans(b, limit=60)
        if retry is not None:
            listed_at = after
        if answer["inventory"] != sorted([killed, held]) or answer["retryInMs"] is not None:
            fail("the scan after the wait answered %r (the held file must ask for no retry)" % answer)
        if [f["path"] for f in answer["files"]] != [killed]:
            fail("files %r: the killed recording alone, never the open one" % answer["files"])
        entry = answer["files"][0]
        if listed_at < note["aliveAt"] + 20.0:
            fail("the scan answered %.2f s after the last heartbeat, before the 20 s of asking"
                 % (listed_at - note["aliveAt"]))

        again, _, quick = await orphans(b)
        if again["files"] != answer["files"] or quick - after > 5.0:
            fail("a second scan answered %r after %.1f s" % (again["files"], quick - after))
        notes = sorted(os.listdir(os.path.join(os.path.dirname(killed), "last-words")))
        if notes != ["killed-meeting.json", "second-run.json"]:
            fail("the last-words folder holds %r" % notes)

        with open(killed, "rb") as f:
            recorded = f.read()
        req = {
            "apiBase": "http://127.0.0.1:%d" % standin_port,
            "token": "e2e-token",
            "recordingId": "rec-killed",
            "path": killed,
            "durationSec": entry["durationSec"],
            "wallClockSec": None,
            "interruptions": 1,
            "client": "{}",
            "mime": "audio/ogg",
            "lang": "en",
            "singleFile": False,
        }
        r = await b.call("upload_recording", {"req": req}, limit=120)
        if "ok" not in r or r["ok"].get("bytes") != len(recorded):
            fail("upload_recording answered %r for a file of %d bytes" % (r, len(recorded)))

        r = await b.capture("stop_capture")
        if "ok" not in r:
            fail("stop_capture in the second run answered %r" % r)
        return entry, recorded


def check_entry(entry, killed, note, written):
    st = os.stat(killed)
    want = {"path": killed, "name": "killed-meeting", "bytes": st.st_size, "sealed": False}
    if {k: entry.get(k) for k in want} != want or abs(entry["modifiedAt"] - st.st_mtime) > 0.001:
        fail("the orphan %r for %r" % (entry, want))
    if list(entry) != ["path", "name", "bytes", "modifiedAt", "durationSec", "sealed", "ended"]:
        fail("the orphan's keys are %r" % list(entry))
    duration = entry["durationSec"]
    # The page under construction (up to one page) is lost with the process, never more.
    if duration is None or not written - PAGE_SEC - MIXER_LAG_SEC <= duration <= written + 1.0:
        fail("durationSec %r for %.2f s written before the kill" % (duration, written))
    ended = entry["ended"]
    if ended != {"cause": "killed", "aliveAt": note["aliveAt"], "duringStop": False} or \
            list(ended) != ["cause", "aliveAt", "duringStop"]:
        fail("ended %r for the note %r" % (ended, note))


def check_journal_asks(log, pid, note):
    with open(log) as f:
        calls = [json.loads(line) for line in f]
    asks = [c for c in calls if "COREDUMP_PID=%d" % pid in c["args"]]
    if not asks or any("MESSAGE_ID=" + COREDUMP_ID not in c["args"] for c in asks):
        fail("the journal was not asked about the core dumps of process %d: %r" % (pid, calls))
    for c in asks:
        since = next(a for a in c["args"] if a.startswith("--since=@"))
        if abs(int(since[len("--since=@"):]) - math.floor(note["startedAt"] - 5.0)) > 1:
            fail("the journal was asked %r for a note started at %.3f" % (c["args"], note["startedAt"]))
    # Asked again every second while the last heartbeat was under 20 s old.
    quiet = [c["at"] - note["aliveAt"] for c in asks]
    if quiet[0] < 18.0 and (len(asks) < 2 or quiet[-1] < 18.0):
        fail("asked the journal %r s after the last heartbeat" % quiet)
    return len(asks)


def check_file(path, duration):
    decoded = decode_stereo(path)
    if decoded is None:
        fail("ffmpeg could not decode the killed recording")
    left, right = decoded
    seconds = len(left) / 48000.0
    if abs(seconds - duration) > 0.05:
        fail("ffmpeg decodes %.3f s, the orphan says %.3f s" % (seconds, duration))
    # Both tones from the first tenth of a second to the very end: the tail decodes.
    for start in range(4800, len(left) - 4800 + 1, 4800):
        if rms(left[start:start + 4800]) < 0.01 or rms(right[start:start + 4800]) < 0.01:
            fail("silence at %.1f s of %.1f s" % (start / 48000.0, seconds))
    for where in (slice(len(left) // 2 - 24000, len(left) // 2 + 24000), slice(len(left) - 48000, len(left))):
        lhz, rhz = tone_hz(left[where]), tone_hz(right[where])
        if abs(lhz - 440) > 5 or abs(rhz - 1000) > 5:
            fail("left %.1f Hz, right %.1f Hz at %.1f s" % (lhz, rhz, where.start / 48000.0))
    return seconds


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-killed-e2e-") as tmp:
        machine = os.path.join(tmp, "machine.json")
        with open(machine, "w") as f:
            json.dump(MACHINE, f)
        journal_log = os.path.join(tmp, "journalctl.log")
        bin_dir = os.path.join(tmp, "bin")
        write_journalctl(bin_dir, journal_log)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine, PATH=bin_dir + ":/usr/bin:/bin")
        errors = open(os.path.join(tmp, "stderr.txt"), "w+b")
        started = time.monotonic()
        standin, standin_port = start_standin(STANDIN, os.path.join(tmp, "store"))
        programs = [start_mivo(env, errors)]
        try:
            killed, written = asyncio.run(record_then_wait(env, programs[0]))
            pid = programs[0].pid
            os.kill(pid, signal.SIGKILL)
            if programs[0].wait(10) != -signal.SIGKILL:
                fail("run 1 ended with %r" % programs[0].returncode)
            killed_at = time.time()
            with open(os.path.join(os.path.dirname(killed), "last-words", "killed-meeting.json")) as f:
                note = json.load(f)
            if note["pid"] != pid or not note["startedAt"] <= note["aliveAt"] <= killed_at \
                    or killed_at - note["aliveAt"] > 10.0 or any(h["what"] == "stop" for h in note["heard"]):
                fail("the note left by the killed run: %r (killed at %.3f, pid %d)" % (note, killed_at, pid))
            os.remove(os.path.join(tmp, "run", "app.mivo.desktop", "browser-shell.json"))

            programs.append(start_mivo(env, errors))
            entry, recorded = asyncio.run(second_run(env, programs[1], killed, note, standin_port))
            check_entry(entry, killed, note, written)
            asks = check_journal_asks(journal_log, pid, note)
            seconds = check_file(killed, entry["durationSec"])

            stored_path = os.path.join(tmp, "store", "recordings", "rec-killed", "audio")
            if not os.path.exists(stored_path):
                fail("the stand-in holds no audio for the killed recording")
            with open(stored_path, "rb") as f:
                if f.read() != recorded:
                    fail("the stand-in holds other bytes than the killed recording")
            sent = [urllib.parse.parse_qs(urllib.parse.urlsplit(r["path"]).query).get("durationSec")
                    for r in standin_log(standin_port) if "/audio" in r["path"]]
            if [float(d[0]) for d in sent if d] != [entry["durationSec"]]:
                fail("the upload's durationSec %r for the orphan's %r" % (sent, entry["durationSec"]))
        except SystemExit:
            errors.seek(0)
            log = errors.read().decode(errors="replace")
            print("\n".join(l for l in log.splitlines()[-60:] if "#token=" not in l), file=sys.stderr)
            raise
        finally:
            for p in programs + [standin]:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    print("written %.2f s before the kill; orphan %.3f s, %d bytes, ended %r; %d journal asks; "
          "decoded %.3f s; uploaded; %.1f s in all"
          % (written, entry["durationSec"], len(recorded), entry["ended"], asks, seconds, time.monotonic() - started))
    print("ok")


main()
