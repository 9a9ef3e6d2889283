#!/usr/bin/python3
"""A recording made on simulated devices and uploaded through the bridge, end to end.

Starts the local service stand-in and `mivo` (browser shell, simulated machine), records about
4 s through plugin:capture|start_capture and stop_capture, then calls upload_recording with the
stand-in as the service. The stand-in refuses whole files above 1000 bytes (413), so the upload
goes on as a multipart upload in 8 KiB parts. The stand-in must hold exactly the recording's
bytes, the answer must carry the file's size, and the page must hear "mivo://upload-reach" with
`sent` never above `total`, ending at the whole file.
Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, desk_machine, fail, private_env, read_shell  # noqa: E402

MIVO, STANDIN = sys.argv[1], sys.argv[2]
MACHINE = desk_machine(output_rate=44100)


async def drive(env, program, standin_port, store):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        await b.listen("mivo://upload-reach")

        path, summary = await b.record("upload-e2e", 4.0)
        with open(path, "rb") as f:
            recorded = f.read()
        if len(recorded) < 1000:
            fail("the recording holds only %d bytes" % len(recorded))

        req = {
            "apiBase": "http://127.0.0.1:%d" % standin_port,
            "token": "e2e-token",
            "recordingId": "rec-e2e",
            "path": path,
            "interruptions": 0,
            "client": "{}",
            "mime": "audio/ogg",
            "lang": "en",
            "wallClockSec": summary["wallClockSec"],
            "durationSec": summary["fileDurationSec"],
            "singleFile": False,
        }
        r = await b.call("upload_recording", {"req": req}, limit=120)
        if "ok" not in r:
            fail("upload_recording answered %r" % r)
        if r["ok"].get("bytes") != len(recorded):
            fail("the upload answered %r for a file of %d bytes" % (r["ok"], len(recorded)))
        # Events sent before the answer arrive before it on the same socket.
        reach = [payload for name, payload in b.events if name == "mivo://upload-reach"]
        return recorded, reach


def main():
    with tempfile.TemporaryDirectory(prefix="mivo-upload-e2e-") as tmp:
        store = os.path.join(tmp, "store")
        standin = subprocess.Popen([sys.executable, STANDIN, "--store", store, "--port", "0", "--idle-exit", "120"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = standin.stdout.readline()
        if "listening on 127.0.0.1:" not in line:
            fail("the stand-in said %r" % line)
        standin_port = int(line.rsplit(":", 1)[1])
        config = urllib.request.Request("http://127.0.0.1:%d/_standin/config" % standin_port,
                                        data=json.dumps({"wholeLimit": 1000, "partSize": 8192}).encode(),
                                        headers={"content-type": "application/json",
                                                 "authorization": "Bearer e2e-token"}, method="POST")
        urllib.request.urlopen(config, timeout=10).read()

        machine = os.path.join(tmp, "machine.json")
        with open(machine, "w") as f:
            json.dump(MACHINE, f)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine)
        program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            recorded, reach = asyncio.run(drive(env, program, standin_port, store))
        finally:
            for p in (program, standin):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        stored_path = os.path.join(store, "recordings", "rec-e2e", "audio")
        if not os.path.exists(stored_path):
            fail("the stand-in holds no audio for the recording")
        with open(stored_path, "rb") as f:
            stored = f.read()
        if stored != recorded:
            fail("the stand-in holds %d bytes, the recording %d, and they differ" % (len(stored), len(recorded)))
        if not reach:
            fail("no mivo://upload-reach event reached the page")
        for p in reach:
            if p["recordingId"] != "rec-e2e" or p["sent"] > p["total"] or p["total"] != len(recorded):
                fail("progress %r" % p)
        if reach[-1]["sent"] != len(recorded):
            fail("the last progress was %r" % reach[-1])
        print("uploaded %d bytes; %d progress events" % (len(recorded), len(reach)))
    print("ok")


main()
