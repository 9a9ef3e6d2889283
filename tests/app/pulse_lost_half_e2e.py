#!/usr/bin/python3
"""A device that goes away in the middle of a meeting recorded by the real program from a real
PulseAudio server: the half that kept its device keeps its time line (nothing of it cut, nothing
moved), and the half that lost its device comes back on another one, its gap silence at its own
place, counted in its part of the summary (micLost or sysLost), in gapsAt and in lostSec.

Starts a PulseAudio server of its own (tests/support/pulse_server.py: the microphone "mic" remapped
from the "voice" sink's monitor, the meeting's sound from the "meeting" sink's monitor), with a
second microphone "desk" (also from voice.monitor) and a second output "speakers" that the server
falls back on (both of the class "sound", which the server prefers), starts `mivo` over the browser
shell with the Linux audio layer, and records twice:

- the microphone goes away: 4 s into the meeting the module of "mic" is unloaded, the server makes
  "desk" the default microphone, and the program brings the microphone half back on it. Beeps play
  into the meeting's sound every 0.5 s.
- the meeting's sound goes away: 4 s in the module of the "meeting" sink is unloaded, the server
  makes "speakers" the default output, and the program brings the meeting's half back on it. Beeps
  play into the microphone's sink every 0.5 s.

A stream of sound plays into every sink from before the start (exact silence, or a quiet hiss into
the microphone's while the beeps go to the meeting's, so that a microphone never reads as one of
exact zeros), as a meeting's application plays all the time, so that each sink renders in short
blocks; the stream of the sink that goes ends just before it (the server would move it onto the
sink left, which then plays in long blocks). Each beep is a paplay of
its own (10 ms latency); its time is when the server told of its stream (`pactl subscribe`), as in
the time line test. The file is decoded by ffmpeg, and each beep's onset is found in the kept
half's channel (the microphone left, the meeting's sound right).

In the kept half every beep played after its stream started is in the file, whole (as long as the
others), and each lies within 40 ms of its time, before the loss and after it: within 40 ms of where
the beeps lie on the whole (the server's own latency, the same for all; at most 100 ms, as in the
time line test). The file lasts the meeting within 0.1 s (between the span from the start's answer to
the stop being sent and the span from asking to start to the stop's answer). The lost half's gap is
a hole of its own in its part of the summary, listed in gapsAt near the loss (when it lasts a frame,
20 ms, or more) and counted in lostSec; the kept half has no hole and nothing moved. A machine too busy to time the beeps (a beep or the stop
sent late, or a beep's stream reaching the server late) has the recording made again, up to three
times; a case whose times stay unknown is left out, and the test is skipped when both are.

    pulse_lost_half_e2e.py MIVO

Ends with 77 when pulseaudio, pacat, paplay, ffmpeg, numpy or python3-websockets is missing.
"""
import asyncio
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from pulse_sound import (RATE, beep_level, decode, end_with, fail, half_parts, heard, hiss, np, stop_when_due,  # noqa: E402
                         tone, write_wav)

from pulse_server import Pulse, mivo_on  # noqa: E402

MIVO = sys.argv[1]
HZ = 1000
BEEP_SECS = 0.06
FIRST, EVERY, COUNT = 0.5, 0.5, 17   # beeps at 0.5 s … 8.5 s after start_capture answered
LOSE_AT = 4.0
STOP_AT = 9.0
TOLERANCE = 0.04    # a beep's distance from its time
LATENCY = 0.1       # where the beeps lie on the whole (the time line test's tolerance)
LENGTH = 0.1        # the file against the meeting's length
WHOLE = 0.8         # a beep heard for less than this part of the others' length was cut
FRAME = 0.02        # the shortest gap gapsAt lists
START_BLOCK = 0.05  # a beep heard this close after the kept half's start came in its first block
LATE_LIMIT = 0.1
STOP_LIMIT = 1.0
ATTEMPTS = 3








async def drive(pulse, folder, beep_wav, hiss_raw, case):
    players, streams_out = [], []
    async with mivo_on(pulse, MIVO, folder) as (_, b):
        try:
            await b.capture("capture_status")
            with pulse.new_playbacks() as streams:
                sounds = {"voice": hiss_raw if case["beeps"] == "meeting" else "/dev/zero", "meeting": "/dev/zero",
                          "speakers": "/dev/zero"}
                playing = {sink: pulse.play_silence(sink, raw=raw) for sink, raw in sounds.items()}
                streams_out = list(playing.values())
                waited = time.monotonic()
                while len(streams) < len(streams_out) and time.monotonic() - waited < 10:
                    await asyncio.sleep(0.01)
                if len(streams) < len(streams_out):
                    fail("the server did not start the streams of sound in 10 s")
                await asyncio.sleep(0.3)
                first_stream = len(streams)
                asked = time.monotonic()
                started = await b.capture("start_capture", {"payload": {"meetingId": "lost-" + case["name"]}})
                answered = time.monotonic()
                if "ok" not in started:
                    fail("start_capture answered %r" % started)
                began, lost_at = [], None
                for i in range(COUNT):
                    at = FIRST + EVERY * i
                    if lost_at is None and at >= LOSE_AT:
                        await asyncio.sleep(max(0.0, answered + LOSE_AT - time.monotonic()))
                        lost_at = time.monotonic() - answered
                        if case.get("sink") in playing:
                            playing[case["sink"]].kill()
                        pulse.unload(case["module"])
                    await asyncio.sleep(max(0.0, answered + at - time.monotonic()))
                    began.append(time.monotonic())
                    players.append(pulse.play(case["beeps"], beep_wav, latency_ms=10))
                summary, wall, longest, busy = await stop_when_due(b, asked, answered, STOP_AT, LATE_LIMIT, STOP_LIMIT)
                for p in players:
                    p.wait(10)
                times = list(streams)[first_stream:]
            played = []
            for i, t0 in enumerate(began):
                until = began[i + 1] if i + 1 < len(began) else float("inf")
                mine = [t for t in times if t0 <= t < until]
                if len(mine) != 1:
                    busy.append("the server told of %d streams for the beep of %.1f s" % (len(mine), FIRST + EVERY * i))
                    continue
                if mine[0] - answered - (FIRST + EVERY * i) > LATE_LIMIT:
                    busy.append("the beep of %.1f s reached the server %.2f s late"
                                % (FIRST + EVERY * i, mine[0] - answered - (FIRST + EVERY * i)))
                played.append(mine[0] - answered)
            return summary, played, (wall, longest), lost_at, busy
        finally:
            for p in players:
                p.wait(10)
            for p in streams_out:
                p.kill()
                p.wait()


def record(work, beep_wav, hiss_raw, case):
    """(the case's problems, or None when the machine stayed too busy to time its beeps)."""
    print("recording: %s" % case["what"])
    for attempt in range(ATTEMPTS):
        pulse = Pulse(os.path.join(work, "pulse-%s-%d" % (case["name"], attempt)))
        try:
            pulse.load("module-remap-source", "master=voice.monitor", "source_name=desk",
                       "source_properties=device.class=sound")
            pulse.load("module-null-sink", "sink_name=speakers", "sink_properties=device.class=sound")
            case["module"] = pulse.module_of(case["unload"])
            folder = os.path.join(work, "program-%s-%d" % (case["name"], attempt))
            os.makedirs(folder)
            summary, played, (wall, longest), lost_at, busy = asyncio.run(drive(pulse, folder, beep_wav, hiss_raw, case))
        finally:
            pulse.stop()
        if not busy:
            break
        print("the machine was too busy to time the beeps (%s)" % "; ".join(busy))
    else:
        print("the machine stayed too busy to time the beeps in %d runs" % ATTEMPTS, file=sys.stderr)
        return None

    left, right = decode(summary["path"])
    file_secs = len(left) / RATE
    kept, lost = ("sysLost", "micLost") if case["beeps"] == "meeting" else ("micLost", "sysLost")
    kept_parts, lost_parts = half_parts(summary.get(kept)), half_parts(summary.get(lost))
    print("  the device went at %.3f s; wall clock %.2f s, file %.2f s, lostSec %.2f, gapsAt %r"
          % (lost_at, wall, file_secs, summary.get("lostSec", 0.0), summary.get("gapsAt")))
    print("  micLost %r, sysLost %r, halvesDied %r, halvesBack %r"
          % (summary.get("micLost"), summary.get("sysLost"), summary.get("halvesDied"), summary.get("halvesBack")))
    problems = []
    level = beep_level(right if case["beeps"] == "meeting" else left, HZ)
    start = kept_parts.get("start", 0.0)
    found = []
    for at in played:
        if at < start + 0.1:
            continue  # before the kept half's stream started: it lies at the start, as the time line test knows
        h = heard(level, at)
        if h is None:
            problems.append("the beep played at %.2f s is not in the file" % at)
            continue
        if h[0] < start + START_BLOCK:
            # The monitor's first block held it: the sink played what came before the monitor's
            # stream began only from then on, so it sounds at the half's start (the time line test's
            # rule for the start), not at its time.
            print("  beep played at %5.2f s, heard at the kept half's start (%.2f s)" % (at, h[0]))
            continue
        found.append((at, h[0] - at, h[1]))
    before = [f for f in found if f[0] < lost_at]
    after = [f for f in found if f[0] > lost_at + 0.1]
    if len(before) < 2 or len(after) < 6:
        problems.append("%d beeps before the loss and %d after it were heard (the half started at %.2f s)"
                        % (len(before), len(after), start))
    if found:
        latency = float(np.median([f[1] for f in found]))
        length = float(np.median([f[2] for f in found]))
        if abs(latency) > LATENCY:
            problems.append("the beeps lie %+.3f s from their times" % latency)
        for at, offset, secs in found:
            print("  beep played at %5.2f s, heard at %5.2f s (%+.3f s), for %.3f s" % (at, at + offset, offset, secs))
            if abs(offset - latency) > TOLERANCE:
                problems.append("the beep played at %.2f s lies %+.3f s from its time, the others %+.3f s"
                                % (at, offset, latency))
            if secs < WHOLE * length:
                problems.append("the beep played at %.2f s is heard for %.3f s, the others for %.3f s" % (at, secs, length))
    if not wall - LENGTH <= file_secs <= longest + LENGTH:
        problems.append("the file holds %.2f s for the %.2f s from start to stop (%.2f s from asking to the stop's answer)"
                        % (file_secs, wall, longest))
    if "holes" in kept_parts or "moved" in kept_parts:
        problems.append("the half that kept its device lost audio in the middle: %s %r" % (kept, summary.get(kept)))
    hole = lost_parts.get("holes", 0.0)
    if hole <= 0:
        problems.append("the lost half's gap is no hole of its own: %s %r" % (lost, summary.get(lost)))
    # A gap shorter than a frame (20 ms) is no listed gap, as at the start.
    listed = [g for g in summary.get("gapsAt") or [] if lost_at - 0.5 <= g[0] <= lost_at + 0.5]
    # Its longest hole, to the millisecond: "0.02s" may be a 16 ms hole, which gapsAt does not list.
    if lost_parts.get("worst", hole) >= FRAME and (not listed or listed[0][1] < hole - 0.01):
        problems.append("gapsAt %r does not list the %.2f s gap near %.2f s" % (summary.get("gapsAt"), hole, lost_at))
    if summary.get("lostSec", 0.0) < hole - 0.01:
        problems.append("lostSec %.2f does not count the %.2f s gap" % (summary.get("lostSec", 0.0), hole))
    if summary.get("halvesBack", 0) < 1:
        problems.append("the half never came back (halvesBack %r)" % summary.get("halvesBack"))
    if problems:
        # What the program said of its capture in that recording: how the half went and came back.
        with open(os.path.join(folder, "stderr.txt"), errors="replace") as f:
            said = [line.rstrip() for line in f if " capture: " in line]
        print("  the program's capture log:\n    " + "\n    ".join(said[-12:] or ["(nothing)"]), file=sys.stderr)
    return ["%s: %s" % (case["what"], p) for p in problems]


def main():
    work = tempfile.mkdtemp(prefix="mivo-pulse-lost-half-")
    try:
        beep_wav = os.path.join(work, "beep.wav")
        write_wav(beep_wav, tone(HZ, BEEP_SECS))
        hiss_raw = os.path.join(work, "hiss.raw")
        with open(hiss_raw, "wb") as f:
            f.write(hiss(60))
        cases = [
            {"name": "mic", "what": "the microphone goes away", "unload": "source_name=mic", "beeps": "meeting"},
            {"name": "meeting", "what": "the meeting's sound goes away", "unload": "sink_name=meeting",
             "sink": "meeting", "beeps": "voice"},
        ]
        results = [record(work, beep_wav, hiss_raw, c) for c in cases]
        end_with(results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
