#!/usr/bin/python3
"""Long commands never starve the others, end to end.

Starts the local service stand-in with every recording request held for a minute before it is
read, and `mivo` (browser shell, simulated machine). Records one second, then sends eight
upload_recording calls at once without waiting for their answers. All eight must reach the
stand-in together (none waits for a free worker), and plugin:capture|capture_status, sent while
they are all held, must answer long before any of them could: the uploads wait on the blocking
pool, never on the command workers. Prints how long capture_status took.
Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mivo_bridge import Bridge, connect, desk_machine, fail, private_env, read_shell, standin_log, start_standin  # noqa: E402

MIVO, STANDIN = sys.argv[1], sys.argv[2]
HELD_SEC = 60
UPLOADS = 8
MACHINE = desk_machine()


def hold_every_recording_request(port):
    rules = [{"path": "^/v1/recordings/", "delayBeforeBody": HELD_SEC}]
    req = urllib.request.Request("http://127.0.0.1:%d/_standin/faults" % port, data=json.dumps(rules).encode(),
                                 headers={"content-type": "application/json"}, method="POST")
    urllib.request.urlopen(req, timeout=10).read()


async def drive(env, program, standin_port):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        path, _ = await b.record("held-uploads", 1.0)

        for i in range(UPLOADS):
            req = {"apiBase": "http://127.0.0.1:%d" % standin_port, "token": "held-token",
                   "recordingId": "held-%d" % i, "path": path, "interruptions": 0, "client": "{}",
                   "mime": "audio/ogg", "lang": "en", "wallClockSec": 1.0, "durationSec": 1.0,
                   "singleFile": False}
            await ws.send(json.dumps({"id": 1000 + i, "cmd": "upload_recording", "args": {"req": req}}))

        deadline = time.monotonic() + 20
        while True:
            arrived = {e["path"].split("/")[3] for e in standin_log(standin_port)
                       if e["path"].startswith("/v1/recordings/held-")}
            if len(arrived) == UPLOADS:
                break
            if time.monotonic() > deadline:
                fail("only %d of %d uploads reached the stand-in: the rest wait for a worker" % (len(arrived), UPLOADS))
            await asyncio.sleep(0.05)

        began = time.monotonic()
        await ws.send(json.dumps({"id": 1, "cmd": "plugin:capture|capture_status", "args": {}}))
        answered_uploads = []
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), HELD_SEC / 2))
            if msg.get("id") == 1:
                break
            if "id" in msg:
                answered_uploads.append(msg)
        took_ms = (time.monotonic() - began) * 1000
        if "ok" not in msg:
            fail("capture_status answered %r" % msg)
        if msg["ok"].get("recording") is not False:
            fail("capture_status answered %r after the stop" % msg["ok"])
        if answered_uploads:
            fail("uploads answered while the stand-in held them: %r" % answered_uploads)
        print("capture_status answered in %.1f ms while %d uploads were held" % (took_ms, UPLOADS))


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-held-uploads-") as tmp:
        standin, standin_port = start_standin(STANDIN, os.path.join(tmp, "store"), idle_exit=HELD_SEC * 2)
        hold_every_recording_request(standin_port)
        machine = os.path.join(tmp, "machine.json")
        with open(machine, "w") as f:
            json.dump(MACHINE, f)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine)
        program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            asyncio.run(drive(env, program, standin_port))
        finally:
            for p in (program, standin):
                if p.poll() is None:
                    p.kill()
                    p.wait()
    print("ok")


main()
