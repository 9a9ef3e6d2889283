"""A PulseAudio server of its own for the tests and benches that record from a real sound server:
in user mode, in a private XDG_RUNTIME_DIR, with null sinks "meeting" (the default output, the
meeting's sound heard through its monitor) and "voice", and a microphone "mic" remapped from
voice.monitor (the default input). Sound is played into the sinks with paplay (silence with
pacat); `mivo_on` runs the program against it, its bridge greeted.
"""
import contextlib
import os
import re
import signal
import subprocess
import threading
import time


def _run(cmd, env, check=True):
    return subprocess.run(cmd, env=env, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pulse:
    """A PulseAudio server in user mode in `folder`; `env` is the environment its clients use."""

    def __init__(self, folder):
        self.env = dict(os.environ)
        self.env.pop("PULSE_SERVER", None)
        self.env.update({
            "XDG_RUNTIME_DIR": os.path.join(folder, "run"),
            "HOME": folder,
            # No session bus: on the desktop's bus the server would claim the sound server's name.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(folder, "no-session-bus"),
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        _run(["pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--load=module-native-protocol-unix",
              "--load=module-null-sink sink_name=meeting", "--load=module-null-sink sink_name=voice"], self.env)
        for _ in range(50):
            if _run(["pactl", "info"], self.env, check=False).returncode == 0:
                break
            time.sleep(0.1)
        _run(["pactl", "load-module", "module-remap-source", "master=voice.monitor", "source_name=mic"], self.env)
        _run(["pactl", "set-default-sink", "meeting"], self.env)
        _run(["pactl", "set-default-source", "mic"], self.env)

    def play(self, sink, wav, latency_ms=None):
        """paplay of `wav` into `sink` (with a small latency when given, so that it starts at once)."""
        cmd = ["paplay", "-d", sink]
        if latency_ms is not None:
            cmd.append("--latency-msec=%d" % latency_ms)
        return subprocess.Popen(cmd + [wav], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def play_silence(self, sink, latency_ms=10, raw="/dev/zero"):
        """pacat of silence into `sink` until killed, at a small latency: a stream that plays all
        the time, as a meeting's application does, so that the sink renders in short blocks. `raw`
        may name a file of 48 kHz mono 16-bit samples to play instead (a quiet room, say)."""
        return subprocess.Popen(["pacat", "--playback", "-d", sink, "--latency-msec=%d" % latency_ms, "--rate=48000",
                                 "--channels=1", "--format=s16le", raw], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def module_of(self, argument):
        """The index of the loaded module whose arguments hold `argument` ("source_name=mic")."""
        listed = subprocess.run(["pactl", "list", "short", "modules"], env=self.env, stdout=subprocess.PIPE,
                                text=True, check=True).stdout
        for line in listed.splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and argument in fields[2].split():
                return fields[0]
        raise RuntimeError("no module loaded with " + argument)

    def load(self, *args):
        """pactl load-module with `args`."""
        _run(["pactl", "load-module"] + list(args), self.env)

    def set_default(self, half, device):
        """pactl set-default-source (half "mic") or set-default-sink of `device`."""
        _run(["pactl", "set-default-source" if half == "mic" else "set-default-sink", device], self.env)

    def unload(self, module):
        """pactl unload-module of the module numbered `module`."""
        _run(["pactl", "unload-module", module], self.env)

    @contextlib.contextmanager
    def new_playbacks(self):
        """While inside, the time.monotonic() at which the server told of each new playback stream
        (`pactl subscribe`), in a list that grows as they come: when a paplay's sound reached the
        server, which a busy machine may make much later than the paplay was started."""
        watch = subprocess.Popen(["pactl", "subscribe"], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, bufsize=1)
        times = []
        ready = threading.Event()
        new = re.compile(r"^Event 'new' on sink-input #\d+$")

        def read():
            for line in watch.stdout:
                ready.set()
                if new.match(line.strip()):
                    times.append(time.monotonic())
            ready.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # pactl prints nothing until an event: a module of our own, loaded and unloaded, proves the
        # subscription is there. Without one the times would stay unknown, not late: that fails.
        deadline = time.monotonic() + 10
        while not ready.is_set() and watch.poll() is None and time.monotonic() < deadline:
            loaded = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=watch-ready"],
                                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if loaded.returncode == 0:
                _run(["pactl", "unload-module", loaded.stdout.strip()], self.env, check=False)
            ready.wait(0.5)
        if not ready.is_set() or watch.poll() is not None:
            watch.kill()
            watch.wait()
            raise RuntimeError("pactl subscribe told of no event of the server in 10 s")
        try:
            yield times
        finally:
            watch.kill()
            watch.wait()
            reader.join(5)

    def stop(self):
        _run(["pulseaudio", "-k"], self.env, check=False)
        for _ in range(50):
            if _run(["pulseaudio", "--check"], self.env, check=False).returncode != 0:
                break
            time.sleep(0.1)


@contextlib.asynccontextmanager
async def mivo_on(pulse, mivo, folder):
    """The program `mivo` on the machine's own platform recording from `pulse` (its session bus and
    runtime folder, where the program finds the server), its data in `folder`; gives (the process,
    its greeted Bridge). On leaving, the program is asked to end (SIGTERM) and killed after 20 s."""
    from mivo_bridge import Bridge, connect, private_env, read_shell

    env = private_env(folder, MIVO_PLATFORM="linux", DBUS_SESSION_BUS_ADDRESS=pulse.env["DBUS_SESSION_BUS_ADDRESS"])
    env["XDG_RUNTIME_DIR"] = pulse.env["XDG_RUNTIME_DIR"]
    stale = os.path.join(env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json")
    if os.path.exists(stale):
        os.remove(stale)  # a program before this one left it
    log = open(os.path.join(folder, "stderr.txt"), "wb")  # the program's log, kept with its data
    program = subprocess.Popen([mivo], env=env, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    try:
        port, token = await read_shell(env, program)
        async with connect(port) as ws:
            b = Bridge(ws)
            await b.hello(token)
            yield program, b
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(20)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
