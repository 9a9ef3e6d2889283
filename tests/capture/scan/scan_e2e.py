#!/usr/bin/python3
"""Speech scan of a real recording, end to end.

Starts `mivo` with MIVO_SHELL=browser, MIVO_PLATFORM=sim and a simulated machine whose microphone
plays speech made by espeak-ng (looped) and whose output is silent, records about 12 s through
plugin:capture|start_capture and stop_capture, then runs the real child `mivo --mivo-scan <file>` on
the recording: the line must be exactly one compact Scanned line, the left channel (the microphone)
must score speech (>= 20) in most windows and the right channel (the meeting's sound) in none.
Exit 77 (skipped) when the websockets module or espeak-ng is missing.
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell  # noqa: E402

if not shutil.which("espeak-ng") or not shutil.which("sox"):
    print("espeak-ng or sox is not installed", file=sys.stderr)
    sys.exit(77)

MIVO = sys.argv[1]
TEXT = ("Good morning everyone, thanks for joining. Let us go through the budget for the next quarter, "
        "then the hiring plan, and after that we can talk about the launch date and who owns the slides.")


def machine(speech_wav):
    return {
        "inputs": [{"id": "mic", "name": "Desk Microphone", "rate": 48000, "channels": 1, "signal": {"wav": speech_wav}}],
        "outputs": [{"id": "spk", "name": "Speakers", "rate": 48000, "channels": 2, "signal": {"silence": True}}],
        "defaultInput": "mic",
        "defaultOutput": "spk",
    }


async def record(env, program, seconds):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        path, _ = await b.record("scan-e2e", seconds)
        return path


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-scan-e2e-") as tmp:
        raw = os.path.join(tmp, "speech-raw.wav")
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, TEXT], check=True)
        subprocess.run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", wav, "gain", "-n", "-6"], check=True)
        machine_file = os.path.join(tmp, "machine.json")
        with open(machine_file, "w") as f:
            json.dump(machine(wav), f)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine_file)
        errors = open(os.path.join(tmp, "stderr.txt"), "w+b")
        program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        try:
            path = asyncio.run(record(env, program, 12))
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        child = subprocess.run([MIVO, "--mivo-scan", path], env=env, capture_output=True, timeout=120)
        if child.returncode != 0:
            fail("the child ended with %d: %r" % (child.returncode, child.stderr[-2000:]))
        out = child.stdout.decode()
        if not out.endswith("}\n") or out.count("\n") != 1 or " " in out:
            fail("the child printed %r" % out)
        s = json.loads(out)
        if list(s) != ["durationSec", "left", "right", "why"] or s["why"] is not None:
            fail("the line %r" % out)
        left, right = s["left"], s["right"]
        if s["durationSec"] < 10 or len(left) != len(right) or len(left) < 19:
            fail("the line %r" % out)
        speech = sum(1 for v in left if v >= 20)
        if speech * 2 <= len(left):
            fail("speech in only %d of %d microphone windows: %r" % (speech, len(left), left))
        if any(v >= 20 for v in right):
            fail("the silent meeting sound scored as speech: %r" % right)
        print("left %r\nright %r" % (left, right))
    print("ok")


main()
