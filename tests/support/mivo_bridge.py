"""Driving the real `mivo` from outside over its browser shell: a private environment, the bridge
of a window, command calls and the events that arrive in between; also the local service stand-in
and the decoding of a recording with ffmpeg. Used by the end-to-end tests.
"""
import array
import asyncio
import json
import math
import os
import subprocess
import sys
import time
import urllib.request

try:
    import websockets
except ImportError:
    print("python3-websockets is not installed", file=sys.stderr)
    sys.exit(77)


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def desk_machine(output_rate=48000):
    """The simulated machine of most end-to-end tests: a desk microphone playing a 440 Hz tone and
    speakers playing 1 kHz, both at -20 dBFS, each the default."""
    return {
        "inputs": [{"id": "mic", "name": "Desk Microphone", "rate": 48000, "channels": 1,
                    "signal": {"tone": 440, "dbfs": -20}}],
        "outputs": [{"id": "spk", "name": "Speakers", "rate": output_rate, "channels": 2,
                     "signal": {"tone": 1000, "dbfs": -20}}],
        "defaultInput": "mic",
        "defaultOutput": "spk",
    }


def private_env(tmp, **extra):
    """The environment of a program that uses only folders under `tmp` and the browser shell."""
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT"):
        env.pop(k, None)
    env.update({
        "MIVO_SHELL": "browser",
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_RUNTIME_DIR": os.path.join(tmp, "run"),
        "HOME": tmp,
        "PATH": "/usr/bin:/bin",
    })
    env.update(extra)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def shell_file(env):
    return os.path.join(env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json")


async def read_shell(env, program, limit=15):
    """Waits for the running program's browser-shell.json and gives (port, token)."""
    path = shell_file(env)
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if program.poll() is not None:
            fail("mivo ended early with %s" % program.returncode)
        if time.monotonic() > deadline:
            fail("no browser-shell.json")
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.1)
    with open(path) as f:
        shell = json.load(f)
    return shell["port"], shell["token"]


def connect(port, window="main"):
    return websockets.connect("ws://127.0.0.1:%d/bridge?window=%s" % (port, window),
                              origin="http://127.0.0.1:%d" % port, max_size=None)


class Bridge:
    """Command calls over one bridge socket; events that arrive meanwhile are kept as
    (name, payload) pairs in `events`."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.events = []

    async def hello(self, token):
        await self.ws.send(json.dumps({"token": token}))

    async def listen(self, event):
        await self.ws.send(json.dumps({"listen": event}))

    async def call(self, cmd, args=None, limit=15):
        cid = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"id": cid, "cmd": cmd, "args": args or {}}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), limit))
            if msg.get("id") == cid:
                return msg
            if "event" in msg:
                self.events.append((msg["event"], msg.get("payload")))

    async def capture(self, name, args=None, limit=15):
        return await self.call("plugin:capture|" + name, args, limit)

    async def answer(self, cmd, args=None, limit=15):
        """A call that must succeed: gives its "ok" value, or fails the test with the answer."""
        r = await self.call(cmd, args, limit)
        if "ok" not in r:
            fail("%s answered %r" % (cmd, r))
        return r["ok"]

    async def start_recording(self, meeting_id):
        """Starts a recording through the capture commands; gives the recording's path."""
        return (await self.answer("plugin:capture|start_capture", {"payload": {"meetingId": meeting_id}}))["path"]

    async def record(self, meeting_id, seconds):
        """Records for `seconds` and stops; gives (path, run summary)."""
        path = await self.start_recording(meeting_id)
        await asyncio.sleep(seconds)
        return path, await self.answer("plugin:capture|stop_capture")

    async def wait_events(self, wanted, limit=10):
        """Reads until every (name, payload) pair in `wanted` has arrived; False on time out."""
        return await self.wait_until(lambda events: all(w in events for w in wanted), limit)

    async def wait_until(self, pred, limit=10):
        """Reads events until pred(events) holds; False on time out."""
        deadline = time.monotonic() + limit
        while not pred(self.events):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                return False
            if "event" in msg:
                self.events.append((msg["event"], msg.get("payload")))
        return True


def start_standin(standin, store, config=None, idle_exit=120):
    """Starts the local service stand-in (tools/standin/standin.py) on a free port with its store in
    `store`, applies `config` (its settings) when given, and gives (process, port)."""
    proc = subprocess.Popen([sys.executable, standin, "--store", store, "--port", "0", "--idle-exit", str(idle_exit)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if "listening on 127.0.0.1:" not in line:
        proc.kill()
        proc.wait()
        fail("the stand-in said %r" % line)
    port = int(line.rsplit(":", 1)[1])
    if config:
        req = urllib.request.Request("http://127.0.0.1:%d/_standin/config" % port, data=json.dumps(config).encode(),
                                     headers={"content-type": "application/json"}, method="POST")
        urllib.request.urlopen(req, timeout=10).read()
    return proc, port


def standin_log(port):
    """Every service request the stand-in has seen: {"method","path","headers","contentLength"}."""
    return json.loads(urllib.request.urlopen("http://127.0.0.1:%d/_standin/log" % port, timeout=10).read())


def decode_stereo(path):
    """The recording decoded by ffmpeg as 48 kHz stereo floats: (left, right), or None when ffmpeg
    fails on it."""
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", "48000", "-"],
                             stdout=subprocess.PIPE, timeout=60)
    if decoded.returncode != 0:
        return None
    pcm = array.array("f")
    pcm.frombytes(decoded.stdout)
    return pcm[0::2], pcm[1::2]


def tone_hz(samples, rate=48000):
    """Frequency from the zero crossings of a stretch of samples."""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0.0) != (b < 0.0))
    return crossings / 2.0 / (len(samples) / rate)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))
