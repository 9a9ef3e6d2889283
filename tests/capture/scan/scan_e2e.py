#!/usr/bin/python3
"""Speech scan of real recordings, end to end.

Three copies of `mivo` (MIVO_SHELL=browser, MIVO_PLATFORM=sim, each with its own data folder) record
about 12 s at the same time through plugin:capture|start_capture and stop_capture, each on its own
simulated machine:
- "speech": the microphone plays speech made by espeak-ng (looped), the meeting's sound is silent;
- "tone beside speech": the same speech, and the meeting's sound plays a steady 440 Hz tone at -20 dBFS;
- "tone alone": the microphone is silent, the meeting's sound plays that tone.
Then the real child `mivo --mivo-scan <file>` scans each recording: the line must be exactly one compact
Scanned line; the microphone's speech (left) must score speech (>= 20) in most windows. The silent
meeting's sound beside speech scores no window as speech. A steady tone alone on the meeting's half
with a silent microphone scores no window as speech on either channel; beside speech on the
microphone, at most a tenth of its windows may score (Opus codes the two channels jointly, so the
tone's channel carries a faint copy of the speech). Exit 77 (skipped) when the websockets module or
espeak-ng is missing.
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
TONE = {"tone": 440, "dbfs": -20}
SILENCE = {"silence": True}
SECONDS = 12


def machine(mic, meeting):
    return {
        "inputs": [{"id": "mic", "name": "Desk Microphone", "rate": 48000, "channels": 1, "signal": mic}],
        "outputs": [{"id": "spk", "name": "Speakers", "rate": 48000, "channels": 2, "signal": meeting}],
        "defaultInput": "mic",
        "defaultOutput": "spk",
    }


async def record(env, program):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        path, _ = await b.record("scan-e2e", SECONDS)
        return path


def scan(env, path):
    child = subprocess.run([MIVO, "--mivo-scan", path], env=env, capture_output=True, timeout=120)
    if child.returncode != 0:
        fail("the child ended with %d: %r" % (child.returncode, child.stderr[-2000:]))
    out = child.stdout.decode()
    if not out.endswith("}\n") or out.count("\n") != 1 or " " in out:
        fail("the child printed %r" % out)
    s = json.loads(out)
    if list(s) != ["durationSec", "left", "right", "why"] or s["why"] is not None:
        fail("the line %r" % out)
    if s["durationSec"] < 10 or len(s["left"]) != len(s["right"]) or len(s["left"]) < 19:
        fail("the line %r" % out)
    return s["left"], s["right"]


def speech_windows(scores):
    return sum(1 for v in scores if v >= 20)


async def record_all(runs):
    return await asyncio.gather(*(record(env, program) for env, program in runs))


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-scan-e2e-") as tmp:
        raw = os.path.join(tmp, "speech-raw.wav")
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, TEXT], check=True)
        subprocess.run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", wav, "gain", "-n", "-6"], check=True)
        speech = {"wav": wav}
        cases = {"speech": machine(speech, SILENCE), "tone beside speech": machine(speech, TONE),
                 "tone alone": machine(SILENCE, TONE)}
        runs, programs = [], []
        try:
            for i, (name, m) in enumerate(cases.items()):
                home = os.path.join(tmp, "run%d" % i)
                os.makedirs(home)
                machine_file = os.path.join(home, "machine.json")
                with open(machine_file, "w") as f:
                    json.dump(m, f)
                env = private_env(home, MIVO_PLATFORM="sim", MIVO_SIM=machine_file)
                errors = open(os.path.join(home, "stderr.txt"), "w+b")
                programs.append(subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors))
                runs.append((env, programs[-1]))
            paths = asyncio.run(record_all(runs))
        finally:
            for program in programs:
                if program.poll() is None:
                    program.kill()
                    program.wait()
        scores = {name: scan(env, path) for name, (env, _), path in zip(cases, runs, paths)}
        for name, (left, right) in scores.items():
            print("%s:\n  left %r\n  right %r" % (name, left, right))

        for name in ("speech", "tone beside speech"):
            left, right = scores[name]
            if speech_windows(left) * 2 <= len(left):
                fail("%s: speech in only %d of %d microphone windows: %r" % (name, speech_windows(left), len(left), left))
        left, right = scores["speech"]
        if speech_windows(right):
            fail("the silent meeting sound beside speech scored as speech: %r" % right)
        left, right = scores["tone beside speech"]
        if speech_windows(right) * 10 > len(right):
            fail("the meeting's steady tone beside speech scored as speech in %d of %d windows: %r"
                 % (speech_windows(right), len(right), right))
        left, right = scores["tone alone"]
        if speech_windows(left) or speech_windows(right):
            fail("a steady tone alone on the meeting's half scored as speech: left %r right %r" % (left, right))
    print("ok")


main()
