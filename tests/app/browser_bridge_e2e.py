#!/usr/bin/python3
"""The real program over the browser shell, driven from outside.

Starts `mivo mivo:first-link` with MIVO_SHELL=browser and private XDG folders, reads
browser-shell.json, opens the bridge of the main window with the token, takes the held launch link
with early_take, calls commands (an allowed one, refused ones, an unknown one), launches a second
copy with a "mivo:" link (which must exit 0) and checks that the first copy sends
"mivo://second-copy" and "mivo://opened"; finally request_quit ends the first copy with code 0.
Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

try:
    import websockets
except ImportError:
    print("python3-websockets is not installed", file=sys.stderr)
    sys.exit(77)

MIVO = sys.argv[1]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


class Bridge:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.events = []

    async def call(self, cmd, args=None):
        cid = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"id": cid, "cmd": cmd, "args": args or {}}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), 10))
            if msg.get("id") == cid:
                return msg
            if "event" in msg:
                self.events.append((msg["event"], msg.get("payload")))

    async def wait_events(self, wanted, limit=10):
        deadline = time.monotonic() + limit
        while not all(w in self.events for w in wanted):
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


async def drive(env, first):
    shell_file = os.path.join(env["XDG_RUNTIME_DIR"], "app.mivo.desktop", "browser-shell.json")
    deadline = time.monotonic() + 15
    while not os.path.exists(shell_file):
        if first.poll() is not None:
            fail("the first copy ended early with %s" % first.returncode)
        if time.monotonic() > deadline:
            fail("no browser-shell.json")
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.1)
    with open(shell_file) as f:
        shell = json.load(f)
    if oct(os.stat(shell_file).st_mode & 0o777) != oct(0o600):
        fail("browser-shell.json is not private")
    port, token = shell["port"], shell["token"]
    origin = "http://127.0.0.1:%d" % port
    uri = "ws://127.0.0.1:%d/bridge?window=main" % port
    async with websockets.connect(uri, origin=origin, max_size=None) as ws:
        await ws.send(json.dumps({"token": token}))
        b = Bridge(ws)
        for name in ("mivo://opened", "mivo://second-copy", "mivo://tray"):
            await ws.send(json.dumps({"listen": name}))

        r = await b.call("early_take", {"event": "mivo://opened"})
        if r.get("ok") != ["mivo:first-link"]:
            fail("early_take of mivo://opened answered %r" % r)
        r = await b.call("early_take", {"event": "mivo://second-copy"})
        if r.get("ok") != []:
            fail("early_take of mivo://second-copy answered %r" % r)
        r = await b.call("set_handover", {"open": False})
        if "ok" not in r or r["ok"] is not None:
            fail("set_handover answered %r" % r)
        r = await b.call("early_take", {"event": 7})
        if not r.get("err", "").startswith("invalid args `event` for command `early_take`: "):
            fail("a number as event answered %r" % r)
        r = await b.call("plugin:window|set_size", {})
        if r.get("err") != "Command plugin:window|set_size not allowed by ACL":
            fail("set_size answered %r" % r)
        r = await b.call("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        if r.get("err") != "Not allowed to open url file:///etc/passwd":
            fail("open_url of a file answered %r" % r)
        r = await b.call("upload_recording", {})
        if r.get("err") != ("invalid args `req` for command `upload_recording`: "
                            "command upload_recording missing required key req"):
            fail("upload_recording without its argument answered %r" % r)
        r = await b.call("dictation_history", {})
        if r.get("err") != "command dictation_history not found":
            fail("an unbuilt command answered %r" % r)

        second = subprocess.run([MIVO, "mivo://x"], env=env, timeout=30,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if second.returncode != 0:
            fail("the second copy ended with %d: %s" % (second.returncode, second.stderr.decode()))
        if not await b.wait_events([("mivo://second-copy", ""), ("mivo://opened", "mivo://x")]):
            fail("events after the second launch: %r" % b.events)
        if b.events.index(("mivo://second-copy", "")) > b.events.index(("mivo://opened", "mivo://x")):
            fail("mivo://opened came before mivo://second-copy: %r" % b.events)

        # The program ends at once; its answer may or may not reach the page first.
        await ws.send(json.dumps({"id": 999, "cmd": "request_quit", "args": {}}))
    try:
        code = first.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail("the first copy did not quit")
    if code != 0:
        fail("the first copy ended with %d" % code)


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-e2e-") as tmp:
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT"):
            env.pop(k, None)
        env.update({
            "MIVO_SHELL": "browser",
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "XDG_RUNTIME_DIR": os.path.join(tmp, "run"),
            "HOME": tmp,
            "PATH": "/usr/bin:/bin",  # no xdg-mime surprises beyond the system's
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        first = subprocess.Popen([MIVO, "mivo:first-link"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            asyncio.run(drive(env, first))
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
            err = first.stderr.read().decode(errors="replace")
            if "[mivo] window main: http://127.0.0.1:" not in err:
                fail("no window line on standard error: %r" % err)
    print("ok")


main()
