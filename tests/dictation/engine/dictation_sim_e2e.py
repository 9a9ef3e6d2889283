#!/usr/bin/python3
"""One dictation through a running `mivo`, end to end, with no keyboard, microphone or account.

The simulated machine's microphone plays words spoken by espeak-ng, and its timed key events hold
left Ctrl and left Win for two seconds. The page (this script, over the browser bridge) arms
dictation, answers the press's ticket with `dictate_connect` pointing at the local speech-to-text
peer (tools/stt_peer), and must receive "dictate-final" with the peer's text and "dictate-kept"
naming a kept file that ffmpeg decodes to the spoken audio; the journal must hold the heard line,
and the engine key must appear in none of the events and not in the journal.
Exit 77 (skipped) when python3-websockets, espeak-ng or ffmpeg is missing.
"""
import array
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from mivo_bridge import Bridge, connect, fail, private_env, read_shell  # noqa: E402

MIVO = sys.argv[1]
PEER = os.path.join(HERE, "..", "..", "..", "tools", "stt_peer", "stt_peer.py")
PRESS_AT, HOLD = 2.5, 2.0
KEY = "planted-key-5e1a"
HEARD = "hello world"
EVENTS = ("dictate-pressed", "dictate-state", "dictate-final", "dictate-kept", "dictate-dropped", "dictate-failed")


def start_peer(tmp):
    script = os.path.join(tmp, "peer-script.json")
    with open(script, "w") as f:
        json.dump({"on_finish": [{"tokens": [{"text": HEARD, "is_final": True, "language": "en"},
                                             {"text": "<fin>", "is_final": True}]}]}, f)
    port_file, log = os.path.join(tmp, "peer-port"), os.path.join(tmp, "peer-log.jsonl")
    peer = subprocess.Popen([sys.executable, PEER, "--engine", "soniox", "--script", script, "--log", log,
                             "--port-file", port_file], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not os.path.exists(port_file):
        if peer.poll() is not None or time.monotonic() > deadline:
            peer.kill()
            fail("the speech-to-text peer did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return peer, int(f.read()), log


def first(b, name):
    return next((p for n, p in b.events if n == name), None)


async def dictate(env, program, peer_port, started):
    port, token = await read_shell(env, program)
    async with connect(port) as ws:
        b = Bridge(ws)
        await b.hello(token)
        for e in EVENTS:
            await b.listen(e)
        if await b.answer("dictate_arm", {"on": True}) is not True:
            fail("dictate_arm did not answer true")
        if time.monotonic() - started >= PRESS_AT:
            fail("dictation was armed only after the simulated keys went down")
        if not await b.wait_until(lambda _: first(b, "dictate-pressed") or first(b, "dictate-failed"), 15):
            fail("no dictate-pressed; events: %r" % b.events)
        pressed = first(b, "dictate-pressed")
        if not pressed:
            fail("the press failed: %r" % b.events)
        if pressed["source"] != "ctrl-win" or pressed["device"] != "Speech Microphone":
            fail("pressed %r" % pressed)
        # The page answers the ticket while the keys are still held, as it does on "dictate-pressed".
        ticket = {"engine": "soniox", "key": KEY, "url": "ws://127.0.0.1:%d/stream" % peer_port}
        if await b.answer("dictate_connect", {"id": pressed["id"], "ticket": ticket, "fallback": "en"}) is not None:
            fail("dictate_connect did not answer null")
        done = lambda: (first(b, "dictate-final") and first(b, "dictate-kept")) or first(b, "dictate-failed")  # noqa
        if not await b.wait_until(lambda _: done(), HOLD + 15):
            fail("no dictate-final and dictate-kept; events: %r" % b.events)
        if first(b, "dictate-failed") or first(b, "dictate-dropped"):
            fail("the dictation failed: %r" % b.events)
        await b.answer("dictate_arm", {"on": False})
        return pressed, first(b, "dictate-final"), first(b, "dictate-kept"), list(b.events)


def decode_mono16k(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                         stdout=subprocess.PIPE, timeout=60)
    if out.returncode != 0:
        return None
    pcm = array.array("h")
    pcm.frombytes(out.stdout)
    return pcm


def check(data, pressed, final, kept, events, peer_log):
    if final["id"] != pressed["id"] or final["text"] != HEARD or final["engine"] != "soniox":
        fail("dictate-final %r" % final)
    hid = final["historyId"]
    if kept["id"] != pressed["id"] or kept["historyId"] != hid or kept["error"] is not None:
        fail("dictate-kept %r (final %r)" % (kept, final))
    # The press held the keys for two seconds; the kept audio holds about that much.
    if not HOLD - 0.5 <= kept["ms"] / 1000.0 <= HOLD + 1.0:
        fail("kept %d ms for a %.1f s press" % (kept["ms"], HOLD))
    ogg = os.path.join(data, "dictations", hid + ".ogg")
    pcm = decode_mono16k(ogg)
    if pcm is None:
        fail("ffmpeg could not decode %s" % ogg)
    seconds = len(pcm) / 16000.0
    if not HOLD - 0.5 <= seconds <= HOLD + 1.0:
        fail("the kept audio decodes to %.2f s" % seconds)
    loud = sum(1 for i in range(0, len(pcm) - 1600, 1600) if max(abs(x) for x in pcm[i:i + 1600]) > 3000)
    if loud < 5:
        fail("the kept audio holds no speech (%d loud 100 ms stretches)" % loud)
    with open(os.path.join(data, "dictations.jsonl")) as f:
        journal_text = f.read()
    lines = [json.loads(l) for l in journal_text.splitlines()]
    heard = [l for l in lines if l.get("id") == hid and "heard" in l]
    if len(heard) != 1 or heard[0]["heard"] != HEARD or heard[0]["language"] != "en":
        fail("the journal holds %r" % lines)
    if not any(l.get("id") == hid and l.get("audio") == "dictations/%s.ogg" % hid for l in lines):
        fail("the journal has no kept line: %r" % lines)
    # The peer received the press's speech as 100 ms frames and the finish request.
    with open(peer_log) as f:
        frames = [json.loads(l) for l in f]
    audio = sum(1 for e in frames if e.get("binary") == 3200)
    if audio < 15 or not any(e.get("text") == '{"type":"finalize"}' for e in frames):
        fail("the peer saw %d audio frames: %r" % (audio, frames[:3]))
    # The key went only into the handshake.
    if KEY in json.dumps(events) or KEY in journal_text:
        fail("the engine key leaked into an event or the journal")
    print("final %r; kept %d ms, decoded %.2f s, %d loud stretches; %d frames at the peer"
          % (final["text"], kept["ms"], seconds, loud, audio))


def main():
    for tool in ("espeak-ng", "ffmpeg"):
        if not shutil.which(tool):
            print("%s is not installed" % tool, file=sys.stderr)
            sys.exit(77)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "140", "-w", wav,
                        "hello world, this is a dictation from the simulated microphone"], check=True)
        machine = {
            "inputs": [{"id": "mic", "name": "Speech Microphone", "rate": 22050, "channels": 1,
                        "signal": {"wav": wav}}],
            "defaultInput": "mic",
            "events": [{"at": PRESS_AT, "key": "ctrl-left", "down": True},
                       {"at": PRESS_AT, "key": "win-left", "down": True},
                       {"at": PRESS_AT + HOLD, "key": "win-left", "down": False},
                       {"at": PRESS_AT + HOLD, "key": "ctrl-left", "down": False}],
        }
        with open(os.path.join(tmp, "machine.json"), "w") as f:
            json.dump(machine, f)
        peer, peer_port, peer_log = start_peer(tmp)
        env = private_env(tmp, MIVO_PLATFORM="sim", MIVO_SIM=os.path.join(tmp, "machine.json"),
                          PULSE_SERVER="unix:" + os.path.join(tmp, "no-pulse"))
        program = subprocess.Popen([MIVO], env=env)
        started = time.monotonic()
        try:
            pressed, final, kept, events = asyncio.run(dictate(env, program, peer_port, started))
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
            peer.terminate()
            peer.wait(10)
        check(os.path.join(tmp, "data", "app.mivo.desktop"), pressed, final, kept, events, peer_log)


main()
