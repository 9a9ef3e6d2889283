#!/usr/bin/python3
"""Dictating through a running `mivo` without a keyboard, end to end.

sim: the simulated machine's file holds timed key events (left Ctrl and left Win down, then up);
the page arms dictation and must see "dictate-pressed" from "ctrl-win" and then the release
("dictate-state" "writing"), and `dictate_keys_heard` counts the keys.
x11: under Xvfb, xdotool presses the same keys with XTest; the program's XInput2 hook hears them.
Exit 77 (skipped) when the websockets module, Xvfb or xdotool is missing.
"""
import asyncio
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell  # noqa: E402

MIVO, MODE = sys.argv[1], sys.argv[2]
MIC = {"inputs": [{"id": "mic", "name": "Desk Microphone", "rate": 48000, "channels": 1,
                   "signal": {"tone": 440, "dbfs": -20}}], "defaultInput": "mic"}
PRESS_AT = 4.0


def state_seen(events, state):
    return any(n == "dictate-state" and p.get("state") == state for n, p in events)


async def drive(env, program, press, release):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        for e in ("dictate-pressed", "dictate-state", "dictate-dropped"):
            await b.listen(e)
        if await b.answer("dictate_arm", {"on": True}) is not True:
            fail("dictate_arm did not answer true")
        await press()
        if not await b.wait_until(lambda ev: any(n == "dictate-pressed" for n, _ in ev), 15):
            fail("no dictate-pressed; events: %r" % b.events)
        pressed = next(p for n, p in b.events if n == "dictate-pressed")
        if pressed["source"] != "ctrl-win":
            fail("pressed from %r" % pressed)
        await release()
        if not await b.wait_until(lambda ev: state_seen(ev, "writing"), 15):
            fail("the release did not end the press; events: %r" % b.events)
        heard = await b.answer("dictate_keys_heard")
        if heard["ctrl"] < 1 or heard["win"] < 1 or heard["both"] < 1:
            fail("dictate_keys_heard answered %r" % heard)
        print("pressed %r, heard %r" % (pressed, heard))


def read_display_number(fd, server):
    """The display number that Xvfb writes to its -displayfd pipe, or None within 10 s."""
    text = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            if server.poll() is not None:
                return None
            continue
        chunk = os.read(fd, 16)
        if not chunk:
            break
        text += chunk
        if b"\n" in text:
            break
    text = text.strip()
    return int(text) if text.isdigit() else None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        machine = dict(MIC)
        xvfb = None
        extra = {"MIVO_SIM": os.path.join(tmp, "machine.json"), "PULSE_SERVER": "unix:" + os.path.join(tmp, "no-pulse")}
        if MODE == "sim":
            machine["events"] = [
                {"at": PRESS_AT, "key": "ctrl-left", "down": True}, {"at": PRESS_AT, "key": "win-left", "down": True},
                {"at": PRESS_AT + 1, "key": "win-left", "down": False},
                {"at": PRESS_AT + 1, "key": "ctrl-left", "down": False}]
            extra["MIVO_PLATFORM"] = "sim"
        else:
            if not shutil.which("Xvfb") or not shutil.which("xdotool"):
                print("Xvfb or xdotool is not installed", file=sys.stderr)
                sys.exit(77)
            # The server picks a free display and writes its number to a pipe: no race with other
            # tests starting servers at the same time.
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
            os.close(write_end)
            n = read_display_number(read_end, xvfb)
            os.close(read_end)
            if n is None:
                print("Xvfb did not start", file=sys.stderr)
                sys.exit(77)
            extra["DISPLAY"] = ":%d" % n
        with open(extra["MIVO_SIM"], "w") as f:
            json.dump(machine, f)
        env = private_env(tmp, **extra)
        env.pop("XDG_SESSION_TYPE", None)
        program = subprocess.Popen([MIVO], env=env)
        started = time.monotonic()

        async def sim_press():
            pass

        async def x_keys(action):
            subprocess.run(["xdotool", action, "Control_L", "Super_L"], env={"DISPLAY": extra["DISPLAY"]}, check=True)

        async def x_press():
            await x_keys("keydown")

        async def x_release():
            await asyncio.sleep(0.8)
            await x_keys("keyup")

        try:
            if MODE == "sim":
                asyncio.run(drive(env, program, sim_press, sim_press))
            else:
                asyncio.run(drive(env, program, x_press, x_release))
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
            if xvfb:
                xvfb.terminate()
                xvfb.wait(10)
        if MODE == "sim" and time.monotonic() - started < PRESS_AT:
            fail("finished before the keys were pressed")


main()
