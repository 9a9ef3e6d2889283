#!/usr/bin/python3
"""CPU of a real meeting recording through PulseAudio, beside ffmpeg recording the same sources and
beside libopus alone on the same audio.

Starts a PulseAudio server of its own in user mode (tests/support/pulse_server.py: a private
XDG_RUNTIME_DIR; null sinks "voice" and "meeting", the microphone "mic" remapped from
voice.monitor), makes 60 s of speech (espeak-ng) and of music (the asc-music package), plays the
speech into "voice" and the music into "meeting", and records them with the real program: `mivo`
with the browser shell, driven over its bridge as the main page drives it
(plugin:capture|start_capture, capture_status once a second, plugin:capture|stop_capture). The
figure is the CPU time (user + system) the whole program spends from the start command to the
stop's answer, split by thread.

The peer a person would run instead records at the same time: ffmpeg capturing the same two
sources (`-f pulse` twice: "mic" and "meeting.monitor"), each made mono and merged into one stereo
stream (amerge), encoded with libopus at the recorder's own settings, for as long as the
recording; its whole process's CPU is the peer's figure, and the program's CPU over it is printed
beside its goal (at most 0.45).

Beside them, while the recording runs, ffmpeg encodes the same two signals from a file three times,
spread over the recording so that it meets the machine as the recording does (a loaded machine's
cores run slower when their neighbours are busy), each making five files of it (an encoder of its
own for each, as each recording has) and each beside ffmpeg reading the same file as often and
encoding nothing (its start and its reading of the samples cost a good part of a second, which is
no libopus). libopus alone is the difference;
the program's CPU beyond it is what its capture, mixing and writing cost. With several programs
(today's build first), each later one's CPU beyond libopus is also given over the first one's, in
the same run, beside its goal (at most 0.5); both take the median of all the run's reference
measurements as libopus's part, since every recording encodes the same audio.

The recorder's settings are read back from its encoder (bench_encoder_settings, built beside the
program: application, bit rate, variable bit rate and its constraint, complexity, frame size) and
given to ffmpeg as the same settings; both are printed.

    bench/audio/recording_cpu.py [--seconds N] [--runs N] [--settings PROGRAM] [MIVO ...]

MIVO defaults to build/app/mivo; several programs (an older build beside a newer one) are measured
in turns in the same run, each beside its own ffmpeg peer and reference. Needs pulseaudio, pactl,
paplay, ffmpeg, espeak-ng and python3-websockets; says what is missing and ends with 77 otherwise.
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from pulse_server import Pulse, mivo_on  # noqa: E402

MUSIC = "/usr/share/games/asc/music/frontiers.mp3"
GOAL_PEER = 0.45     # the program's CPU over ffmpeg recording the same sources
GOAL_BEYOND = 0.5    # the program's CPU beyond libopus over the first program's
TICK = os.sysconf("SC_CLK_TCK")

SPEECH_TEXT = (
    "Good morning everyone, thanks for joining. Let us start with the numbers from last week. "
    "Sales in the north went up by four percent, the south stayed flat, and the new shop in Zadar "
    "opened on Tuesday. Maria, could you walk us through the delivery plan for March? "
    "We still need a date for the review, and somebody should call the printer about the posters. "
)


def need(programs):
    missing = [p for p in programs if not shutil.which(p)]
    if missing:
        print("not installed: " + ", ".join(missing), file=sys.stderr)
        sys.exit(77)


def run(cmd, env=None, check=True):
    return subprocess.run(cmd, env=env, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_of(pid):
    """{thread name: CPU seconds} of a running process's threads, and the process's total."""
    threads = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(os.path.join(task, tid, "comm")) as f:
                name = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        secs = (int(fields[11]) + int(fields[12])) / TICK
        threads[name] = threads.get(name, 0.0) + secs
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = (int(fields[11]) + int(fields[12])) / TICK
    return total, threads


def make_audio(folder, seconds):
    """speech.wav and music.wav (48 kHz stereo, `seconds` + 10 s so that they outlast the
    recording) and same.wav (the first `seconds`, 48 kHz float, as the program records them: speech
    left, the sum of its two channels, as a half keeps a microphone's channels; music right, their
    mean, as a half takes the meeting's sound)."""
    length = seconds + 10
    spoken = os.path.join(folder, "spoken.wav")
    text = SPEECH_TEXT * (1 + length // 20)
    run(["espeak-ng", "-v", "en", "-s", "150", "-w", spoken, text])
    speech = os.path.join(folder, "speech.wav")
    music = os.path.join(folder, "music.wav")
    run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", spoken, "-t", str(length),
         "-af", "volume=-3dB", "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", speech])
    run(["ffmpeg", "-v", "error", "-y", "-ss", "20", "-i", MUSIC, "-t", str(length),
         "-af", "volume=-6dB", "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", music])
    same = os.path.join(folder, "same.wav")
    run(["ffmpeg", "-v", "error", "-y", "-i", speech, "-i", music, "-t", str(seconds), "-filter_complex",
         "[0:a]pan=mono|c0=c0+c1[l];[1:a]pan=mono|c0=0.5*c0+0.5*c1[r];[l][r]join=inputs=2:channel_layout=stereo",
         "-ar", "48000", "-c:a", "pcm_f32le", same])
    return speech, music, same


APPLICATIONS = {2048: "voip", 2049: "audio", 2051: "lowdelay"}


def encoder_settings(program):
    """The recorder's encoder settings as libopus reports them (bench_encoder_settings)."""
    out = subprocess.run([program], check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def describe_settings(s):
    vbr = ("constrained VBR" if s["constrained"] else "VBR") if s["vbr"] else "CBR"
    return "application %s, %d bit/s, %s, complexity %d, %g ms frames, %d Hz, %d channels" % (
        APPLICATIONS.get(s["application"], s["application"]), s["bitrate"], vbr, s["complexity"],
        1000.0 * s["frameSamples"] / s["sampleRate"], s["sampleRate"], s["channels"])


def ffmpeg_settings(s):
    """The same settings as ffmpeg's libopus options."""
    if s["application"] not in APPLICATIONS:
        raise RuntimeError("ffmpeg has no libopus application %r" % s["application"])
    vbr = ("constrained" if s["constrained"] else "on") if s["vbr"] else "off"
    return ["-application", APPLICATIONS[s["application"]], "-b:a", str(s["bitrate"]),
            "-frame_duration", "%g" % (1000.0 * s["frameSamples"] / s["sampleRate"]), "-vbr", vbr,
            "-compression_level", str(s["complexity"])]


def ffmpeg_cpu(args):
    """CPU seconds (user + system) of one ffmpeg run."""
    p = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-threads", "1"] + args,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        raise RuntimeError("ffmpeg could not run %r" % args)
    return usage.ru_utime + usage.ru_stime


PASSES = 5  # the reference encodes the recording's audio this many times, so that ffmpeg's own costs weigh little


def libopus_cpu(same, folder, settings):
    """(CPU seconds of ffmpeg encoding `same` with libopus at the recorder's settings, CPU seconds of
    ffmpeg reading it and encoding nothing), both per pass over `same`: their difference is libopus's
    own part, since ffmpeg's start and its reading of the samples cost it a good part of a second
    besides. Each run makes PASSES files of the audio in one process, so that those costs and their
    noise weigh little; each file has an encoder of its own, as each recording has. One encoder
    going on over the audio again would not do: libopus spends several times as much on the first ten
    seconds of a new stream of speech beside music as later (it starts out coding them as speech),
    and a pass after the first costs some 35 % less than a recording does."""
    inputs, encoded_outputs, null_outputs = [], [], []
    for i in range(PASSES):
        inputs += ["-i", same]
        encoded_outputs += ["-map", "%d:a" % i, "-c:a", "libopus"] + ffmpeg_settings(settings) + [
            os.path.join(folder, "libopus-%d.ogg" % i)]
        null_outputs += ["-map", "%d:a" % i, "-f", "null", "-"]
    encoded = ffmpeg_cpu(inputs + encoded_outputs)
    read_only = ffmpeg_cpu(inputs + null_outputs)
    return encoded / PASSES, read_only / PASSES


class Peer(threading.Thread):
    """ffmpeg recording "mic" and "meeting.monitor" for `seconds` as the program records them (each
    source made mono, microphone left, meeting's sound right) with libopus at the recorder's
    settings; `cpu` is its whole process's CPU seconds."""

    def __init__(self, pulse, folder, seconds, settings):
        super().__init__(daemon=True)
        self.cmd = ["ffmpeg", "-v", "error", "-y",
                    "-f", "pulse", "-i", "mic", "-f", "pulse", "-i", "meeting.monitor", "-filter_complex",
                    "[0:a]pan=mono|c0=0.5*c0+0.5*c1[l];[1:a]pan=mono|c0=0.5*c0+0.5*c1[r];[l][r]amerge=inputs=2",
                    "-ar", "48000", "-c:a", "libopus"] + ffmpeg_settings(settings) + [
                    "-t", str(seconds), os.path.join(folder, "peer.ogg")]
        self.env = pulse.env
        self.cpu = None
        self.error = None

    def run(self):
        p = subprocess.Popen(self.cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        err = p.stderr.read().decode(errors="replace").strip()
        if status != 0:
            self.error = "ffmpeg could not record from PulseAudio: " + (err or "status %d" % status)
        else:
            self.cpu = usage.ru_utime + usage.ru_stime


class References(threading.Thread):
    """libopus_cpu of `same` `count` times, spread evenly over `seconds` from its start."""

    def __init__(self, same, folder, seconds, settings, count=3):
        super().__init__(daemon=True)
        self.same, self.folder, self.seconds, self.count = same, folder, seconds, count
        self.settings = settings
        self.cpu = []

    def run(self):
        start = time.monotonic()
        for i in range(self.count):
            time.sleep(max(0.0, start + self.seconds * (i + 0.5) / self.count - time.monotonic()))
            self.cpu.append(libopus_cpu(self.same, self.folder, self.settings))

    def median(self):
        """The medians of (libopus alone, ffmpeg with libopus, ffmpeg without encoding)."""
        def mid(values):
            return sorted(values)[len(values) // 2]
        return (mid([e - r for e, r in self.cpu]), mid([e for e, _ in self.cpu]), mid([r for _, r in self.cpu]))


async def record(mivo, pulse, folder, speech, music, same, seconds, settings):
    """Records with `mivo` for `seconds` while the reference runs beside it; gives (CPU seconds,
    {thread: seconds}, stop's summary, the reference's medians, its differences)."""
    players = []
    async with mivo_on(pulse, mivo, folder) as (program, b):
        try:
            await b.capture("capture_status")
            await asyncio.sleep(2)  # the program has settled after its start
            players = [pulse.play("voice", speech), pulse.play("meeting", music)]
            await asyncio.sleep(1)
            before, threads_before = cpu_of(program.pid)
            started = await b.capture("start_capture", {"payload": {"meetingId": "bench-recording"}})
            if "ok" not in started:
                raise RuntimeError("start_capture answered %r" % started)
            end = time.monotonic() + seconds
            peer = Peer(pulse, folder, seconds, settings)
            peer.start()
            references = References(same, folder, seconds, settings)
            references.start()
            while time.monotonic() < end:
                await b.capture("capture_status")  # as the main page polls it
                await asyncio.sleep(min(1.0, max(0.0, end - time.monotonic())))
            _, threads_after = cpu_of(program.pid)  # the halves end with the stop
            stopped = await b.capture("stop_capture", limit=30)
            after, _ = cpu_of(program.pid)
            if "ok" not in stopped:
                raise RuntimeError("stop_capture answered %r" % stopped)
            references.join()
            peer.join()
            if peer.error:
                raise RuntimeError(peer.error)
        finally:
            for p in players:
                p.terminate()
                p.wait()
    split = {name: threads_after[name] - threads_before.get(name, 0.0) for name in threads_after}
    return after - before, split, stopped["ok"], references.median(), peer.cpu, [e - r for e, r in references.cpu]


def main():
    parser = argparse.ArgumentParser(description="CPU of a meeting recording through PulseAudio beside ffmpeg and libopus")
    parser.add_argument("mivo", nargs="*", default=[os.path.join(ROOT, "build", "app", "mivo")])
    parser.add_argument("--seconds", type=int, default=60, choices=range(5, 601), metavar="5..600")
    parser.add_argument("--runs", type=int, default=1, choices=range(1, 11), metavar="1..10")
    parser.add_argument("--keep", metavar="DIR", help="copy each recording into DIR")
    parser.add_argument("--settings", metavar="PROGRAM",
                        default=os.path.join(ROOT, "build", "bench", "audio", "bench_encoder_settings"),
                        help="the program that prints the recorder's encoder settings")
    args = parser.parse_args()
    need(["pulseaudio", "pactl", "paplay", "ffmpeg", "espeak-ng"])
    if not os.path.exists(MUSIC):
        print("not installed: asc-music (%s)" % MUSIC, file=sys.stderr)
        sys.exit(77)
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("not installed: python3-websockets", file=sys.stderr)
        sys.exit(77)
    for m in args.mivo:
        if not os.access(m, os.X_OK):
            print("%s is not a program: build the target mivo first" % m, file=sys.stderr)
            sys.exit(2)

    if not os.access(args.settings, os.X_OK):
        print("%s is not a program: build the target bench_encoder_settings first" % args.settings, file=sys.stderr)
        sys.exit(2)
    settings = encoder_settings(args.settings)

    work = tempfile.mkdtemp(prefix="mivo-bench-recording-")
    pulse = None
    try:
        speech, music, same = make_audio(work, args.seconds)
        pulse = Pulse(os.path.join(work, "pulse"))
        results = {m: [] for m in args.mivo}
        pooled = []  # every reference difference of the run, all programs' recordings
        for r in range(args.runs):
            for i, m in enumerate(args.mivo):
                folder = os.path.join(work, "run-%d-%d" % (r, i))
                os.makedirs(folder)
                cpu, split, summary, reference, peer, differences = asyncio.run(
                    record(m, pulse, folder, speech, music, same, args.seconds, settings))
                pooled += differences
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    shutil.copy(summary["path"], os.path.join(args.keep, "recording-%d-%d.ogg" % (r, i)))
                    shutil.copy(same, os.path.join(args.keep, "same.wav"))
                results[m].append((cpu, split, summary, reference, peer))
        load = os.getloadavg()[0]
        print("%d s of speech (microphone) and music (meeting's sound) through PulseAudio; load %.1f at the end"
              % (args.seconds, load))
        print("the recorder's encoder (read back): " + describe_settings(settings))
        print("the reference: ffmpeg -c:a libopus " + " ".join(ffmpeg_settings(settings))
              + ", less ffmpeg reading the same file into -f null; each %d files of it, an encoder each" % PASSES)
        print("the peer: ffmpeg -f pulse -i mic -f pulse -i meeting.monitor, amerge, -c:a libopus "
              + " ".join(ffmpeg_settings(settings)))
        # The programs record the same audio at the same settings, in turns: libopus's own part is
        # the same for all of them, and the median of every reference measurement of the run is
        # its steadiest figure (one recording's three move by a tenth of a second with the
        # machine). The comparison of the programs' CPU beyond libopus takes that one figure.
        whole_run = sorted(pooled)[len(pooled) // 2] if pooled else 0.0
        print("libopus alone over the run: %.2f s CPU (median of %d measurements, %.2f to %.2f)"
              % (whole_run, len(pooled), min(pooled or [0.0]), max(pooled or [0.0])))
        first = args.mivo[0]
        for m in args.mivo:
            print(m)
            for r, (cpu, split, summary, (reference, with_ffmpeg, ffmpeg_alone), peer) in enumerate(results[m]):
                print("  the whole program          %6.2f s CPU   (file %.2f s, lost %.2f s, mic %.1f s, meeting %.1f s; "
                      "clocks: %d counted positions, %d refused stamps, %d moves)"
                      % (cpu, summary.get("fileDurationSec", 0.0), summary.get("lostSec", 0.0),
                         summary.get("micSec", 0.0), summary.get("sysSec", 0.0), summary.get("positionsCounted", 0),
                         summary.get("clocksRefused", 0), summary.get("reanchors", 0)))
                print("  ffmpeg recording the same  %6.2f s CPU   (the whole process)" % peer)
                print("  ffmpeg with libopus        %6.2f s CPU   (a pass; median of 3 during the recording)" % with_ffmpeg)
                print("  ffmpeg encoding nothing    %6.2f s CPU   (a pass: its start and its reading of the samples)" % ffmpeg_alone)
                print("  libopus alone              %6.2f s CPU   (median of the 3 differences)" % reference)
                print("  program beyond libopus     %6.2f s CPU   (%.2f s beyond the run's figure)"
                      % (cpu - reference, cpu - whole_run))
                ratio = cpu / peer if peer > 0 else float("inf")
                print("  program / ffmpeg           %6.2f        goal: at most %.2f" % (ratio, GOAL_PEER))
                if m != first and r < len(results[first]):
                    base_cpu = results[first][r][0]
                    beyond = (cpu - whole_run) / (base_cpu - whole_run) if base_cpu > whole_run else float("inf")
                    print("  beyond libopus / the first %6.2f        goal: at most %.2f (the run's figure for both)"
                          % (beyond, GOAL_BEYOND))
                busiest = sorted(split.items(), key=lambda kv: -kv[1])
                shown = ", ".join("%s %.0f %%" % (name, 100.0 * secs / cpu) for name, secs in busiest if secs > 0.005)
                print("  by thread: " + (shown or "none measured"))
    finally:
        if pulse:
            pulse.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
