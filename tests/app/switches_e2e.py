#!/usr/bin/python3
"""Switch values a person can get wrong, on the real program: each is said in one clear line on
standard error, and the program runs on (its bridge answers, and SIGTERM ends it with code 0).

Cases: MIVO_SIM naming a folder; an empty MIVO_PLATFORM with MIVO_SIM naming a file that holds a JSON
array; a machine file with a key it does not know and a defaultInput naming no device; and, beside
them, MIVO_PLATFORM in capitals, MIVO_SHELL empty or neither gtk nor browser, MIVO_BROWSER_PORT empty, not a number, out of range
or a port another program listens on (the pages are then served on a free port), MIVO_CALLBACK_PORTS
empty or with a bad entry, MIVO_LOG empty, naming an unknown topic, or asking for errors only. Each start carries several mistakes; the programs run side by side. Exit
77 (skipped) when the websockets module is missing.
"""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell  # noqa: E402

MIVO = sys.argv[1]


def cases(tmp, taken):
    array = os.path.join(tmp, "array.json")
    with open(array, "w") as f:
        json.dump([{"id": "mic"}], f)
    odd = os.path.join(tmp, "odd.json")
    with open(odd, "w") as f:
        json.dump({"inputs": [{"id": "mic", "name": "Mic", "rate": 48000, "channels": 1}], "defaultInput": "headset",
                   "defualtOutput": "spk"}, f)
    def port_wrong(value):
        return ("[mivo] warning bridge: MIVO_BROWSER_PORT is \"%s\", which is not a port number (0 to 65535); listening on a free "
                "port instead" % value)
    headless = "the browser shell, as no display answers"
    def ports_wrong(value):
        return ("[mivo] warning signin: MIVO_CALLBACK_PORTS is \"%s\", which is not a list of port numbers (0 to 65535, split by "
                "commas); waiting on the usual ports (53170 to 53174) instead" % value)
    return [
        ("a folder and a browser port that is no number",
         {"MIVO_PLATFORM": "sim", "MIVO_SIM": tmp, "MIVO_BROWSER_PORT": "abc", "MIVO_LOG": "captrue:debug"},
         ["[mivo] warning sim: MIVO_SIM names the folder %s, not a simulated machine's file; the simulated machine is empty" % tmp,
          port_wrong("abc"),
          "[mivo] warning app: MIVO_LOG is \"captrue:debug\", but the topic \"captrue\" is none of app, shell, bridge, "
          "launch, window, tray, audio, sim, input, capture, allday, scan, dictation, delivery, sound, signin, upload, "
          "opener, session, updater and thread; printing errors, warnings and info of every topic instead"]),
        ("an empty MIVO_PLATFORM, a JSON array, an unknown shell, a port out of range and a bad callback port",
         {"MIVO_PLATFORM": "", "MIVO_SIM": array, "MIVO_SHELL": "qt", "MIVO_BROWSER_PORT": "70000",
          "MIVO_CALLBACK_PORTS": "53170,x"},
         ["[mivo] warning app: MIVO_PLATFORM is set but empty; using the default layers",
          "[mivo] warning sim: the simulated machine %s holds a JSON array, not the JSON object it must be "
          "({\"inputs\":[…],\"outputs\":[…],…}); the simulated machine is empty" % array,
          "[mivo] warning shell: MIVO_SHELL is \"qt\", which is neither gtk nor browser; using " + headless,
          port_wrong("70000"), ports_wrong("53170,x")]),
        ("an unknown key, a default input that is no device, an empty shell, a taken port and no callback ports",
         {"MIVO_PLATFORM": "sim", "MIVO_SIM": odd, "MIVO_SHELL": "", "MIVO_BROWSER_PORT": str(taken),
          "MIVO_CALLBACK_PORTS": "", "MIVO_LOG": ""},
         ["[mivo] warning audio: the simulated machine has keys it does not know, left aside: \"defualtOutput\" "
          "(it knows inputs, outputs, defaultInput, defaultOutput and events)",
          "[mivo] warning audio: \"defaultInput\" names no input of the machine (\"headset\"); the default input is mic",
          "[mivo] warning shell: MIVO_SHELL is set but empty; using " + headless,
          "[mivo] warning bridge: could not listen on 127.0.0.1 port %d: Address already in use; listening on a free port instead" % taken,
          "[mivo] warning signin: MIVO_CALLBACK_PORTS is set but empty; waiting on the usual ports (53170 to 53174)",
          "[mivo] warning app: MIVO_LOG is set but empty; printing errors, warnings and info of every topic"]),
        ("a platform in capitals, an empty browser port and an empty callback entry",
         {"MIVO_PLATFORM": "Sim", "MIVO_SHELL": "GTK", "MIVO_BROWSER_PORT": "", "MIVO_CALLBACK_PORTS": "0,,1"},
         ["[mivo] warning app: MIVO_PLATFORM is \"Sim\", which is neither sim nor linux; using the default layers",
          "[mivo] warning shell: MIVO_SHELL is \"GTK\", which is neither gtk nor browser; using " + headless,
          "[mivo] warning bridge: MIVO_BROWSER_PORT is set but empty; listening on a free port",
          ports_wrong("0,,1")]),
        # Only errors asked for: the same mistakes, and not one warning about them.
        ("only errors", {"MIVO_PLATFORM": "Sim", "MIVO_SHELL": "GTK", "MIVO_LOG": "*:error"}, []),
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
            if extra.get("MIVO_BROWSER_PORT", "").isdigit() and port == int(extra["MIVO_BROWSER_PORT"]):
                fail("%s: the program says it listens on the port another program holds" % name)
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
    # Each log line's time left out: "[mivo] 2026-12-25T05:27:54.123Z warning app: …" reads "[mivo] warning app: …".
    said = [re.sub(r"^\[mivo\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ", "[mivo] ", l)
            for l in errors.read().decode(errors="replace").splitlines() if "#token=" not in l]
    for line in lines:
        if said.count(line) != 1:
            fail("%s: %r is said %d times in %r" % (name, line, said.count(line), said))
    # One line per mistake: no second line about the same file (the sound and the key layers both read
    # it), nor about the same switch.
    named = extra.get("MIVO_SIM")
    told = [l for l in said if (named and named in l) or "simulated machine has keys" in l or "MIVO_" in l
            or "could not listen" in l]
    if any(l not in lines for l in told):
        fail("%s: more than one line per mistake: %r" % (name, said))
    if not lines and any(l.startswith("[mivo] warning ") for l in said):
        fail("%s: a warning was printed where only errors were asked for: %r" % (name, said))
    print("%s: %s" % (name, " / ".join(lines)))


async def main():
    # A port that another program listens on, for the whole run.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    with tempfile.TemporaryDirectory(prefix="mivo-switches-e2e-") as tmp:
        await asyncio.gather(*(one(i, *c, tmp) for i, c in enumerate(cases(tmp, holder.getsockname()[1]))))
    holder.close()
    print("ok")


asyncio.run(main())
