#!/usr/bin/python3
"""A meeting recorded by the real program from a real PulseAudio server holds every moment from the
start command's answer to the stop, each at its own time.

Starts a PulseAudio server of its own (tests/support/pulse_server.py: the microphone "mic" remapped
from the "voice" sink's monitor, the meeting's sound from the "meeting" sink's monitor), starts
`mivo` over the browser shell with the Linux audio layer, and records twice:

- while a meeting plays: a stream of silence plays into both sinks from before the start, as a
  meeting's application plays all the time, so that each sink renders in short blocks (10 ms) and a
  tone sounds in its monitor as soon as it comes. Every tone lies within 100 ms of its time.
- with a quiet output: nothing plays but the tones. The sink renders in blocks of the latency the
  recording's stream asks (50 ms), so a tone sounds in its monitor up to a block after it came:
  within 150 ms of its time.

In both a null sink's monitor starts a new record stream only after a while (up to 2 s), and the
sink plays what comes meanwhile only from then on: that start is silence at the file's start, which
the summary counts (the half's "start" in micLost and sysLost, a gap at 0 in gapsAt, and lostSec,
which is the silence at the start and the end within 0.1 s), and a tone played before it lies at
its end, within 100 ms.

Short tones of distinct pitch are played with paplay (10 ms latency) into both sinks at known times
after start_capture answered, the first within its first second; the stop comes a little after the
last. A tone's time is when the server told of its stream (`pactl subscribe`), not when its paplay
was started: on a busy machine a paplay takes tens of milliseconds to start. The file is decoded by
ffmpeg; each tone's onset is found by its pitch in its channel (the microphone left, the meeting's
sound right).

The file's time line runs from the opening of the halves (just before start_capture answers) to
the stop: its length lies within 0.1 s of the span from the answer to the stop being sent, and of
the span from asking to start to the stop's answer. The program plays no stream into an output
(a monitor delivers in silence too). A machine too busy to play the tones or send the stop on time
(or whose paplays reach the server late) leaves the times unknown: the recording is made again, up
to three times; a recording whose times stay unknown is left out, and the test is skipped when
both are.

    pulse_timeline_e2e.py MIVO

Ends with 77 when pulseaudio, pacat, paplay, ffmpeg, numpy or python3-websockets is missing.
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from pulse_sound import (RATE, decode, end_with, fail, half_parts, np, pitch_level, stop_when_due, tone,  # noqa: E402
                         write_wav)
from pulse_server import Pulse, mivo_on  # noqa: E402

MIVO = sys.argv[1]
TONE_SECS = 0.15
AT = [0.3, 0.8, 1.3, 2.3, 6.0]            # seconds after start_capture answered
# No pitch of a channel is the sum less a third or twice one less another of its others: the tones
# the server held back sound together, and their mixing products must not pass for a later tone.
MIC_HZ = [360, 480, 690, 1270, 1730]         # into "voice": the microphone, the file's left channel
MEETING_HZ = [1900, 2270, 2780, 3390, 4150]  # into "meeting": the meeting's sound, the right channel
STOP_AT = 8.0
TOLERANCE = 0.1
# With a quiet output a null sink renders in blocks of the latency its monitor's record stream asks
# (a recording's 50 ms), so a tone sounds in the monitor up to a block after it came.
QUIET_BLOCK = 0.05
# A tone or the stop sent later than this, or a stop that took longer than STOP_LIMIT, leaves the
# times unknown (a machine too busy to keep them): the run is made again.
LATE_LIMIT = 0.1
STOP_LIMIT = 1.0
ATTEMPTS = 3


def onset(samples, hz):
    """(seconds, level) where the tone of `hz` first reaches half its loudest in `samples`: its
    amplitude over a centred 20 ms window."""
    window = int(0.02 * RATE)
    level = pitch_level(samples, hz, 0.02)
    peak = float(level.max()) if len(level) else 0.0
    first = int(np.argmax(level >= peak / 2)) if peak > 0 else 0
    return (first + window / 2) / RATE, peak


async def drive(pulse, folder, tones, playing):
    players = []
    silence = []  # the streams of silence that play while a meeting plays
    async with mivo_on(pulse, MIVO, folder) as (_, b):
        try:
            await b.capture("capture_status")
            with pulse.new_playbacks() as streams:
                if playing:
                    silence = [pulse.play_silence(sink) for sink in ("voice", "meeting")]
                    waited = time.monotonic()
                    while len(streams) < len(silence) and time.monotonic() - waited < 10:
                        await asyncio.sleep(0.01)
                    if len(streams) < len(silence):
                        fail("the server did not start the streams of silence in 10 s")
                    await asyncio.sleep(0.3)  # the sinks take up the short blocks
                asked = time.monotonic()
                started = await b.capture("start_capture", {"payload": {"meetingId": "pulse-timeline"}})
                answered = time.monotonic()
                if "ok" not in started:
                    fail("start_capture answered %r" % started)
                batches = []  # (the time the batch's paplays were started, their sink and pitch)
                for i, at in enumerate(AT):
                    await asyncio.sleep(max(0.0, answered + at - time.monotonic()))
                    batches.append((time.monotonic(), [("voice", MIC_HZ[i]), ("meeting", MEETING_HZ[i])]))
                    for sink, hz in batches[-1][1]:
                        players.append(pulse.play(sink, tones[hz], latency_ms=10))
                # A monitor delivers all the time: the program plays nothing into the meeting's output.
                inputs = subprocess.run(["pactl", "list", "sink-inputs"], env=pulse.env, stdout=subprocess.PIPE,
                                        text=True).stdout
                plays = "application.name = \"Mivo\"" in inputs
                summary, wall, longest, busy = await stop_when_due(b, asked, answered, STOP_AT, LATE_LIMIT, STOP_LIMIT)
                for p in players:
                    p.wait(10)
                played, late = played_times(batches, list(streams), answered)
                busy += late
            return summary, played, (wall, longest), answered - asked, busy, plays
        finally:
            for p in players:
                p.wait(10)
            for p in silence:
                p.kill()
                p.wait()


def played_times(batches, streams, answered):
    """([(sink, hz, seconds after the answer at which the server had the tone's stream)], [why the
    times are not known]). A batch's two paplays start together; its time is when the server told of
    the later of their streams, before the next batch began: a busy machine can take tens of
    milliseconds to start a paplay, and the tone sounds only from then."""
    played, late = [], []
    for i, (began, tones) in enumerate(batches):
        until = batches[i + 1][0] if i + 1 < len(batches) else float("inf")
        mine = [t for t in streams if began <= t < until]
        at = began - answered
        if len(mine) != len(tones):
            late.append("the server told of %d streams for the %d tones played at %.2f s" % (len(mine), len(tones), at))
            continue
        if max(mine) - answered - AT[i] > LATE_LIMIT:
            late.append("the tones of %.2f s reached the server %.2f s late" % (AT[i], max(mine) - answered - AT[i]))
        print("  the tones of %.2f s: paplay started at %.3f s, the server had their streams at %.3f and %.3f s"
              % (AT[i], at, min(mine) - answered, max(mine) - answered))
        for sink, hz in tones:
            played.append((sink, hz, max(mine) - answered))
    return played, late


def record(pulse, work, tones, playing):
    """(the recording's problems, or None when the machine stayed too busy to time its tones)."""
    name = "while a meeting plays" if playing else "with a quiet output"
    print("recording %s" % name)
    for attempt in range(ATTEMPTS):
        folder = os.path.join(work, "program-%s-%d" % ("playing" if playing else "quiet", attempt))
        os.makedirs(folder)
        summary, played, (wall, longest), answer_secs, busy, plays = asyncio.run(drive(pulse, folder, tones, playing))
        if not busy:
            break
        print("the machine was too busy to time the tones (%s)" % "; ".join(busy))
    else:
        print("the machine stayed too busy to time the tones %s in %d runs" % (name, ATTEMPTS), file=sys.stderr)
        return None
    left, right = decode(summary["path"])
    file_secs = len(left) / RATE
    lost = summary.get("lostSec", 0.0)
    print("start_capture answered in %.3f s; wall clock %.2f s, file %.2f s, lostSec %.2f, gapsAt %r"
          % (answer_secs, wall, file_secs, lost, summary.get("gapsAt")))
    problems = []
    if plays:
        problems.append("the program played a stream into an output while it recorded")
    start = {"voice": half_parts(summary.get("micLost")), "meeting": half_parts(summary.get("sysLost"))}
    print("  micLost %r, sysLost %r" % (summary.get("micLost"), summary.get("sysLost")))
    for sink, hz, at in played:
        where, peak = onset(left if sink == "voice" else right, hz)
        began = start[sink].get("start", 0.0)
        want = max(at, began)  # a tone played before the server started the stream sounds at its start
        # With a quiet output a tone after the start sounds up to a block of its sink after it came.
        allowed = TOLERANCE + (QUIET_BLOCK if not playing and at > began else 0.0)
        print("  %-7s %4d Hz played at %5.2f s, heard at %5.2f s in the file (%+.3f s), level %.3f"
              % (sink, hz, at, where, where - want, peak))
        if peak < 0.05:
            problems.append("the %d Hz tone played into %s at %.2f s is not in the file" % (hz, sink, at))
        elif abs(where - want) > allowed:
            problems.append("the %d Hz tone played into %s at %.2f s lies at %.2f s in the file, not at %.2f s"
                            % (hz, sink, at, where, want))
    # The file runs from the opening of the halves (before start_capture answered) to the stop
    # (after it was sent): between the two spans the test sees, within 0.1 s.
    if not wall - TOLERANCE <= file_secs <= longest + TOLERANCE:
        problems.append("the file holds %.2f s for the %.2f s from start to stop (%.2f s from asking to the stop's answer)"
                        % (file_secs, wall, longest))
    began = max(start["voice"].get("start", 0.0), start["meeting"].get("start", 0.0))
    if began > 2.5:
        problems.append("the server started the streams only after %.2f s" % began)
    gaps = summary.get("gapsAt") or []
    if began >= 0.02 and not (gaps and gaps[0][0] == 0.0 and abs(gaps[0][1] - began) < 0.01):
        problems.append("gapsAt %r does not list the %.2f s at the start" % (gaps, began))
    silent = max(h.get("start", 0.0) + h.get("end", 0.0) for h in start.values())
    if abs(lost - silent) > TOLERANCE:
        problems.append("lostSec %.2f is not the %.2f s of silence at the start and the end" % (lost, silent))
    return ["recorded %s: %s" % (name, p) for p in problems]


def main():
    work = tempfile.mkdtemp(prefix="mivo-pulse-timeline-")
    pulse = None
    try:
        tones = {}
        for hz in MIC_HZ + MEETING_HZ:
            tones[hz] = os.path.join(work, "tone-%d.wav" % hz)
            write_wav(tones[hz], tone(hz, TONE_SECS))
        pulse = Pulse(os.path.join(work, "pulse"))
        results = [record(pulse, work, tones, playing) for playing in (True, False)]
        end_with(results)
    finally:
        if pulse:
            pulse.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
