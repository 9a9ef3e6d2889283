"""The stand-in's live channel: a WebSocket of text frames, as the service's.

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import base64
import hashlib
import json
import os
import struct
import threading
import time


class LiveChannel:

    def live_channel(self):
        """The pages' change channel: the token comes as the second offered subprotocol after
        "mivo-live"; "hello" first, "pong" to every "ping"."""
        key = self.headers.get("sec-websocket-key")
        offered = [p.strip() for p in self.headers.get("sec-websocket-protocol", "").split(",") if p.strip()]
        if self.headers.get("upgrade", "").lower() != "websocket" or not key:
            return self.answer(400, {"error": "expected a WebSocket upgrade"})
        if len(offered) < 2 or offered[0] != "mivo-live":
            return self.answer(400, {"error": "offer the subprotocols mivo-live and the token"})
        given = offered[1]
        with self.state.lock:
            known = given in self.state.tokens
        if not (known or self.state.token is None or given == self.state.token):
            return self.answer(401, {"error": "unauthorized"})
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.send_header("Sec-WebSocket-Protocol", "mivo-live")
        self.end_headers()
        self.close_connection = True
        lock = threading.Lock()
        with lock:
            self.ws_send(json.dumps({"t": "hello", "at": int(time.time() * 1000)}))
        with self.state.lock:
            self.state.live[self] = lock
        self.entry["live"] = True
        try:
            while True:
                opcode, data = self.ws_read()
                if opcode == 8:
                    break
                if opcode == 9:
                    with lock:
                        self.ws_send(data, 10)
                elif opcode == 1 and data == b"ping":
                    with lock:
                        self.ws_send("pong")
        except (OSError, ValueError):
            pass
        finally:
            with self.state.lock:
                self.state.live.pop(self, None)

    def ws_send(self, data, opcode=1):
        if isinstance(data, str):
            data = data.encode()
        head = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.wfile.write(head + data)
        self.wfile.flush()

    def ws_read(self):
        def exact(n):
            out = self.rfile.read(n)
            if len(out) != n:
                raise OSError("the socket closed")
            return out
        b0, b1 = exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", exact(8))[0]
        if n > 1 << 20:
            raise ValueError("frame too large")
        mask = exact(4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(exact(n)))
        return b0 & 0x0F, data

    def unsigned(self, split):
        """Requests the pages send without a token: the minimum build, error and usage reports."""
        if split.path == "/v1/min-build" and self.command == "GET":
            return self.answer(200, self.state.config.get("minBuild", {}))
        if self.command != "POST":
            return self.answer(404, {"error": "no such route"})
        doc = self.json_or_400(valid=None)
        if split.path == "/v1/auth/join/send":
            if not isinstance(doc, dict) or not isinstance(doc.get("join"), str) or not doc["join"]:
                return self.answer(400, {"code": "no_invitation", "error": "This invitation cannot be used."})
            return self.answer(200, {"sent": True})
        if split.path == "/v1/auth/join":
            want = self.state.config.get("joinCode", "123456")
            if not isinstance(doc, dict) or doc.get("code") != want:
                return self.answer(400, {"code": "bad_code", "error": "That code is not right."})
            return self.answer(200, self.state.config.get("joinAnswer", {"joined": True}))
        return self.answer(200, {"ok": True})

    def meeting(self, rec, rest):
        """The meeting records the main page keeps on the service."""
        m = self.command
        st = self.state
        if rest == [] and m == "GET":
            with self.held_or_404(st.meetings, rec, "no such recording") as found:
                pass
            audio = st.folder(rec, "audio")
            size = os.path.getsize(audio) if os.path.exists(audio) else 0
            self.answer(200, dict(found, id=rec, audioBytes=size, fragment=False))
            return True
        if rest == [] and m == "PATCH":
            doc = self.json_or_400(log=False)
            with self.held_or_404(st.meetings, rec, "no such recording") as found:
                found.update(doc)
            self.answer(200, {"ok": True})
            return True
        if rest == [] and m == "DELETE":
            with self.held_or_404(st.meetings, rec, "no such recording"):
                del st.meetings[rec]
            self.answer(204, b"")
            return True
        if rest == ["recording"] and m == "POST":
            with self.held_or_404(st.meetings, rec, "no such recording") as found:
                found["status"] = "recording"
            self.answer(200, {"ok": True})
            return True
        if rest == ["still"] and m == "POST":
            doc = self.json_or_400(log=False)
            with self.held_or_404(st.meetings, rec, "no such recording") as found:
                found.setdefault("still", []).append(doc)
            self.answer(200, {"ok": True})
            return True
        return None
