#!/usr/bin/python3
"""What another user or another local process can do to a running Mivo, end to end.

Starts the local service stand-in and `mivo` (browser shell, simulated machine) with the usual
umask 022 and the usual open-file limit (1 024 soft, 8 192 hard), over a data folder that an older
run left open to everyone (folders 0755, files 0644). Then:
- the data folder's old folders and files are the person's alone (0700, 0600), a link in it and
  what it points to outside are left as they are, and the desktop entry and the icon outside it
  stay readable;
- 1 100 connections to the browser shell's port that never send anything do not keep a real page
  out, start_capture does not fail for want of descriptors, and the recording's files are private;
  none of those connections is still open a few seconds later;
- while `sign_in` waits, 500 connections to its listener that each send part of a request and then
  nothing do not keep the browser's return out: `sign_in` answers with the account;
- the opener's own words on standard error (which name the sign-in address) never reach Mivo's.
Exit 77 (skipped) when the websockets module is missing.
"""
import asyncio
import http.client
import json
import os
import resource
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mivo_bridge import Bridge, connect, desk_machine, fail, private_env, read_shell, start_standin  # noqa: E402

MIVO, STANDIN = sys.argv[1], sys.argv[2]
IDLE_BRIDGE_CONNECTIONS = 1100
HALF_OPEN_SIGN_IN_CONNECTIONS = 500
MACHINE = desk_machine()
# As xdg-open says it on a machine where no browser can be opened: the address on standard error.
OPENER = """#!/bin/sh
printf '%%s\\n' "$1" > '%s'
echo "xdg-open: no method available for opening '$1'" >&2
echo "opening $1"
exit 3
"""


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def expect_mode(path, wanted):
    if mode(path) != wanted:
        fail("%s is %o, not %o" % (path, mode(path), wanted))


def leave_an_open_data_folder(data, outside):
    """What an older run left behind under umask 022, and a link to a file of another folder."""
    os.makedirs(os.path.join(data, "recordings", "allday", "pieces"), mode=0o755)
    os.makedirs(os.path.join(data, "dictations"), mode=0o755)
    for name in ("recordings/old.ogg", "recordings/allday/pieces/1.ogg", "dictations/18bcfe56800-d7.ogg",
                 "dictations.jsonl"):
        with open(os.path.join(data, name), "w") as f:
            f.write("x")
    for folder, _, files in os.walk(data):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    with open(outside, "w") as f:
        f.write("not Mivo's")
    os.chmod(outside, 0o644)
    os.symlink(outside, os.path.join(data, "linked"))


def check_the_data_folder(data, outside, xdg_data):
    for folder, dirs, files in os.walk(data):
        expect_mode(folder, 0o700)
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                expect_mode(path, 0o600)
    if not os.path.islink(os.path.join(data, "linked")):
        fail("the link in the data folder is gone")
    expect_mode(outside, 0o644)
    expect_mode(os.path.join(xdg_data, "icons", "hicolor", "scalable", "apps", "app.mivo.desktop.svg"), 0o644)
    expect_mode(os.path.join(xdg_data, "applications", "mivo.desktop"), 0o644)


def get_page(port, limit=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
    try:
        conn.request("GET", "/index.html?window=main", headers={"Host": "127.0.0.1:%d" % port})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def still_open(sockets, limit):
    """The sockets that the other end has not closed within `limit` seconds."""
    deadline = time.monotonic() + limit
    left = list(sockets)
    while left and time.monotonic() < deadline:
        waiting = []
        for s in left:
            try:
                if s.recv(1) != b"":
                    waiting.append(s)  # it said something: it is still open
            except BlockingIOError:
                waiting.append(s)
            except OSError:
                pass  # reset: closed
        left = waiting
        if left:
            time.sleep(0.1)
    return left


def knock(port, count, first_bytes=b""):
    """`count` connections to 127.0.0.1:port, each sending `first_bytes` and then nothing."""
    out = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if first_bytes:
            s.sendall(first_bytes)
        s.setblocking(False)
        out.append(s)
    return out


async def answer_of(ws, cid, limit):
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("no answer to call %d within %d s" % (cid, limit))
        try:
            msg = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            continue
        if msg.get("id") == cid:
            return msg


async def crowded_bridge(env, port, token, data):
    """Gives the idle connections, which the caller checks later: they close within a few seconds."""
    async with connect(port) as ws:
        page = Bridge(ws)  # the main page, open before the crowd comes
        await page.hello(token)
        await page.answer("plugin:capture|capture_status")
        idle = knock(port, IDLE_BRIDGE_CONNECTIONS)
        try:
            # A page opened now is served and its bridge answers.
            try:
                status, body = get_page(port)
            except OSError as e:
                fail("the main page did not answer beside %d idle connections: %s" % (len(idle), e))
            if status != 200 or b"<html" not in body.lower():
                fail("the main page answered %d beside %d idle connections" % (status, len(idle)))
            try:
                async with connect(port) as later:
                    b = Bridge(later)
                    await b.hello(token)
                    await b.answer("plugin:capture|capture_status")
            except (OSError, asyncio.TimeoutError) as e:
                fail("a new bridge beside %d idle connections failed: %r" % (len(idle), e))
            r = await page.capture("start_capture", {"payload": {"meetingId": "crowded"}})
            if "ok" not in r:
                fail("start_capture beside %d idle connections answered %r" % (len(idle), r))
            path = r["ok"]["path"]
            await asyncio.sleep(0.5)
            await page.answer("plugin:capture|stop_capture")
            expect_mode(path, 0o600)
            check_the_data_folder(data, env["MIVO_TEST_OUTSIDE"], env["XDG_DATA_HOME"])
        except BaseException:
            for s in idle:
                s.close()
            raise
    return idle


def check_closed(idle, began):
    try:
        left = still_open(idle, 10 - (time.monotonic() - began))
        if left:
            fail("%d of %d connections without a token are still open after %.1f s"
                 % (len(left), len(idle), time.monotonic() - began))
        print("%d idle connections closed within %.1f s" % (len(idle), time.monotonic() - began))
    finally:
        for s in idle:
            s.close()


def read_text(path):
    with open(path) as f:
        return f.read()


async def crowded_sign_in(ws, standin_port, opened):
    cid = 500
    await ws.send(json.dumps({"id": cid, "cmd": "sign_in", "args": {
        "apiBase": "http://127.0.0.1:%d" % standin_port, "deviceName": "doors", "provider": "google"}}))
    deadline = time.monotonic() + 15
    while not (os.path.exists(opened) and read_text(opened).endswith("\n")):
        if time.monotonic() > deadline:
            fail("the opener was never started")
        await asyncio.sleep(0.05)
    address = read_text(opened).strip()
    redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["redirect_uri"][0]
    door = urllib.parse.urlsplit(redirect).port
    half_open = knock(door, HALF_OPEN_SIGN_IN_CONNECTIONS, b"GET /callback?code=")
    try:
        # The browser: the service's page sends it back to the door, which it then asks at once.
        split = urllib.parse.urlsplit(address)
        conn = http.client.HTTPConnection("127.0.0.1", standin_port, timeout=10)
        conn.request("GET", split.path + "?" + split.query)
        back = conn.getresponse()
        back.read()
        conn.close()
        if back.status != 303:
            fail("the stand-in's authorize answered %d" % back.status)
        target = urllib.parse.urlsplit(back.getheader("Location"))
        conn = http.client.HTTPConnection("127.0.0.1", door, timeout=10)
        try:
            conn.request("GET", target.path + "?" + target.query)
            page = conn.getresponse()
            text = page.read().decode()
        except OSError as e:
            fail("the browser's return beside %d half-open connections failed: %s" % (len(half_open), e))
        finally:
            conn.close()
        if page.status != 200 or "Mivo is finishing signing you in." not in text:
            fail("the browser's return was answered %d %r" % (page.status, text))
        r = await answer_of(ws, cid, 20)
        if "ok" not in r or not r["ok"].get("token"):
            fail("sign_in beside %d half-open connections answered %r" % (len(half_open), r))
    finally:
        for s in half_open:
            s.close()


async def drive(env, program, standin_port, opened):
    port, token = await read_shell(env, program)
    began = time.monotonic()
    idle = await crowded_bridge(env, port, token, os.path.join(env["XDG_DATA_HOME"], "app.mivo.desktop"))
    try:
        async with connect(port) as ws:
            b = Bridge(ws)
            await b.hello(token)
            await crowded_sign_in(ws, standin_port, opened)
    except BaseException:
        for s in idle:
            s.close()
        raise
    check_closed(idle, began)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        await ws.send('{"id":999,"cmd":"request_quit","args":{}}')
    try:
        program.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail("the program did not quit")


def usual_limits():
    os.umask(0o022)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    hard = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def main():
    # This side holds 1 600 sockets at most.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard == resource.RLIM_INFINITY else min(hard, 65536), hard))
    with tempfile.TemporaryDirectory(prefix="mivo-doors-") as tmp:
        standin, standin_port = start_standin(STANDIN, os.path.join(tmp, "store"))
        machine = os.path.join(tmp, "machine.json")
        with open(machine, "w") as f:
            json.dump(MACHINE, f)
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(tmp, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(OPENER % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=machine, MIVO_CALLBACK_PORTS="0",
                          PATH=bin_dir + ":/usr/bin:/bin", MIVO_TEST_OUTSIDE=os.path.join(tmp, "outside.txt"))
        leave_an_open_data_folder(os.path.join(env["XDG_DATA_HOME"], "app.mivo.desktop"), env["MIVO_TEST_OUTSIDE"])
        program = subprocess.Popen([MIVO], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=usual_limits)
        try:
            asyncio.run(drive(env, program, standin_port, opened))
        finally:
            for p in (program, standin):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        out = program.stdout.read().decode(errors="replace") + program.stderr.read().decode(errors="replace")
        if "/oauth/authorize" in out or "code_challenge" in out:
            fail("the sign-in address reached the program's output: %r" % out[-2000:])
    print("ok")


main()
