#!/usr/bin/python3
"""How the local service stand-in and its speech-to-text peer start, as a person starts them.

- Started without --idle-exit, the stand-in says on standard error that it runs until it is
  stopped; with --idle-exit it says when it will stop, stops by itself after that long without a
  request and says why.
- On a port another program holds, it says so in one line (no traceback) and ends with 1.
- A meeting the pages created reads "recording" while it records and "uploaded" once its whole
  audio is in, whichever way it arrived.
- The peer given a warm recogniser that is not built yet (scripts/run.sh builds it after the
  stand-in has started) says so, takes the recogniser once its file is there, and answers the next
  dictation with what that recogniser heard.
Exit 77 (skipped) when the websockets module is missing, after the stand-in's own checks (which
need no module) have passed.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import socket
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools")
STANDIN = os.path.join(TOOLS, "standin", "standin.py")
PEER = os.path.join(TOOLS, "stt_peer", "stt_peer.py")

# A recogniser that speaks sphinx_hear's protocol and hears the size of what it was given.
FAKE_RECOGNISER = r'''#!/usr/bin/python3
import struct, sys
print("ready", flush=True)
heard = 0
while True:
    head = sys.stdin.buffer.read(5)
    if len(head) < 5:
        break
    n = struct.unpack("<I", head[1:])[0]
    heard += len(sys.stdin.buffer.read(n))
    if head[:1] == b"e":
        print("heard %d bytes" % heard, flush=True)
        heard = 0
'''


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


class Lines:
    """The lines a process writes to one of its pipes, read on a thread of their own."""

    def __init__(self, pipe):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, args=(pipe,), daemon=True).start()

    def read(self, pipe):
        for line in pipe:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, words, seconds):
        end = time.monotonic() + seconds
        with self.cond:
            while not any(words in line for line in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return next(line for line in self.lines if words in line)


def standin(store, *extra):
    proc = subprocess.Popen([sys.executable, STANDIN, "--store", store, *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    if not first.startswith("standin listening on 127.0.0.1:"):
        proc.kill()
        fail("the stand-in's first line is %r" % first)
    proc.first_line = first.strip()
    return proc, Lines(proc.stderr)


def check_standin(tmp):
    proc, err = standin(os.path.join(tmp, "plain"))
    try:
        said = err.wait_for("standin:", 10)
        if said != "standin: runs until it is stopped (Ctrl+C or SIGTERM)":
            fail("started without an idle limit, the stand-in said %r" % said)
    finally:
        proc.terminate()
        proc.wait(10)

    proc, err = standin(os.path.join(tmp, "idle"), "--idle-exit", "0.3")
    try:
        said = err.wait_for("standin:", 10)
        if said != "standin: stops by itself after 0.3 s without a request":
            fail("with --idle-exit 0.3, the stand-in said %r" % said)
        code = proc.wait(10)
        if code != 0:
            fail("the idle stand-in ended with %d" % code)
        said = err.wait_for("stopped after", 5)
        if said != "standin: stopped after 0.3 s without a request (--idle-exit)":
            fail("the idle stand-in ended saying %r" % said)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def check_port_taken(tmp):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    try:
        proc = subprocess.run([sys.executable, STANDIN, "--store", os.path.join(tmp, "taken"), "--port", str(port)],
                              capture_output=True, text=True, timeout=30)
    finally:
        holder.close()
    lines = proc.stderr.strip().splitlines()
    want = ("standin: port %d on 127.0.0.1 is already taken by another program; stop that one "
            "(`ss -ltnp 'sport = :%d'` names it) or give another --port" % (port, port))
    if proc.returncode != 1 or lines != [want] or proc.stdout:
        fail("on a taken port the stand-in ended with %d and said %r" % (proc.returncode, proc.stderr))


def call(port, method, path, body=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers={"Authorization": "Bearer t", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def check_meeting_status(tmp):
    proc, err = standin(os.path.join(tmp, "meetings"), "--port", "0")
    try:
        port = int(proc.first_line.rsplit(":", 1)[1])
        status = lambda rec: call(port, "GET", "/_standin/meetings")[rec]["status"]
        for rec, send in (("whole", lambda: call(port, "PUT", "/v1/recordings/whole/audio?interruptions=0", b"OggS")),
                          ("pieces", lambda: (call(port, "PUT", "/v1/recordings/pieces/audio?piece=1", b"OggS"),
                                              call(port, "POST", "/v1/recordings/pieces/audio/pieces", {"count": 1})))):
            call(port, "POST", "/v1/recordings", {"id": rec})
            call(port, "POST", "/v1/recordings/%s/recording" % rec, {})
            if status(rec) != "recording":
                fail("a meeting being recorded reads %r" % status(rec))
            send()
            if status(rec) != "uploaded":
                fail("a meeting whose audio arrived (%s) reads %r" % (rec, status(rec)))
        # An all-day meeting: its pieces go up while the page makes the meeting, which may come after.
        call(port, "PUT", "/v1/recordings/day/audio?piece=1", b"OggS")
        call(port, "POST", "/v1/recordings/day/audio/pieces", {"count": 1})
        call(port, "POST", "/v1/recordings", {"id": "day"})
        if status("day") != "uploaded":
            fail("a meeting made after its whole audio arrived reads %r" % status("day"))
    finally:
        proc.terminate()
        proc.wait(10)


async def dictate(port, audio):
    import websockets
    async with websockets.connect("ws://127.0.0.1:%d/stream" % port) as ws:
        await ws.send(json.dumps({"api_key": "k", "audio_format": "pcm_s16le", "sample_rate": 16000}))
        await ws.send(audio)
        await ws.send(json.dumps({"type": "finalize"}))
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


def check_late_recogniser(tmp):
    folder = os.path.join(tmp, "peer")
    os.makedirs(folder)
    script, port_file = os.path.join(folder, "script.json"), os.path.join(folder, "port")
    with open(script, "w") as f:
        json.dump({"transcribe": True}, f)
    recogniser = os.path.join(folder, "build", "sphinx_hear")
    proc = subprocess.Popen([sys.executable, PEER, "--engine", "soniox", "--script", script, "--log",
                             os.path.join(folder, "peer.jsonl"), "--port-file", port_file, "--hear", recogniser],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = Lines(proc.stderr)
    try:
        if not err.wait_for("is not built yet", 10):
            fail("the peer did not say that its recogniser is not built yet: %r" % err.lines)
        end = time.monotonic() + 10
        while not os.path.exists(port_file):
            if proc.poll() is not None or time.monotonic() > end:
                fail("the peer did not start without its recogniser: %r" % err.lines)
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        # The build writes the program; one that has not changed for a while is taken at once.
        os.makedirs(os.path.dirname(recogniser))
        with open(recogniser + ".tmp", "w") as f:
            f.write(FAKE_RECOGNISER)
        os.chmod(recogniser + ".tmp", 0o755)
        past = time.time() - 5
        os.utime(recogniser + ".tmp", (past, past))
        os.replace(recogniser + ".tmp", recogniser)
        if not err.wait_for("hears the dictations from now on", 10):
            fail("the peer did not take the recogniser once it was built: %r" % err.lines)
        answer = asyncio.run(dictate(port, b"\x01\x00" * 1600))
        heard = answer.get("tokens", [{}])[0].get("text")
        if heard != "heard 3200 bytes":
            fail("the dictation was answered with %r" % answer)
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    try:
        import websockets  # noqa: F401
        have_websockets = True
    except ImportError:
        have_websockets = False
    with tempfile.TemporaryDirectory() as tmp:
        check_standin(tmp)
        check_port_taken(tmp)
        check_meeting_status(tmp)
        if have_websockets:
            check_late_recogniser(tmp)
    if not have_websockets:
        # The stand-in's own checks ran; only the peer's needs the module.
        print("SKIP: the peer's check (python3-websockets is missing)")
        sys.exit(77)
    print("ok")


if __name__ == "__main__":
    main()
