#!/usr/bin/python3
"""Switch values a person can get wrong, on the real program: each is said in one clear line on
standard error, and the program runs on (its bridge answers, and SIGTERM ends it with code 0).

Cases: MIVO_SIM naming a folder; an empty MIVO_PLATFORM with MIVO_SIM naming a file that holds a JSON
array; a machine file with a key it does not know and a defaultInput naming no device. The programs
run side by side. Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell  # noqa: E402

MIVO = sys.argv[1]


def cases(tmp):
    array = os.path.join(tmp, "array.json")
    with open(array, "w") as f:
        json.dump([{"id": "mic"}], f)
    odd = os.path.join(tmp, "odd.json")
    with open(odd, "w") as f:
        json.dump({"inputs": [{"id": "mic", "name": "Mic", "rate": 48000, "channels": 1}], "defaultInput": "headset",
                   "defualtOutput": "spk"}, f)
    return [
        ("a folder", {"MIVO_PLATFORM": "sim", "MIVO_SIM": tmp},
         ["[mivo] MIVO_SIM names the folder %s, not a simulated machine's file; the simulated machine is empty" % tmp]),
        ("an empty MIVO_PLATFORM and a JSON array", {"MIVO_PLATFORM": "", "MIVO_SIM": array},
         ["[mivo] MIVO_PLATFORM is set but empty; using the default layers",
          "[mivo] the simulated machine %s holds a JSON array, not the JSON object it must be "
          "({\"inputs\":[…],\"outputs\":[…],…}); the simulated machine is empty" % array]),
        ("an unknown key and a default input that is no device", {"MIVO_PLATFORM": "sim", "MIVO_SIM": odd},
         ["[mivo] audio: the simulated machine has keys it does not know, left aside: \"defualtOutput\" "
          "(it knows inputs, outputs, defaultInput, defaultOutput and events)",
          "[mivo] audio: \"defaultInput\" names no input of the machine (\"headset\"); the default input is mic"]),
    ]


async def one(number, name, extra, lines, tmp):
    home = os.path.join(tmp, str(number))  # short: the single-copy socket's path has a length limit
    os.makedirs(home)
    env = private_env(home, **extra)
    errors = open(os.path.join(home, "stderr.txt"), "w+b")
    program = subprocess.Popen([MIVO], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        try:
            port, token = await read_shell(env, program)
        except SystemExit:
            errors.seek(0)
            print(errors.read().decode(errors="replace"), file=sys.stderr)
            raise
        async with connect(port) as ws:
            b = Bridge(ws)
            await b.hello(token)
            status = await b.answer("plugin:capture|capture_status")
            if status.get("recording") is not False:
                fail("%s: capture_status answered %r" % (name, status))
        program.send_signal(signal.SIGTERM)
        code = await asyncio.get_running_loop().run_in_executor(None, lambda: program.wait(20))
        if code != 0:
            fail("%s: the program ended with %r" % (name, code))
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    errors.seek(0)
    said = [l for l in errors.read().decode(errors="replace").splitlines() if "#token=" not in l]
    for line in lines:
        if said.count(line) != 1:
            fail("%s: %r is said %d times in %r" % (name, line, said.count(line), said))
    # One line per mistake: no second line about the same file (the sound and the key layers both read it).
    named = extra["MIVO_SIM"]
    if any((named in l or "simulated machine has keys" in l) and l not in lines for l in said):
        fail("%s: more than one line per mistake: %r" % (name, said))
    print("%s: %s" % (name, " / ".join(lines)))


async def main():
    with tempfile.TemporaryDirectory(prefix="mivo-switches-e2e-") as tmp:
        await asyncio.gather(*(one(i, *c, tmp) for i, c in enumerate(cases(tmp))))
    print("ok")


asyncio.run(main())
