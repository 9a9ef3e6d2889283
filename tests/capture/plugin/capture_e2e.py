#!/usr/bin/python3
"""A meeting recorded through the capture commands of the real program, driven from outside.

Starts `mivo` with MIVO_SHELL=browser, MIVO_PLATFORM=sim and a simulated machine (a 440 Hz
microphone, a second 440 Hz microphone and a 1000 Hz output), opens the bridge of the main window
and calls plugin:capture|start_capture, polls capture_status, pauses for 2 s, resumes, chooses the
other microphone, stops after about 20 s of recording and decodes the file with ffmpeg: the left
channel must carry 440 Hz, the right 1000 Hz, the file must last the recorded time without the
pause, and there must be no silence where the pause was.
Exit 77 (skipped) when the websockets module or ffmpeg is missing.
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, decode_stereo, fail, private_env, read_shell, rms, tone_hz  # noqa: E402

if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)

MIVO = sys.argv[1]
MACHINE = {
    "inputs": [
        {"id": "mic-a", "name": "Desk Microphone", "rate": 48000, "channels": 1,
         "signal": {"tone": 440, "dbfs": -20}},
        {"id": "mic-b", "name": "Headset Microphone", "rate": 44100, "channels": 1,
         "signal": {"tone": 440, "dbfs": -20}},
    ],
    "outputs": [
        {"id": "spk", "name": "Speakers", "rate": 48000, "channels": 2, "signal": {"tone": 1000, "dbfs": -20}},
    ],
    "defaultInput": "mic-a",
    "defaultOutput": "spk",
}


async def poll_for(b, seconds, statuses):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r = await b.capture("capture_status")
        if "ok" not in r:
            fail("capture_status answered %r" % r)
        statuses.append(r["ok"])
        await asyncio.sleep(min(1.0, max(0.0, end - time.monotonic())))


async def drive(env, first):
    port, token = await read_shell(env, first)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)

        r = await b.capture("capture_status")
        if r.get("ok", {}).get("recording") is not False or "path" in r["ok"]:
            fail("idle status answered %r" % r)
        r = await b.capture("stop_capture")
        if r.get("err") != "nothing is recording":
            fail("a stop with nothing open answered %r" % r)
        r = await b.capture("start_capture", {"payload": {"microphone": False, "system": False}})
        if r.get("err") != "nothing to record: both channels are off":
            fail("a start with both channels off answered %r" % r)
        r = await b.capture("choose_device", {})
        if r.get("err") != ("invalid args `which` for command `choose_device`: "
                            "command choose_device missing required key which"):
            fail("choose_device without which answered %r" % r)
        r = await b.capture("no_such_command")
        if r.get("err") not in ("command plugin:capture|no_such_command not found",
                                "Command plugin:capture|no_such_command not allowed by ACL"):
            fail("an unknown capture command answered %r" % r)

        r = await b.capture("start_capture", {"payload": {"meetingId": "e2e-meeting"}})
        if "ok" not in r:
            fail("start_capture answered %r" % r)
        started = r["ok"]
        if not started["path"].endswith("/recordings/e2e-meeting.ogg") or not started["microphone"] \
                or not started["system"] or started["devices"]["micUid"] != "mic-a":
            fail("start answer %r" % started)
        r = await b.capture("start_capture", {"payload": {}})
        if r.get("err") != "a recording is already open":
            fail("a second start answered %r" % r)

        statuses = []
        await poll_for(b, 8, statuses)
        if (await b.capture("pause_capture")).get("ok", "x") is not None:
            fail("pause_capture did not answer null")
        paused_at = (await b.capture("capture_status"))["ok"]
        await asyncio.sleep(2.0)
        still = (await b.capture("capture_status"))["ok"]
        if not still["paused"] or abs(still["elapsedSec"] - paused_at["elapsedSec"]) > 0.01:
            fail("while paused: %r then %r" % (paused_at, still))
        if (await b.capture("resume_capture")).get("ok", "x") is not None:
            fail("resume_capture did not answer null")
        r = await b.capture("choose_device", {"which": "mic", "uid": "mic-b"})
        if r.get("ok") is not True:
            fail("choose_device answered %r" % r)
        await poll_for(b, 12, statuses)
        last = statuses[-1]
        if not last["recording"] or last["paused"] or last["devices"]["micUid"] != "mic-b":
            fail("status after the device choice: %r" % last)
        if any(s["stalled"] for s in statuses[2:]):
            fail("a status reported a stall: %r" % [s for s in statuses if s["stalled"]])

        r = await b.capture("stop_capture")
        if "ok" not in r:
            fail("stop_capture answered %r" % r)
        summary = r["ok"]
        if len(summary) != 59:
            fail("the summary has %d keys" % len(summary))
        if summary["pauses"] != 1 or abs(summary["pausedSec"] - 2.0) > 0.5 or summary["switches"] != 1:
            fail("summary %r" % summary)
        return started["path"], summary, paused_at["writtenSec"]


def check_file(path, summary, pause_in_file):
    channels = decode_stereo(path)
    if channels is None:
        fail("ffmpeg could not decode the file")
    left, right = channels
    duration = len(left) / 48000.0
    wall = summary["wallClockSec"]
    if abs(duration - wall) > 1.5 or abs(duration - summary["fileDurationSec"]) > 0.1:
        fail("the file lasts %.2f s for %.2f s recorded (%r)" % (duration, wall, summary["fileDurationSec"]))
    if duration < 18:
        fail("the file lasts only %.2f s" % duration)
    mid = len(left) // 2
    stretch = slice(mid - 24000, mid + 24000)
    lhz, rhz = tone_hz(left[stretch]), tone_hz(right[stretch])
    if abs(lhz - 440) > 5 or abs(rhz - 1000) > 5:
        fail("left %.1f Hz, right %.1f Hz" % (lhz, rhz))
    # No silence where the pause was: every 100 ms around it carries both tones.
    at = int(pause_in_file * 48000)
    for start in range(max(0, at - 48000), min(len(left) - 4800, at + 48000), 4800):
        if rms(left[start:start + 4800]) < 0.01 or rms(right[start:start + 4800]) < 0.01:
            fail("silence at %.1f s, around the pause at %.1f s" % (start / 48000.0, pause_in_file))
    print("file %.2f s, recorded %.2f s, left %.1f Hz, right %.1f Hz" % (duration, wall, lhz, rhz))


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-capture-e2e-") as tmp:
        machine = os.path.join(tmp, "machine.json")
        with open(machine, "w") as f:
            json.dump(MACHINE, f)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine)
        errors = open(os.path.join(tmp, "stderr.txt"), "w+b")
        first = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        try:
            path, summary, pause_in_file = asyncio.run(drive(env, first))
            check_file(path, summary, pause_in_file)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
            errors.seek(0)
            log = errors.read().decode(errors="replace")
            if "rebuilding onto it" not in log:
                print("\n".join(l for l in log.splitlines()[-60:] if "#token=" not in l), file=sys.stderr)
                fail("the watchdog did not move the recording onto the chosen microphone")
    print("ok")


main()
