"""What the tests that record from a PulseAudio server of their own play and read back: the tools
they need (each missing one ends the test with 77), short sounds written as WAV files, the recording
decoded by ffmpeg into numpy arrays, a pitch's level along a channel, the parts of a half's
micLost or sysLost text, and the test's end.
"""
import asyncio
import shutil
import subprocess
import sys
import time
import wave

RATE = 48000

for _program in ("pulseaudio", "pactl", "pacat", "paplay", "ffmpeg"):
    if not shutil.which(_program):
        print("not installed: " + _program, file=sys.stderr)
        sys.exit(77)
try:
    import numpy as np
except ImportError:
    print("not installed: python3-numpy", file=sys.stderr)
    sys.exit(77)

from mivo_bridge import fail  # noqa: E402


def tone(hz, secs, amplitude=0.3):
    """A tone of `hz` for `secs`, faded in and out over 5 ms."""
    t = np.arange(int(secs * RATE)) / RATE
    ramp = np.minimum(1.0, np.minimum(t, secs - t) / 0.005)
    return amplitude * ramp * np.sin(2 * np.pi * hz * t)


def write_wav(path, samples):
    """Mono 16-bit samples at 48 kHz into a WAV file."""
    pcm = (np.clip(samples, -1, 1) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def decode(path):
    """The file as 48 kHz stereo floats (left, right), by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", str(RATE), "-"],
                         stdout=subprocess.PIPE, timeout=60)
    if out.returncode != 0:
        fail("ffmpeg could not decode the recording")
    pcm = np.frombuffer(out.stdout, dtype="<f4")
    return pcm[0::2], pcm[1::2]


def pitch_level(samples, hz, window_secs):
    """The amplitude of `hz` over windows of `window_secs`, found by demodulating at that pitch:
    level[i] is that of the window [i, i + window)."""
    window = int(window_secs * RATE)
    t = np.arange(len(samples)) / RATE
    c = np.concatenate(([0], np.cumsum(samples * np.exp(-2j * np.pi * hz * t))))
    return np.abs(c[window:] - c[:-window]) / window


def hiss(seconds):
    """A quiet hiss (-50 dBFS) as raw samples: a microphone that hears a room, never exact zeros."""
    rng = np.random.default_rng(5)
    return (rng.normal(0, 0.003, int(seconds * RATE)) * 32767).astype("<i2").tobytes()


def beep_level(samples, hz):
    """A beep's level (its pitch `hz`) over a centred 10 ms window at every sample."""
    window = int(0.01 * RATE)
    level = pitch_level(samples, hz, 0.01)
    return np.concatenate((np.zeros(window // 2), level, np.zeros(window - window // 2)))[:len(samples)]


def heard(level, at):
    """(onset in seconds, seconds heard) of the beep played at `at`: where its level first reaches half
    its loudest within 0.25 s of `at`, and how long it stays there; None when it is not there."""
    lo, hi = max(0, int((at - 0.25) * RATE)), min(len(level), int((at + 0.25) * RATE))
    part = level[lo:hi]
    if len(part) == 0 or part.max() < 0.05:
        return None
    loud = part >= part.max() / 2
    first = int(np.argmax(loud))
    return (lo + first) / RATE, float(loud.sum()) / RATE


def half_parts(text):
    """The seconds of a micLost or sysLost text ("start 1.62s · 2 holes 0.50s, worst 400ms · end
    0.05s") by part: {"start": 1.62, "holes": 0.5, "worst": 0.4, "end": 0.05}; "moved" likewise.
    "worst" is exact to the millisecond where "holes" is rounded to hundredths."""
    out = {}
    for part in (text or "").split("\u00b7"):
        words = part.split()
        if len(words) == 2 and words[1].endswith("s"):
            try:
                out[words[0]] = float(words[1][:-1])
            except ValueError:
                pass
        elif len(words) >= 3 and words[1] == "holes":
            try:
                out["holes"] = float(words[2].rstrip(",").rstrip("s"))
                if len(words) >= 5 and words[3] == "worst" and words[4].endswith("ms"):
                    out["worst"] = float(words[4][:-2]) / 1000
            except ValueError:
                pass
    return out


async def stop_when_due(b, asked, answered, after, late_limit=0.1, stop_limit=1.0):
    """Sends stop_capture `after` seconds after start_capture `answered` (time.monotonic(); `asked`:
    when the start was sent). Gives (the summary, the seconds from the answer to the stop being sent,
    those from the ask to the stop's answer, why the times are not known: a stop sent or answered
    late on a busy machine)."""
    await asyncio.sleep(max(0.0, answered + after - time.monotonic()))
    wall = time.monotonic() - answered  # Stop is pressed
    busy = []
    if wall - after > late_limit:
        busy.append("the stop was sent %.2f s late" % (wall - after))
    sent = time.monotonic()
    stopped = await b.capture("stop_capture", limit=30)
    if "ok" not in stopped:
        fail("stop_capture answered %r" % stopped)
    longest = time.monotonic() - asked  # the time line lies within start's ask and stop's answer
    if time.monotonic() - sent > stop_limit:
        busy.append("the stop took %.2f s" % (time.monotonic() - sent))
    return stopped["ok"], wall, longest, busy


def end_with(results):
    """Ends a test of several recordings, each given as its list of problems or None (the machine
    stayed too busy to time it): skipped (77) when none could be timed, failed with every problem,
    else "ok"."""
    if all(r is None for r in results):
        sys.exit(77)
    problems = [p for r in results if r for p in r]
    if problems:
        fail("; ".join(problems))
    print("ok")
