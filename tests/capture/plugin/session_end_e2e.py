#!/usr/bin/python3
"""The end of the session by a signal loses nothing already recorded: SIGTERM (log-out, shutdown,
`kill`), SIGINT (Ctrl+C) and SIGHUP (the terminal closed) to the real program while it records.

A table of twelve cases: each signal, with a meeting recording and with all-day capture (simulated
machine: a 440 Hz microphone, a 1000 Hz output), sent once 6 s are captured (no audio page on the
disk yet: a program without a handler left 95 bytes) and once 20 s are (the page under construction,
up to 5.1 s, used to be lost). Six programs record at a time. For each case, capture_status
(all_day_live) is read right before the signal; its writtenSec is audio already captured when the
signal comes.

- The program exits with code 0. It ends itself within 2 s of the signal (its own cut-off is 1.5 s);
  the table allows the sanitized build 5 s, since tearing down its large mappings on a busy machine
  (the CI machine builds in the background meanwhile) can take a second or more after that. Each
  case's time is printed.
- ffmpeg decodes the file (the meeting's file, or the all-day piece) to at least writtenSec - 50 ms,
  with both tones up to its last half second.
- Meetings: the last-words note's last entry is "session_ended", with no "stop"; all six share one
  data folder (each program has its own run-time folder), and one more program on it lists them as
  left over once they are 10 s old: not sealed, "durationSec" at least writtenSec - 50 ms, and "ended"
  {"cause":"windows_shut_down","aliveAt":<the note's>,"duringStop":false}. The system journal is a
  stand-in journalctl that fails, so no event log answer takes part.
- All-day: the journal still says running with piece 0 "writing" (the end of the session is not a
  stop); a next program on the folder of one case (SIGTERM after 20 s) recovers the day as one that
  was not stopped: the meeting closed "killed", its file at least writtenSec - 50 ms long.

Prints how long the table took and the CPU time its programs used. Exit 77 (skipped) when the websockets module or ffmpeg is missing.
"""
import asyncio
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, decode_stereo, desk_machine, fail, private_env, read_shell, rms  # noqa: E402
import websockets  # noqa: E402  (present: mivo_bridge skips the test without it)

if not shutil.which("ffmpeg"):
    print("ffmpeg is not installed", file=sys.stderr)
    sys.exit(77)

MIVO = sys.argv[1]
MACHINE = desk_machine()
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
AFTER_SEC = (6.0, 20.0)
EXIT_LIMIT = 5.0
SHORTFALL = 0.05
FAILING_JOURNALCTL = "#!/bin/sh\nexit 1\n"


class Case:
    def __init__(self, tmp, sig, mode, after):
        self.sig, self.mode, self.after = sig, mode, after
        self.name = "%s-%s-%d" % (mode, sig.name, after)
        # The meetings share one data folder; each all-day case has its own (one day per folder).
        data = os.path.join(tmp, "meetings" if mode == "meeting" else self.name)
        self.env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=os.path.join(tmp, "machine.json"),
                               PATH=os.path.join(tmp, "bin") + ":/usr/bin:/bin",
                               XDG_DATA_HOME=data, XDG_RUNTIME_DIR=os.path.join(tmp, "run", self.name),
                               HOME=os.path.join(tmp, "home", self.name))
        os.makedirs(self.env["HOME"])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.recordings = os.path.join(data, "app.mivo.desktop", "recordings")
        self.day = os.path.join(self.recordings, "allday")
        self.errors = open(os.path.join(tmp, self.name + ".stderr"), "w+b")
        self.path = None
        self.written = None
        self.took = None

    def fail(self, msg):
        self.errors.seek(0)
        log = self.errors.read().decode(errors="replace")
        print("\n".join(l for l in log.splitlines()[-40:] if "#token=" not in l), file=sys.stderr)
        fail("%s: %s" % (self.name, msg))


async def open_bridge(env, program):
    """The main window's bridge of a starting program, said hello to. The port and token are written
    before the window is built, and a busy machine starts twelve programs here: until the window
    exists, the bridge is refused."""
    port, token = await read_shell(env, program, limit=60)
    deadline = time.monotonic() + 60
    while True:
        try:
            ws = await connect(port)
            break
        except websockets.exceptions.InvalidStatusCode:
            if program.poll() is not None or time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)
    b = Bridge(ws)
    await b.hello(token)
    return b


async def captured(b, case):
    """Seconds captured so far, as the status of the running recording says."""
    if case.mode == "meeting":
        r = (await b.answer("plugin:capture|capture_status"))
        if not r["recording"]:
            case.fail("capture_status answered %r" % r)
    else:
        r = await b.answer("plugin:capture|all_day_live")
        if not r["running"]:
            case.fail("all_day_live answered %r" % r)
    return r["writtenSec"]


async def record_and_signal(case, programs):
    try:
        await record_signal_check(case, programs)
    except SystemExit:
        case.fail("see above")


async def record_signal_check(case, programs):
    program = subprocess.Popen([MIVO], env=case.env, stdout=subprocess.DEVNULL, stderr=case.errors)
    programs.append(program)
    b = await open_bridge(case.env, program)
    if case.mode == "meeting":
        case.path = await b.start_recording(case.name)
    else:
        await b.answer("plugin:capture|start_all_day", {"payload": None})
        case.path = os.path.join(case.day, "pieces", "0.ogg")
    deadline = time.monotonic() + 90
    while await captured(b, case) < case.after:
        if time.monotonic() > deadline:
            case.fail("%.0f s not captured after 90 s" % case.after)
        await asyncio.sleep(0.2)
    case.written = await captured(b, case)
    # A thread of its own waits for the end, so the time is the program's whatever this loop does.
    case.took = await asyncio.to_thread(signal_and_wait, program, case.sig)
    await b.ws.close()
    if program.poll() != 0 or case.took > EXIT_LIMIT:
        case.fail("ended with %r %.3f s after %s" % (program.poll(), case.took, case.sig.name))
    await asyncio.to_thread(check_file, case)
    if case.mode == "meeting":
        check_note(case)
    else:
        check_day_left_running(case)


def signal_and_wait(program, sig):
    """Sends the signal and gives the seconds until the program has ended (at most the limit + 5 s)."""
    program.send_signal(sig)
    sent = time.monotonic()
    try:
        program.wait(EXIT_LIMIT + 5.0)
    except subprocess.TimeoutExpired:
        pass
    return time.monotonic() - sent


def check_file(case):
    decoded = decode_stereo(case.path)
    if decoded is None:
        case.fail("ffmpeg could not decode %s" % case.path)
    left, right = decoded
    seconds = len(left) / 48000.0
    if not case.written - SHORTFALL <= seconds <= case.written + 1.0:
        case.fail("the file decodes to %.3f s; %.3f s were captured before the signal" % (seconds, case.written))
    end = len(left) - 4800
    if rms(left[end - 19200:end]) < 0.01 or rms(right[end - 19200:end]) < 0.01:
        case.fail("the file's last half second is silent")


def check_note(case):
    with open(os.path.join(case.recordings, "last-words", case.name + ".json")) as f:
        case.note = json.load(f)
    heard = [h["what"] for h in case.note["heard"]]
    if not heard or heard[-1] != "session_ended" or "stop" in heard or "detail" in case.note["heard"][-1]:
        case.fail("the last-words note heard %r" % case.note["heard"])


def check_day_left_running(case):
    with open(os.path.join(case.day, "day.json")) as f:
        journal = json.load(f)
    if not journal["day"]["running"] or [(p["index"], p["verdict"]) for p in journal["plan"]["pieces"]] != [(0, "writing")]:
        case.fail("the journal left behind is %r" % journal)


async def check_next_day(case, programs):
    if os.path.exists(os.path.join(case.env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json")):
        case.fail("the program ended without taking its browser-shell.json away")
    program = subprocess.Popen([MIVO], env=case.env, stdout=subprocess.DEVNULL, stderr=case.errors)
    programs.append(program)
    b = await open_bridge(case.env, program)
    status = await b.answer("plugin:capture|all_day_status")
    await b.ws.close()
    program.terminate()
    if status["running"] or status["endedBy"] != "killed" or len(status["closed"]) != 1:
        case.fail("the next program found the day %r" % status)
    meeting = status["closed"][0]
    if meeting["closedBy"] != "killed" or meeting["fileDurationSec"] < case.written - SHORTFALL:
        case.fail("the next program found the meeting %r for %.3f s captured" % (meeting, case.written))


async def check_orphans(cases, tmp, programs):
    """One more program on the meetings' folder lists every recording, explained."""
    env = dict(cases[0].env, XDG_RUNTIME_DIR=os.path.join(tmp, "run", "next"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    errors = cases[0].errors
    program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    programs.append(program)
    b = await open_bridge(env, program)
    for _ in range(3):
        answer = await b.answer("plugin:capture|orphan_recordings", limit=60)
        if answer["retryInMs"] is None:
            break
        await asyncio.sleep(answer["retryInMs"] / 1000.0 + 0.05)
    await b.ws.close()
    program.terminate()
    files = {f["name"]: f for f in answer["files"]}
    if sorted(files) != sorted(c.name for c in cases):
        fail("the next program lists %r" % answer)
    for case in cases:
        entry = files[case.name]
        ended = {"cause": "windows_shut_down", "aliveAt": case.note["aliveAt"], "duringStop": False}
        if entry["sealed"] or entry["ended"] != ended or entry["durationSec"] < case.written - SHORTFALL:
            case.fail("listed as %r for %.3f s captured" % (entry, case.written))


async def run_table(tmp, programs):
    cases = [Case(tmp, sig, mode, after) for mode in ("meeting", "all-day") for after in (20.0, 6.0) for sig in SIGNALS]
    # At most six programs record at once; the first six start 0.4 s apart, the others as places free
    # up, in this order: the meetings first (their listing must wait until the last one is 10 s old),
    # the 20 s cases before the 6 s ones.
    slots = asyncio.Semaphore(6)

    async def in_slot(case, stagger):
        async with slots:
            await asyncio.sleep(stagger)
            await record_and_signal(case, programs)

    tasks = {c.name: asyncio.ensure_future(in_slot(c, 0.4 * i if i < 6 else 0.0)) for i, c in enumerate(cases)}

    async def listed_as_left_over():
        meetings = [c for c in cases if c.mode == "meeting"]
        await asyncio.gather(*(tasks[c.name] for c in meetings))
        await check_orphans(meetings, tmp, programs)

    async def next_day():
        # The next start after an all-day case takes the whole piece in (every case's journal is
        # looked at; one next start stands for them).
        case = next(c for c in cases if c.mode == "all-day" and c.sig == signal.SIGTERM and c.after == 20.0)
        await tasks[case.name]
        await check_next_day(case, programs)

    await asyncio.gather(listed_as_left_over(), next_day(), *tasks.values())
    return cases


def main():
    started = time.monotonic()
    # A signal ignored by whoever started this test (a background job ignores SIGINT) would be
    # ignored by the program too: it keeps what it inherits ignored, as nohup means it.
    for s in SIGNALS:
        if signal.getsignal(s) == signal.SIG_IGN:
            signal.signal(s, signal.SIG_DFL)
    with tempfile.TemporaryDirectory(prefix="mivo-session-end-e2e-") as tmp:
        with open(os.path.join(tmp, "machine.json"), "w") as f:
            json.dump(MACHINE, f)
        os.makedirs(os.path.join(tmp, "bin"))
        with open(os.path.join(tmp, "bin", "journalctl"), "w") as f:
            f.write(FAILING_JOURNALCTL)
        os.chmod(os.path.join(tmp, "bin", "journalctl"), 0o755)
        programs = []
        try:
            cases = asyncio.run(run_table(tmp, programs))
        finally:
            for p in programs:
                if p.poll() is None:
                    p.kill()
                p.wait()
    for c in sorted(cases, key=lambda c: (c.mode, c.after, c.sig)):
        print("%-22s captured %6.3f s, exit 0 after %.3f s" % (c.name, c.written, c.took))
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("ok: %d cases in %.1f s; the programs and decoders used %.1f s of CPU"
          % (len(cases), time.monotonic() - started, children.ru_utime + children.ru_stime))


main()
