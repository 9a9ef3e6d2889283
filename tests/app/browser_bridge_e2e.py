#!/usr/bin/python3
"""The real program over the browser shell, driven from outside.

Starts `mivo mivo:first-link` with MIVO_SHELL=browser and private XDG folders, reads
browser-shell.json, opens the bridge of the main window with the token, takes the held launch link
with early_take, calls commands (an allowed one, refused ones, an unknown one), launches a second
copy with a "mivo:" link (which must exit 0, leave browser-shell.json as it was and touch no sound
server: its PULSE_SERVER names a socket that the test listens on and that nobody may knock at) and
checks that the first copy sends "mivo://second-copy" and "mivo://opened"; finally request_quit ends
the first copy with code 0.
Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell, shell_file  # noqa: E402

MIVO = sys.argv[1]


async def drive(env, first):
    port, token = await read_shell(env, first)
    if oct(os.stat(shell_file(env)).st_mode & 0o777) != oct(0o600):
        fail("browser-shell.json is not private")
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        for name in ("mivo://opened", "mivo://second-copy", "mivo://tray"):
            await b.listen(name)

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
        # Arguments that are not an object: a required one is missing, a command without any runs.
        for args in ([1], "text", 5):
            r = await b.call("upload_recording", args)
            if r.get("err") != ("invalid args `req` for command `upload_recording`: "
                                "command upload_recording missing required key req"):
                fail("upload_recording with arguments %r answered %r" % (args, r))
            r = await b.capture("capture_status", args)
            if not isinstance(r.get("ok"), dict) or r["ok"].get("recording") is not False:
                fail("capture_status with arguments %r answered %r" % (args, r))
        r = await b.call("no_such_command", {})
        if r.get("err") != "command no_such_command not found":
            fail("a name outside the command table answered %r" % r)

        spy_path = os.path.join(env["HOME"], "pulse-spy")
        spy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        spy.bind(spy_path)
        spy.listen(4)
        spy.setblocking(False)
        second = subprocess.run([MIVO, "mivo://x"], env=dict(env, PULSE_SERVER="unix:" + spy_path), timeout=30,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if second.returncode != 0:
            fail("the second copy ended with %d: %s" % (second.returncode, second.stderr.decode()))
        try:
            spy.accept()[0].close()
            fail("the second copy, which only hands a link over, asked a sound server: %r" % second.stderr.decode())
        except BlockingIOError:
            pass
        spy.close()
        if "audio:" in second.stderr.decode(errors="replace"):
            fail("the second copy spoke of the sound: %r" % second.stderr.decode())
        # It tells the person where the running copy's main page is, as that copy's window line did.
        told = "Mivo already runs: its main page is http://127.0.0.1:%d/index.html?window=main#token=%s\n" % (port, token)
        if told not in second.stderr.decode(errors="replace"):
            fail("the second copy did not say where the running copy's main page is: %r" % second.stderr.decode())
        if not await b.wait_events([("mivo://second-copy", ""), ("mivo://opened", "mivo://x")]):
            fail("events after the second launch: %r" % b.events)
        if b.events.index(("mivo://second-copy", "")) > b.events.index(("mivo://opened", "mivo://x")):
            fail("mivo://opened came before mivo://second-copy: %r" % b.events)
        # The second copy left the running copy's browser-shell.json as it was.
        try:
            with open(shell_file(env)) as f:
                after = json.load(f)
        except OSError as e:
            fail("the second copy took the running copy's browser-shell.json away: %s" % e)
        if (after.get("port"), after.get("token")) != (port, token):
            fail("the second copy changed browser-shell.json to %r" % after)

        # The program ends at once; its answer may or may not reach the page first.
        await ws.send('{"id":999,"cmd":"request_quit","args":{}}')
    try:
        code = first.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail("the first copy did not quit")
    if code != 0:
        fail("the first copy ended with %d" % code)


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-e2e-") as tmp:
        env = private_env(tmp)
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
