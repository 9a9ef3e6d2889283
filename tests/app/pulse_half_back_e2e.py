#!/usr/bin/python3
"""A device that goes away and comes back, in a meeting recorded by the real program from a real
PulseAudio server and in all day: the half is heard again within half a second of the server
delivering its sound, every beep from then on at its time, and what was lost between is counted.

Starts a PulseAudio server of its own (tests/support/pulse_server.py: the microphone "mic" remapped
from the "voice" sink's monitor, the meeting's sound from the "meeting" sink's monitor), starts
`mivo` over the browser shell with the Linux audio layer, and records three times:

- a meeting, the microphone goes: 4 s in, the module of "mic" is unloaded (no other microphone is
  there, so the half is down); 6 s in it is loaded again and made the default input.
- a meeting, the meeting's sound goes: 4 s in, the module of the "meeting" sink is unloaded, the
  server makes "speakers" the default output and the half follows it; 6 s in "meeting" is loaded
  again and made the default output, and the half follows it back.
- all day, the microphone goes, as in the first case.

Beeps (1 kHz, 60 ms, each a paplay of its own at 10 ms latency) play every 0.5 s into the device
of the half that goes (the "voice" sink for the microphone, the "meeting" sink for the meeting's
sound, none while that sink is away); a stream of silence plays into every sink from before the
start (a quiet hiss into the microphone's), as a meeting's application plays all the time, and
again into "meeting" from its return. A beep's time is when the server told of its stream
(`pactl subscribe`). The recording is 12 s long; the file (the meeting's, or the day's meeting that
the stop keeps) is decoded by ffmpeg and each beep is looked for in the half's channel (the
microphone left, the meeting's sound right).

Every beep played from 0.5 s after the device's return on is in the file, whole, within 40 ms of
where the beeps lie on the whole (at most 100 ms from their times, as in the time line test). In a
meeting the summary counts the gap: for the microphone a hole of its own in micLost, listed in
gapsAt near the loss and counted in lostSec, and never longer than the device was away and half a
second; for the meeting's sound every hole of sysLost counted in lostSec and no longer than that
either, and the half came back (halvesBack). A machine too busy to time the beeps has the recording
made again, up to three times; a case whose times stay unknown is left out, and the test is skipped
when all are.

    pulse_half_back_e2e.py MIVO

MIVO_HALF_BACK_CASES (mic, meeting, day-mic, joined by commas) runs only those cases.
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
FIRST, EVERY, LAST = 0.5, 0.5, 11.5
LOSE_AT = 4.0
BACK_AT = 6.0
HEARD_AFTER = 0.5   # every beep from this long after the device's return is in the file
SETTLED = 2.0       # the beeps before the loss that say where the beeps lie: from here on
STOP_AT = 12.0
TOLERANCE = 0.04    # a beep's distance from where the beeps lie
LATENCY = 0.1       # where the beeps lie on the whole (the time line test's tolerance)
WHOLE = 0.8         # a beep heard for less than this part of the others' length was cut
LATE_LIMIT = 0.1
STOP_LIMIT = 1.0
ATTEMPTS = 3








def beep_times():
    """The beeps' times after the start's answer, none while the meeting's sink is away."""
    n = int(round((LAST - FIRST) / EVERY)) + 1
    return [FIRST + EVERY * i for i in range(n)]


async def wait_day_meeting(b, limit=120):
    """stop_all_day keeping what it holds; the path of the day's one closed meeting."""
    stopped = await b.capture("stop_all_day", {"payload": {"keepHeld": True}}, limit=limit)
    if "ok" not in stopped:
        fail("stop_all_day answered %r" % stopped)
    closed = stopped["ok"].get("closed") or []
    if len(closed) != 1:
        fail("the stopped day holds %d meetings, not one: %r" % (len(closed), stopped["ok"]))
    return stopped["ok"], closed[0]["path"]


async def drive(pulse, folder, beep_wav, hiss_raw, case):
    players, streams_out = [], []
    async with mivo_on(pulse, MIVO, folder) as (_, b):
        try:
            await b.capture("capture_status")
            with pulse.new_playbacks() as streams:
                sounds = {"voice": hiss_raw, "meeting": "/dev/zero", "speakers": "/dev/zero"}
                if case["half"] == "mic":
                    sounds.pop("speakers")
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
                if case["day"]:
                    started = await b.capture("start_all_day", {"payload": None})
                else:
                    started = await b.capture("start_capture", {"payload": {"meetingId": "back-" + case["name"]}})
                answered = time.monotonic()
                if "ok" not in started:
                    fail("the start answered %r" % started)
                began, lost_at, back_at, busy, not_beeps, down_said = [], None, None, [], [], None
                for at in beep_times():
                    if lost_at is None and at >= LOSE_AT:
                        await asyncio.sleep(max(0.0, answered + LOSE_AT - time.monotonic()))
                        lost_at = time.monotonic() - answered
                        if case["half"] == "system":
                            playing["meeting"].kill()
                        pulse.unload(pulse.module_of(case["unload"]))
                    if back_at is None and at >= BACK_AT:
                        if case["day"]:
                            # While the microphone is away, the day's record says so.
                            await asyncio.sleep(max(0.0, answered + BACK_AT - 0.2 - time.monotonic()))
                            day = await b.capture("all_day_status")
                            down_said = ((day.get("ok") or {}).get("halves") or {}).get("micDown")
                        await asyncio.sleep(max(0.0, answered + BACK_AT - time.monotonic()))
                        back_at = time.monotonic() - answered
                        pulse.load(*case["load"])
                        pulse.set_default(case["half"], case["device"])
                        if case["half"] == "system":
                            before = len(streams)
                            streams_out.append(pulse.play_silence("meeting"))
                            while len(streams) == before and time.monotonic() - answered < BACK_AT + 0.4:
                                await asyncio.sleep(0.01)
                            if len(streams) == before:
                                busy.append("the stream of silence into the sink that came back did not start")
                            else:
                                not_beeps.append(streams[before])
                    if case["half"] == "system" and LOSE_AT <= at <= BACK_AT:
                        continue  # the sink is away
                    await asyncio.sleep(max(0.0, answered + at - time.monotonic()))
                    began.append((at, time.monotonic()))
                    players.append(pulse.play(case["beeps"], beep_wav, latency_ms=10))
                if case["day"]:
                    await asyncio.sleep(max(0.0, answered + STOP_AT - time.monotonic()))
                    wall = time.monotonic() - answered
                    summary, path = await wait_day_meeting(b)
                else:
                    summary, wall, _, late = await stop_when_due(b, asked, answered, STOP_AT, LATE_LIMIT, STOP_LIMIT)
                    busy += late
                    path = summary["path"]
                for p in players:
                    p.wait(10)
                times = [t for t in list(streams)[first_stream:] if t not in not_beeps]
            played = []
            for i, (at, t0) in enumerate(began):
                until = began[i + 1][1] if i + 1 < len(began) else float("inf")
                mine = [t for t in times if t0 <= t < until]
                if len(mine) != 1:
                    busy.append("the server told of %d streams for the beep of %.1f s" % (len(mine), at))
                    continue
                if mine[0] - answered - at > LATE_LIMIT:
                    busy.append("the beep of %.1f s reached the server %.2f s late" % (at, mine[0] - answered - at))
                played.append(mine[0] - answered)
            if case["day"]:
                summary["downSaid"] = down_said
            return summary, path, played, wall, lost_at, back_at, busy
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
            if case["half"] == "system":
                pulse.load("module-null-sink", "sink_name=speakers", "sink_properties=device.class=sound")
            folder = os.path.join(work, "program-%s-%d" % (case["name"], attempt))
            os.makedirs(folder)
            summary, path, played, wall, lost_at, back_at, busy = asyncio.run(
                drive(pulse, folder, beep_wav, hiss_raw, case))
        finally:
            pulse.stop()
        if not busy:
            break
        print("the machine was too busy to time the beeps (%s)" % "; ".join(busy))
    else:
        print("the machine stayed too busy to time the beeps in %d runs" % ATTEMPTS, file=sys.stderr)
        return None

    left, right = decode(path)
    print("  the device went at %.3f s and came back at %.3f s; wall clock %.2f s, file %.2f s"
          % (lost_at, back_at, wall, len(left) / RATE))
    problems = []
    lost_key = "micLost" if case["half"] == "mic" else "sysLost"
    if not case["day"]:
        print("  lostSec %.2f, gapsAt %r, micLost %r, sysLost %r, halvesDied %r, halvesBack %r"
              % (summary.get("lostSec", 0.0), summary.get("gapsAt"), summary.get("micLost"), summary.get("sysLost"),
                 summary.get("halvesDied"), summary.get("halvesBack")))
    level = beep_level(left if case["half"] == "mic" else right, HZ)
    # Before the loss only the beeps after the half's stream had surely started (a null sink's
    # monitor starts a stream up to 2 s late, as the time line test knows) say where the beeps lie.
    before = [(at, heard(level, at)) for at in played if SETTLED <= at < LOSE_AT]
    before = [(at, h[0] - at, h[1]) for at, h in before if h is not None]
    after = []
    for at in played:
        if at < back_at + HEARD_AFTER:
            continue
        h = heard(level, at)
        if h is None:
            problems.append("the beep played at %.2f s is not in the file" % at)
            continue
        after.append((at, h[0] - at, h[1]))
    line = before if len(before) >= 2 else after
    if after and line:
        latency = float(np.median([f[1] for f in line]))
        length = float(np.median([f[2] for f in line]))
        if abs(latency) > LATENCY:
            problems.append("the beeps lie %+.3f s from their times" % latency)
        for at, offset, secs in before + after:
            print("  beep played at %5.2f s, heard at %5.2f s (%+.3f s), for %.3f s" % (at, at + offset, offset, secs))
        for at, offset, secs in after:
            if abs(offset - latency) > TOLERANCE:
                problems.append("the beep played at %.2f s lies %+.3f s from its time, the others %+.3f s"
                                % (at, offset, latency))
            if secs < WHOLE * length:
                problems.append("the beep played at %.2f s is heard for %.3f s, the others for %.3f s" % (at, secs, length))
    if len([at for at in played if at >= back_at + HEARD_AFTER]) < 8:
        problems.append("only %d beeps were played after the device came back"
                        % len([at for at in played if at >= back_at + HEARD_AFTER]))
    figures = summary
    if case["day"]:
        # The day's record keeps what its recording lost, as a meeting's summary does.
        figures = summary.get("halves") or {}
        print("  the day's halves: %r" % figures)
        if figures.get("micDown") or figures.get("sysDown"):
            problems.append("the stopped day says a half is down: %r" % figures)
        if summary.get("downSaid") is not True:
            problems.append("while the microphone was away the day's record said micDown %r" % summary.get("downSaid"))
    parts = half_parts(figures.get(lost_key))
    hole = parts.get("holes", 0.0)
    away = back_at - lost_at
    if case["half"] == "mic" and hole < away - 0.5:
        problems.append("the microphone's %.2f s away is no hole of its own: %s %r"
                        % (away, lost_key, figures.get(lost_key)))
    if hole > away + HEARD_AFTER:
        problems.append("the half lost %.2f s for the %.2f s its device was away: %s %r"
                        % (hole, away, lost_key, figures.get(lost_key)))
    if figures.get("lostSec", 0.0) < hole - 0.01:
        problems.append("lostSec %.2f does not count the %.2f s lost" % (figures.get("lostSec", 0.0), hole))
    if case["half"] == "mic":
        listed = [g for g in figures.get("gapsAt") or [] if lost_at - 0.5 <= g[0] <= lost_at + 0.5]
        if case["day"]:
            # The day's time line starts when its recording opened, a little before the answer.
            listed = [g for g in figures.get("gapsAt") or [] if lost_at - 0.5 <= g[0] <= lost_at + 1.0]
        if not listed or listed[0][1] < hole - 0.01:
            problems.append("gapsAt %r does not list the %.2f s gap near %.2f s" % (figures.get("gapsAt"), hole, lost_at))
    if figures.get("halvesBack", 0) < 1:
        problems.append("the half never came back (halvesBack %r)" % figures.get("halvesBack"))
    return ["%s: %s" % (case["what"], p) for p in problems]


def main():
    work = tempfile.mkdtemp(prefix="mivo-pulse-half-back-")
    try:
        beep_wav = os.path.join(work, "beep.wav")
        write_wav(beep_wav, tone(HZ, BEEP_SECS))
        hiss_raw = os.path.join(work, "hiss.raw")
        with open(hiss_raw, "wb") as f:
            f.write(hiss(60))
        mic = {"half": "mic", "unload": "source_name=mic", "device": "mic", "beeps": "voice",
               "load": ("module-remap-source", "master=voice.monitor", "source_name=mic")}
        system = {"half": "system", "unload": "sink_name=meeting", "device": "meeting", "beeps": "meeting",
                  "load": ("module-null-sink", "sink_name=meeting")}
        cases = [
            dict(mic, name="mic", what="a meeting, the microphone goes and comes back", day=False),
            dict(system, name="meeting", what="a meeting, the meeting's sound goes and comes back", day=False),
            dict(mic, name="day-mic", what="all day, the microphone goes and comes back", day=True),
        ]
        only = os.environ.get("MIVO_HALF_BACK_CASES")
        if only:
            cases = [c for c in cases if c["name"] in only.split(",")]
        results = [record(work, beep_wav, hiss_raw, c) for c in cases]
        end_with(results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
