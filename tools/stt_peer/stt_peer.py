#!/usr/bin/python3
"""A local speech-to-text peer for dictation tests: speaks either engine's protocol on 127.0.0.1.

Each connection follows one entry of the script (the n-th connection the n-th entry, the last entry
for all later ones). An entry may hold:
  "refuse": 401            answer the upgrade with this HTTP status instead
  "delay": 6.0             wait this many seconds before answering the upgrade
  "after": {"3": [msg…]}   after the 3rd client frame (counting every frame) send these messages
  "on_finish": [msg…]      when the finish request arrives ({"type":"finalize"} or a chunk with
                           "commit": true) send these messages
  "transcribe": true       on finish, answer with what pocketsphinx hears in the audio received
                           (through --hear, the warm recogniser tools/sphinx_hear, when given, which
                           decodes the audio as it arrives, so that the answer follows the finish
                           within the utterance's last search; else pocketsphinx_continuous, which
                           loads its model and hears the whole audio for every answer). A --hear
                           program that is not there yet (still being built) is started once it
                           appears; until then pocketsphinx_continuous answers.
  "close": {"code": 1008, "reason": "…"}  after the messages of a trigger, close with this code;
           {"code": null} closes without a code; "cut" drops the TCP connection
  "stop_reading": true     never read from this connection (the client's sends stall)
A message is a JSON value (sent as compact text) or {"raw": "text"} for a text frame as given.

Every event is logged as one JSON line to --log: the request (path, headers), each frame the client
sent (text in full, binary as its length and the first bytes in hex), and what was sent back; each
line carries "mono_ns", the monotonic clock when it was written.

Usage: stt_peer.py --engine soniox|elevenlabs --script FILE --log FILE --port-file FILE
                   [--cert FILE --key FILE] [--hear PROGRAM]
"""
import argparse
import asyncio
import concurrent.futures
import http
import json
import os
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import wave

import websockets
import websockets.exceptions


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, choices=["soniox", "elevenlabs"])
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--hear")
    args = ap.parse_args()
    recogniser = WarmRecogniser(args.hear) if args.hear else None
    with open(args.script) as f:
        script = json.load(f)
    if isinstance(script, dict):
        script = [script]
    log = open(args.log, "a", buffering=1)
    state = {"connections": 0}

    def write_log(entry):
        entry["mono_ns"] = time.monotonic_ns()  # the system's monotonic clock, for timing the client
        log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def entry_for(n):
        return script[min(n, len(script) - 1)] if script else {}

    async def process_request(path, headers):
        n = state["connections"]
        state["connections"] += 1
        entry = entry_for(n)
        write_log({"conn": n, "request": path, "headers": {k: v for k, v in headers.raw_items()}})
        if entry.get("delay"):
            await asyncio.sleep(entry["delay"])
        if entry.get("refuse"):
            return http.HTTPStatus(entry["refuse"]), [("Content-Length", "8")], b"refused\n"
        return None

    async def send_all(conn, ws, messages):
        for m in messages:
            text = m["raw"] if isinstance(m, dict) and "raw" in m else json.dumps(m, ensure_ascii=False, separators=(",", ":"))
            write_log({"conn": conn, "sent": text})
            await ws.send(text)

    class Dropping(asyncio.Protocol):
        """Reads what a closed connection's client still sends and drops it, until it closes too;
        then the WebSocket's own protocol learns that the connection is gone."""

        def __init__(self, lost, ws):
            self.lost = lost
            self.ws = ws

        def data_received(self, data):
            pass

        def eof_received(self):
            return False

        def connection_lost(self, exc):
            self.ws.connection_lost(exc)
            if not self.lost.done():
                self.lost.set_result(None)

    async def finish(conn, ws, entry):
        if entry.get("close") == "cut":
            write_log({"conn": conn, "cut": True})
            ws.transport.abort()
            return True
        if isinstance(entry.get("close"), dict):
            # The close frame goes out and the peer sends nothing more: it waits for no answer. Its
            # side of the connection ends after the frame (a FIN), and what the client still sends is
            # read and dropped for up to a second before the socket closes, as a server's does: a
            # socket closed with unread data resets the connection, and the reset can overtake the
            # close frame before the client has read it.
            code = entry["close"].get("code")
            write_log({"conn": conn, "close": code})
            payload = b"" if code is None else struct.pack("!H", code) + entry["close"].get("reason", "").encode()
            await ws.write_frame(True, 0x8, payload)
            transport = ws.transport
            if transport.can_write_eof():
                transport.write_eof()
            lost = asyncio.get_running_loop().create_future()
            transport.set_protocol(Dropping(lost, ws))
            try:
                await asyncio.wait_for(asyncio.shield(lost), 1.0)
            except asyncio.TimeoutError:
                pass
            transport.close()
            return True
        return False

    async def handler(ws, path=None):
        conn = state["connections"] - 1
        entry = entry_for(conn)
        if entry.get("stop_reading"):
            ws.transport.pause_reading()
            await asyncio.sleep(30)
            return
        frames = 0
        audio = bytearray()
        # The utterance the warm recogniser hears as its audio arrives, from the first audio after
        # the start or the last finish.
        utterance = None
        streaming = bool(entry.get("transcribe")) and recogniser is not None

        def heard_audio(data):
            nonlocal utterance
            audio.extend(data)
            if streaming:
                if utterance is None:
                    utterance = recogniser.open()
                recogniser.feed(utterance, data)

        try:
            async for message in ws:
                frames += 1
                if isinstance(message, bytes):
                    heard_audio(message)
                    write_log({"conn": conn, "frame": frames, "binary": len(message), "head": message[:8].hex()})
                else:
                    write_log({"conn": conn, "frame": frames, "text": message})
                is_finish = False
                if isinstance(message, str):
                    try:
                        v = json.loads(message)
                    except ValueError:
                        v = None
                    if isinstance(v, dict):
                        if v.get("type") == "finalize" or v.get("commit") is True:
                            is_finish = True
                        if v.get("message_type") == "input_audio_chunk" and v.get("audio_base_64"):
                            import base64
                            heard_audio(base64.b64decode(v["audio_base_64"]))
                after = entry.get("after", {}).get(str(frames))
                if after is not None:
                    await send_all(conn, ws, after)
                    if await finish(conn, ws, entry):
                        return
                if is_finish:
                    messages = list(entry.get("on_finish", []))
                    if streaming:
                        text = ""
                        if utterance is not None:
                            text = await asyncio.wrap_future(recogniser.finish(utterance))
                            utterance = None
                        audio.clear()
                        messages = transcript_messages(args.engine, text)
                    elif entry.get("transcribe"):
                        pcm = bytes(audio)
                        text = await asyncio.get_running_loop().run_in_executor(None, hear, pcm)
                        messages = transcript_messages(args.engine, text)
                    await send_all(conn, ws, messages)
                    if await finish(conn, ws, entry):
                        return
        except websockets.exceptions.ConnectionClosed as e:
            write_log({"conn": conn, "closed": e.code, "reason": e.reason})
            return
        finally:
            if utterance is not None:
                recogniser.finish(utterance)  # heard to its end, and nobody told
        write_log({"conn": conn, "closed": ws.close_code, "reason": ws.close_reason})

    async def serve():
        context = None
        if args.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
        async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request, ssl=context,
                                    max_size=None, ping_interval=None) as server:
            port = server.sockets[0].getsockname()[1]
            tmp = args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(port))
            os.replace(tmp, args.port_file)
            await asyncio.Future()

    asyncio.run(serve())


class Utterance:
    """One dictation's audio on its way to the warm recogniser: what has come and is not yet
    handed over, all of it (for the one-shot recogniser, when the warm one is not there), whether
    it has ended, and the text heard once it has."""

    def __init__(self):
        self.waiting = []
        self.audio = bytearray()
        self.ended = False
        self.proc = None  # the recogniser that hears it, from its first audio on
        self.started = False
        self.heard = concurrent.futures.Future()


class WarmRecogniser:
    """tools/sphinx_hear started once: the model is loaded before the first dictation arrives, and
    each utterance's audio is handed to it as it arrives, so that it is decoded by the time the
    finish comes. One thread hands the utterances over one after another, in the order they
    began; a later one waits, its audio kept, and is heard at once when its turn comes.

    When the program is not there yet (the build that makes it is still running), a thread waits for
    it and starts it once its file has not changed for a second; dictations that come before are heard by
    pocketsphinx_continuous."""

    SETTLED_SEC = 1.0  # a file unchanged this long is taken as linked

    def __init__(self, program):
        import collections
        import threading
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.order = collections.deque()
        self.program = program
        self.proc = None
        if os.access(program, os.X_OK):
            self.proc = self.start()
            if self.proc is None:
                raise SystemExit("the recogniser %s did not start" % program)
        else:
            print("stt_peer: %s is not built yet; pocketsphinx_continuous hears the dictations until it is"
                  % program, file=sys.stderr, flush=True)
            threading.Thread(target=self.wait_for_program, name="recogniser-wait", daemon=True).start()
        threading.Thread(target=self.hand_over, name="recogniser-feed", daemon=True).start()

    def start(self):
        try:
            proc = subprocess.Popen([self.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        except OSError:
            return None
        if proc.stdout.readline().strip() != b"ready":
            proc.kill()
            proc.wait()
            return None
        return proc

    def wait_for_program(self):
        failed = None
        while True:
            time.sleep(0.25)
            try:
                st = os.stat(self.program)
            except OSError:
                continue
            mark = (st.st_size, st.st_mtime_ns)
            # A linker writing the file keeps its time fresh.
            if mark == failed or time.time() - st.st_mtime < self.SETTLED_SEC or not os.access(self.program, os.X_OK):
                continue
            proc = self.start()
            if proc is None:
                failed = mark  # a file that does not start: wait for the next build of it
                continue
            with self.lock:
                self.proc = proc
            print("stt_peer: %s hears the dictations from now on" % self.program, file=sys.stderr, flush=True)
            return

    def open(self):
        u = Utterance()
        with self.cond:
            self.order.append(u)
            self.cond.notify()
        return u

    def feed(self, u, pcm):
        with self.cond:
            u.waiting.append(bytes(pcm))
            u.audio.extend(pcm)
            self.cond.notify()

    def finish(self, u):
        """The utterance has ended: a future of the text heard in it."""
        with self.cond:
            u.ended = True
            self.cond.notify()
        return u.heard

    def hand_over(self):
        while True:
            with self.cond:
                while not self.order or not (self.order[0].waiting or self.order[0].ended):
                    self.cond.wait()
                u = self.order[0]
                chunks, u.waiting = u.waiting, []
                ended = u.ended
                if not u.started:
                    u.started = True
                    u.proc = self.proc
            text = None
            try:
                if u.proc is not None:
                    for pcm in chunks:
                        u.proc.stdin.write(b"a" + struct.pack("<I", len(pcm)) + pcm)
                    if ended:
                        u.proc.stdin.write(b"e" + struct.pack("<I", 0))
                    u.proc.stdin.flush()
                    if ended:
                        text = u.proc.stdout.readline().decode("utf-8", "replace").strip()
                elif ended:
                    text = hear(bytes(u.audio))
            except (OSError, ValueError) as e:
                print("stt_peer: the recogniser failed (%s); pocketsphinx_continuous hears this dictation" % e,
                      file=sys.stderr, flush=True)
                ended = True
                text = hear(bytes(u.audio))
            if ended:
                with self.cond:
                    self.order.popleft()
                u.heard.set_result(text or "")


def hear(pcm):
    """What pocketsphinx hears in 16 kHz mono 16-bit PCM."""
    if not pcm:
        return ""
    with tempfile.NamedTemporaryFile(suffix=".wav", delete=False) as f:
        name = f.name
    try:
        with wave.open(name, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(pcm)
        # Debian's pocketsphinx ships the recogniser as pocketsphinx_continuous with the en-us model
        # built in; it prints one line per utterance it heard.
        out = subprocess.run(["pocketsphinx_continuous", "-infile", name, "-logfn", "/dev/null"],
                             capture_output=True, text=True, timeout=120)
        return " ".join(line.strip() for line in out.stdout.splitlines() if line.strip())
    finally:
        os.unlink(name)


def transcript_messages(engine, text):
    if engine == "soniox":
        return [{"tokens": [{"text": text, "is_final": True, "language": "en"}, {"text": "<fin>", "is_final": True}]}]
    return [{"message_type": "committed_transcript", "text": text}]


if __name__ == "__main__":
    main()
