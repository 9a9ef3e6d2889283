#!/usr/bin/env python3
"""Local stand-in for the Mivo service's recording endpoints, for tests and benchmarks.

Listens on 127.0.0.1 only, stores what it receives under --store so a test can compare
bytes, answers like the service does, and takes scripted faults per route. See README.md.
"""

import argparse
import base64
import email.parser
import email.policy
import hashlib
import json
import math
import os
import re
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = 1 << 20          # bytes read from a request body at a time
JSON_LIMIT = 1 << 20     # largest JSON body the stand-in reads
DEFAULT_MAX_CHUNK = 8 << 20
LOG_LIMIT = 10000


# The linking doors and the name each is shown under in the provider page's address.
DOORS = {
    "/v1/identities": "identities",
    "/v1/me/summary-hook/slack": "slack",
    "/v1/teams/connect": "teams",
    "/v1/mailbox/connect": "mailbox",
    "/v1/calendars/connect": "calendars",
}

# What the browser brings back from each door's provider page: the code the page claims it with,
# under the name of its kind, as the service's own return does.
CLAIM_KEYS = {
    "identities": "link_claim",
    "slack": "slack_claim",
    "teams": "teams_claim",
    "mailbox": "mailbox_claim",
    "calendars": "calendar_claim",
}

# The claim request of each kind (POST with {"code"}), by the door whose codes it takes.
CLAIMS = {
    "/v1/identities/claim": "identities",
    "/v1/me/summary-hook/slack/claim": "slack",
    "/v1/teams/claim": "teams",
    "/v1/mailbox/claim": "mailbox",
    "/v1/calendars/claim": "calendars",
}

# The e-mail address of the stand-in's provider account, named in a calendar's return and listing.
PROVIDER_ACCOUNT = "standin@example.com"


def loopback_callback(uri):
    """Only the program's own loopback callback is a place to send the browser back to."""
    parts = urllib.parse.urlsplit(uri)
    return parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.path == "/callback"


class Dropped(Exception):
    """The connection was cut on purpose; nothing more is written."""


UNSIGNED = ("/v1/min-build", "/v1/diag", "/v1/usage", "/v1/auth/join", "/v1/auth/join/send")


def loopback_origin(origin):
    """The program's own pages: the browser shell's loopback address, or the GTK shell's scheme."""
    if origin == "mivo-ui://app":
        return True
    parts = urllib.parse.urlsplit(origin)
    return parts.scheme == "http" and parts.hostname == "127.0.0.1"


def safe_name(text):
    """A file name for an id: letters, digits, "-" and "_" stay, every other byte is %XX."""
    out = []
    for b in text.encode("utf-8", "surrogateescape"):
        c = chr(b)
        out.append(c if (c.isascii() and c.isalnum()) or c in "-_" else "%%%02X" % b)
    return "".join(out) or "%00"


class State:
    def __init__(self, store, token, config):
        # Reentrant: a route may answer while it holds the lock, and the answer notes its status.
        self.lock = threading.RLock()
        self.store = store
        self.token = token
        self.config = dict(config)
        self.faults = []
        self.log = []
        self.last_activity = time.monotonic()
        # recording id -> {"streams": {stream: [chunk sizes]}}
        self.streams = {}
        # upload id -> {"recording", "piece", "total", "partSize", "parts", "have": set, "mime"}
        self.uploads = {}
        # authorization code -> {"challenge", "redirect_uri", "provider", "used"}
        self.codes = {}
        # access tokens handed out by /oauth/token
        self.tokens = set()
        # meetings the pages created: recording id -> the fields sent and changed
        self.meetings = {}
        self.asked = []  # the questions asked, oldest first
        # dictation history uploads: history id -> the fields sent (the sound as its byte count)
        self.dictations = {}
        self.words = []  # words added to the account's vocabulary, oldest first
        self.device = None  # the last dictation device report (PUT /v1/me/dictation/device)
        # codes the provider page handed back: code -> {"door", "provider", "account", "used"}
        self.claims = {}
        self.calendars = []  # the calendars connected, oldest first: {"id", "provider", "email"}
        self.identities = []  # the sign-ins linked, oldest first: {"id", "provider"}
        self.tickets = 0  # dictation tickets handed out
        self.reports = 0  # problem reports received
        # open "/v1/live" sockets: handler -> its send lock
        self.live = {}

    def folder(self, recording, *parts):
        path = os.path.join(self.store, "recordings", safe_name(recording), *parts)
        return path

    def take_fault(self, method, target):
        with self.lock:
            for rule in self.faults:
                if rule.get("method") and rule["method"].upper() != method:
                    continue
                if not re.search(rule.get("path", ""), target):
                    continue
                if rule.get("skip", 0) > 0:
                    rule["skip"] -= 1
                    continue
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return dict(rule)
        return None


class HeldBody:
    """A request body read ahead into `held`, then the connection's stream as it goes on."""

    def __init__(self, held, stream):
        self.held = held
        self.stream = stream

    def read(self, n=-1):
        data = self.held.read(n)
        if not data:
            return self.stream.read(n)
        return data

    def close(self):
        self.held.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Answers go out at once: with Nagle's algorithm a header block and its body in two writes
    # wait for the client's delayed ACK (about 40 ms per request on a kept-alive connection).
    disable_nagle_algorithm = True
    server_version = "mivo-standin"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):  # quiet: the request log holds what tests need
        pass

    # ---- plumbing -------------------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def body_length(self):
        value = self.headers.get("content-length")
        if value is None:
            return 0
        try:
            n = int(value)
        except ValueError:
            raise ValueError("bad content-length")
        if n < 0:
            raise ValueError("bad content-length")
        return n

    def read_body_into(self, sink, length, drop_after=None):
        """Reads `length` body bytes into `sink` (a file or None); cuts the connection after
        `drop_after` bytes when given."""
        left = length
        got = 0
        while left > 0:
            want = min(BLOCK, left)
            if drop_after is not None:
                want = min(want, max(drop_after - got, 0))
                if want == 0:
                    self.drop()
            data = self.rfile.read(want)
            if not data:
                raise Dropped()
            if sink is not None:
                sink.write(data)
            got += len(data)
            left -= len(data)
        if drop_after is not None:
            self.drop()
        self.body_read = True
        return got

    def read_json(self):
        n = self.body_length()
        if n > JSON_LIMIT:
            self.discard_body()
            return None, "body too long"
        data = self.rfile.read(n) if n else b""
        self.body_read = True
        try:
            return json.loads(data.decode("utf-8")), None
        except (ValueError, UnicodeDecodeError) as e:
            return None, "not JSON: %s" % e

    def hold_body(self):
        """Reads the whole body now (on disk past 1 MiB) and lets the route read it afterwards as
        it came, so that a delayed answer is the route's own."""
        if getattr(self, "body_read", False):
            return
        held = tempfile.SpooledTemporaryFile(max_size=BLOCK, dir=self.state.store)
        self.read_body_into(held, self.body_length())
        held.seek(0)
        self.body_read = False
        self.rfile = HeldBody(held, self.rfile)

    def discard_body(self):
        if not getattr(self, "body_read", False):
            self.read_body_into(None, self.body_length())

    def drop(self):
        """Resets the connection (RST) so the client sees it break."""
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.connection.close()
        self.close_connection = True
        raise Dropped()

    def answer_without_end(self, status, claimed):
        """A hostile answer: the status and a body that does not end within any bound the client
        keeps: a Content-Length of `claimed` bytes, or (without one) a chunked body that never ends.
        Body bytes are sent until the client gives up and closes the connection."""
        self.discard_body()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if claimed is not None:
            self.send_header("Content-Length", str(int(claimed)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b'{"status":"received"}' + b" " * 65515
        sent = 0
        try:
            while claimed is None or sent + len(piece) <= int(claimed):
                if claimed is None:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        self.close_connection = True

    def answer(self, status, body=b"", content_type="application/json", headers=None, cut_after=None):
        """Answers; with cut_after, only that many body bytes follow the full headers and the
        connection closes, so the client has the status but not the whole body."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        elif isinstance(body, str):
            body = body.encode()
        try:
            self.discard_body()
        except (ValueError, Dropped):
            self.close_connection = True
        self.send_response(status)
        if getattr(self, "entry", None) is not None:
            with self.state.lock:
                self.entry["status"] = status
        if body:
            self.send_header("Content-Type", content_type)
        origin = self.headers.get("origin")
        if origin and loopback_origin(origin):
            # The pages call from the program's own loopback address.
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Expose-Headers", "x-mivo-region")
            self.send_header("Vary", "Origin")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status != 204 and status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut_after is not None:
            self.wfile.write(body[:max(0, cut_after)])
            self.wfile.flush()
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(body)

    # ---- dispatch ---------------------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_OPTIONS(self):
        """The browser's preflight for the pages' own requests: never logged, needs no token."""
        self.body_read = False
        origin = self.headers.get("origin", "")
        if not loopback_origin(origin):
            return self.answer(403, {"error": "only the loopback pages may call"})
        return self.answer(204, b"", headers={
            "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE",
            "Access-Control-Allow-Headers": "authorization, content-type, x-mivo-lang",
            "Access-Control-Max-Age": "600",
        })

    def dispatch(self):
        stream = self.rfile
        try:
            self.dispatch_request()
        finally:
            if self.rfile is not stream:
                self.rfile.close()
                self.rfile = stream

    def dispatch_request(self):
        self.body_read = False
        self.entry = None
        state = self.state
        with state.lock:
            state.last_activity = time.monotonic()
        split = urllib.parse.urlsplit(self.path)
        try:
            if split.path.startswith("/_standin/"):
                return self.control(split.path[len("/_standin/"):])
            self.record(split)
            rule = state.take_fault(self.command, self.path)
            if rule is not None and self.apply_fault(rule):
                return
            if split.path in ("/oauth/authorize", "/oauth/token", "/oauth/provider"):
                return self.oauth(split)
            if split.path in UNSIGNED:
                return self.unsigned(split)
            if split.path == "/v1/live" and self.command == "GET":
                return self.live_channel()
            if not self.authorized():
                return self.answer(401, {"error": "unauthorized"})
            if split.path in DOORS or split.path == "/v1/me":
                return self.account(split)
            self.route(split)
        except Dropped:
            self.close_connection = True
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True
        except ValueError as e:
            self.close_connection = True
            self.answer(400, {"error": str(e)})

    def record(self, split):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "contentLength": self.headers.get("content-length"),
        }
        self.entry = entry
        with self.state.lock:
            self.state.log.append(entry)
            if len(self.state.log) > LOG_LIMIT:
                del self.state.log[0]

    def apply_fault(self, rule):
        """Plays a scripted fault; True when it answered (or cut) the request itself."""
        if rule.get("delayBeforeBody"):
            time.sleep(float(rule["delayBeforeBody"]))
        if "dropAfterBytes" in rule:
            self.read_body_into(None, self.body_length(), drop_after=int(rule["dropAfterBytes"]))
        if rule.get("dropBeforeAnswer"):
            self.discard_body()
            self.drop()
        if rule.get("delay"):
            self.hold_body()
            time.sleep(float(rule["delay"]))
        if "status" in rule and ("claimLength" in rule or rule.get("endlessBody")):
            self.answer_without_end(int(rule["status"]), rule.get("claimLength"))
            return True
        if "status" in rule:
            body = rule.get("body", "")
            if "bodyBytes" in rule:
                body = b"x" * int(rule["bodyBytes"])
            cut = rule.get("cutBodyAfter")
            self.answer(int(rule["status"]), body, rule.get("contentType", "text/plain"),
                        rule.get("headers"), None if cut is None else int(cut))
            return True
        return False

    def authorized(self):
        value = self.headers.get("authorization", "")
        if not value.startswith("Bearer ") or not value[len("Bearer "):]:
            return False
        given = value[len("Bearer "):]
        with self.state.lock:
            if given in self.state.tokens:
                return True
        return self.state.token is None or given == self.state.token

    # ---- control ----------------------------------------------------------------------

    def control(self, what):
        state = self.state
        if what == "live" and self.command == "POST":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict) or not isinstance(doc.get("kind"), str):
                return self.answer(400, {"error": err or "expected {\"kind\": text}"})
            message = json.dumps({"t": "changed", "kind": doc["kind"], "at": int(time.time() * 1000)})
            with state.lock:
                sockets = list(state.live.items())
            for handler, lock in sockets:
                with lock:
                    try:
                        handler.ws_send(message)
                    except OSError:
                        pass
            return self.answer(200, {"sent": len(sockets)})
        if what == "dictations" and self.command == "GET":
            with state.lock:
                held = {"dictations": dict(state.dictations), "words": list(state.words), "device": state.device,
                        "tickets": state.tickets}
            return self.answer(200, held)
        if what == "meetings" and self.command == "GET":
            with state.lock:
                meetings = dict(state.meetings)
            return self.answer(200, meetings)
        if what == "health" and self.command == "GET":
            return self.answer(200, {"ok": True})
        if what == "log" and self.command == "GET":
            # Copies, taken under the lock: an answer notes its status in its entry as it goes.
            with state.lock:
                log = [dict(e) for e in state.log]
            return self.answer(200, log)
        if what == "faults" and self.command == "POST":
            doc, err = self.read_json()
            if err or not isinstance(doc, list):
                return self.answer(400, {"error": err or "expected a list of faults"})
            with state.lock:
                state.faults = doc
            return self.answer(200, {"ok": True})
        if what == "config" and self.command == "POST":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict):
                return self.answer(400, {"error": err or "expected an object"})
            with state.lock:
                state.config.update(doc)
            return self.answer(200, {"ok": True})
        if what == "reset" and self.command == "POST":
            with state.lock:
                state.faults = []
                state.log = []
            return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "no such control"})

    # ---- sign-in and linking ------------------------------------------------------------

    def back_to(self, redirect_uri, pairs):
        """Sends the browser back to the program's loopback address with `pairs` as its query."""
        location = redirect_uri + ("&" if "?" in redirect_uri else "?") + urllib.parse.urlencode(pairs)
        return self.answer(303, b"", headers={"Location": location})

    def scripted_return(self, key, state, code, code_key="code", more=()):
        """The query the browser brings back, as the setting `key` scripts it:
        {"error", "error_description", "state": "keep"|"other"|"drop", "code": false, "extra": "k=v&..."}.
        The code goes under `code_key`, followed by the pairs `more`."""
        plan = self.state.config.get(key) or {}
        pairs = []
        if plan.get("code", True) and code is not None:
            pairs.append((code_key, code))
            pairs.extend(more)
        mode = plan.get("state", "keep")
        if mode == "keep" and state is not None:
            pairs.append(("state", state))
        elif mode == "other":
            pairs.append(("state", "not-" + (state or "")))
        for k in ("error", "error_description", "link_error", "slack_error"):
            if k in plan:
                pairs.append((k, plan[k]))
        extra = plan.get("extra")
        if extra:
            pairs.extend(urllib.parse.parse_qsl(extra, keep_blank_values=True))
        return pairs

    def oauth(self, split):
        query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        if split.path == "/oauth/authorize" and self.command == "GET":
            missing = [k for k in ("client_id", "redirect_uri", "response_type", "code_challenge",
                                   "code_challenge_method", "state", "provider") if k not in query]
            if missing or query["client_id"] != "mivo-desktop" or query["response_type"] != "code" \
                    or query["code_challenge_method"] != "S256" or not loopback_callback(query["redirect_uri"]):
                return self.answer(400, {"error": "invalid_request", "missing": missing}, )
            code = secrets.token_urlsafe(24)
            with self.state.lock:
                self.state.codes[code] = {"challenge": query["code_challenge"], "used": False,
                                          "redirect_uri": query["redirect_uri"], "provider": query["provider"]}
            return self.back_to(query["redirect_uri"], self.scripted_return("signInReturn", query["state"], code))
        if split.path == "/oauth/provider" and self.command == "GET":
            if not loopback_callback(query.get("redirect_uri", "")):
                return self.answer(400, {"error": "invalid_request"})
            # The provider's answer as the service passes it on: a claim code of the door's kind
            # (a calendar's with the provider account it reads), and the link's state.
            door = query.get("door", "identities")
            code = secrets.token_urlsafe(12)
            with self.state.lock:
                self.state.claims[code] = {"door": door, "provider": query.get("provider") or "google",
                                           "account": query.get("hint") or PROVIDER_ACCOUNT, "used": False}
            more = [("calendar_account", query.get("hint") or PROVIDER_ACCOUNT)] if door == "calendars" else []
            return self.back_to(query["redirect_uri"],
                                self.scripted_return("linkReturn", query.get("state"), code,
                                                     CLAIM_KEYS.get(door, "code"), more))
        if split.path == "/oauth/token" and self.command == "POST":
            n = self.body_length()
            if n > JSON_LIMIT:
                return self.answer(413, {"error": "too large"})
            raw = self.rfile.read(n).decode("utf-8", "replace") if n else ""
            self.body_read = True
            with self.state.lock:
                self.entry["body"] = raw
            form = urllib.parse.parse_qsl(raw, keep_blank_values=True)
            fields = dict(form)
            with self.state.lock:
                grant = self.state.codes.get(fields.get("code", ""))
                fresh = grant is not None and not grant["used"]
                if fresh:
                    grant["used"] = True
            if fields.get("grant_type") != "authorization_code" or fields.get("client_id") != "mivo-desktop":
                return self.answer(400, {"error": "invalid_request", "error_description": "not an authorization code"})
            if not fresh or grant["redirect_uri"] != fields.get("redirect_uri"):
                return self.answer(400, {"error": "invalid_grant", "error_description": "unknown or used code"})
            digest = hashlib.sha256(fields.get("code_verifier", "").encode("ascii", "replace")).digest()
            if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != grant["challenge"]:
                return self.answer(400, {"error": "invalid_grant", "error_description": "the verifier does not match"})
            token = self.state.token or secrets.token_urlsafe(32)
            with self.state.lock:
                self.state.tokens.add(token)
            return self.answer(200, {"access_token": token, "token_type": "Bearer"})
        return self.answer(404, {"error": "no such route"})

    def account(self, split):
        if split.path == "/v1/me":
            if self.command != "GET":
                return self.answer(404, {"error": "no such route"})
            with self.state.lock:
                me = self.state.config.get("me")
                me = dict(me) if isinstance(me, dict) else {}
                me["user"] = self.state.config.get("user", {"id": "u1", "name": "Stand-in"})
            return self.answer(200, me)
        if self.command != "POST":
            return self.answer(404, {"error": "no such route"})
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        if err or not isinstance(doc, dict):
            return self.answer(400, {"error": err or "expected an object"})
        if doc.get("client_id") != "mivo-desktop" or not loopback_callback(doc.get("redirect_uri", "")):
            return self.answer(400, {"error": "bad client_id or redirect_uri"})
        pairs = [("redirect_uri", doc["redirect_uri"]), ("door", DOORS[split.path])]
        for k in ("provider", "hint"):
            if isinstance(doc.get(k), str) and doc[k]:
                pairs.append((k, doc[k]))
        if isinstance(doc.get("state"), str):
            pairs.append(("state", doc["state"]))
        host = self.headers.get("host", "127.0.0.1")
        url = self.state.config.get("linkUrl") or ("http://%s/oauth/provider?%s" % (host, urllib.parse.urlencode(pairs)))
        return self.answer(200, {"url": url})

    # ---- the live channel (a WebSocket: text frames only) ------------------------------------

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
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        if err:
            return self.answer(400, {"error": err})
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
            with st.lock:
                found = st.meetings.get(rec)
            if found is None:
                self.answer(404, {"error": "no such recording"})
                return True
            audio = st.folder(rec, "audio")
            size = os.path.getsize(audio) if os.path.exists(audio) else 0
            self.answer(200, dict(found, id=rec, audioBytes=size, fragment=False))
            return True
        if rest == [] and m == "PATCH":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict):
                self.answer(400, {"error": err or "expected an object"})
                return True
            with st.lock:
                if rec not in st.meetings:
                    self.answer(404, {"error": "no such recording"})
                    return True
                st.meetings[rec].update(doc)
            self.answer(200, {"ok": True})
            return True
        if rest == [] and m == "DELETE":
            with st.lock:
                gone = st.meetings.pop(rec, None)
            self.answer(204 if gone is not None else 404, b"" if gone is not None else {"error": "no such recording"})
            return True
        if rest == ["recording"] and m == "POST":
            with st.lock:
                if rec not in st.meetings:
                    self.answer(404, {"error": "no such recording"})
                    return True
                st.meetings[rec]["status"] = "recording"
            self.answer(200, {"ok": True})
            return True
        if rest == ["still"] and m == "POST":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict):
                self.answer(400, {"error": err or "expected an object"})
                return True
            with st.lock:
                if rec not in st.meetings:
                    self.answer(404, {"error": "no such recording"})
                    return True
                st.meetings[rec].setdefault("still", []).append(doc)
            self.answer(200, {"ok": True})
            return True
        return None

    # ---- linking, calendars and the person's accounts -----------------------------------

    def claim(self, door):
        """Finishes a link or a connection with the code its provider page handed back: each code
        once, and only at the claim of its own kind."""
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        if err or not isinstance(doc, dict) or not isinstance(doc.get("code"), str):
            return self.answer(400, {"error": err or "a code is needed"})
        with self.state.lock:
            held = self.state.claims.get(doc["code"])
            fresh = held is not None and not held["used"] and held["door"] == door
            if fresh:
                held["used"] = True
        if not fresh:
            return self.answer(400, {"error": "This link has expired. Start it again.", "detail": {"code": "bad_claim"}})
        if door == "calendars":
            with self.state.lock:
                row = {"id": "cal-%d" % (len(self.state.calendars) + 1), "provider": held["provider"].capitalize(),
                       "email": held["account"]}
                self.state.calendars.append(row)
            return self.answer(200, {"calendar": row})
        if door == "identities":
            with self.state.lock:
                row = {"id": "id-%d" % (len(self.state.identities) + 1), "provider": held["provider"]}
                self.state.identities.append(row)
            return self.answer(200, {"identity": row, "provider": held["provider"]})
        return self.answer(200, {"ok": True, "provider": held["provider"]})

    def calendars(self, rest):
        """The connected calendars: the list, and removing one."""
        m = self.command
        if rest == [] and m == "GET":
            with self.state.lock:
                rows = list(self.state.calendars)
            return self.answer(200, {"calendars": rows})
        if len(rest) == 1 and rest[0] and m == "DELETE":
            with self.state.lock:
                before = len(self.state.calendars)
                self.state.calendars = [c for c in self.state.calendars if c["id"] != rest[0]]
                gone = len(self.state.calendars) < before
            return self.answer(204, b"") if gone else self.answer(404, {"error": "no such calendar"})
        return self.answer(404, {"error": "no such route"})

    def accounts(self, rest):
        """The person's accounts: the stand-in holds one, the signed-in account itself."""
        m = self.command
        with self.state.lock:
            user = self.state.config.get("user", {"id": "u1", "name": "Stand-in"})
            meetings = set(self.state.meetings)
            asked = {a["id"] for a in self.state.asked}
        uid = user.get("id") if isinstance(user, dict) else None
        if rest == [] and m == "GET":
            return self.answer(200, {"accounts": [user], "signin": uid, "open": uid})
        if rest == ["opened"] and m == "POST":
            return self.answer(200, {"ok": True})
        if rest == ["switch"] and m == "POST":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict):
                return self.answer(400, {"error": err or "expected an object"})
            if doc.get("account") != uid:
                return self.answer(404, {"error": "no such account", "detail": {"code": "no_account"}})
            token = self.headers.get("authorization", "")[len("Bearer "):]
            return self.answer(200, {"token": token, "user": user})
        if len(rest) == 2 and rest[0] in ("for", "for-ask") and m == "GET":
            known = rest[1] in (meetings if rest[0] == "for" else asked)
            return self.answer(200, {"account": uid}) if known else self.answer(404, {"error": "no such item"})
        return self.answer(404, {"error": "no such route"})

    def conversation(self, cid):
        """One asked question: read it back, or forget it."""
        with self.state.lock:
            found = next((a for a in self.state.asked if a["id"] == cid), None)
            if found is not None and self.command == "DELETE":
                self.state.asked.remove(found)
        if found is None:
            return self.answer(404, {"error": "no such conversation"})
        if self.command == "DELETE":
            return self.answer(204, b"")
        return self.answer(200, dict(found, title=found["question"]))

    def create_meeting(self):
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        if err or not isinstance(doc, dict):
            return self.answer(400, {"error": err or "expected an object"})
        rec = doc.get("id") if isinstance(doc.get("id"), str) and doc.get("id") else secrets.token_hex(8)
        with self.state.lock:
            self.state.meetings[rec] = dict(doc, status="created")
        return self.answer(200, {"id": rec})

    # ---- service routes -----------------------------------------------------------------

    def route(self, split):
        segs = [urllib.parse.unquote(s, errors="surrogateescape") for s in split.path.split("/")[1:]]
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        m = self.command
        if segs == ["v1", "recordings"] and m == "POST":
            return self.create_meeting()
        if segs == ["v1", "recordings"] and m == "GET":
            with self.state.lock:
                rows = [dict(v, id=k) for k, v in self.state.meetings.items()]
            return self.answer(200, {"recordings": rows[::-1]})
        if split.path in CLAIMS and m == "POST":
            return self.claim(CLAIMS[split.path])
        if segs[:2] == ["v1", "calendars"] and len(segs) <= 3:
            return self.calendars(segs[2:])
        if segs[:2] == ["v1", "accounts"]:
            return self.accounts(segs[2:])
        if segs == ["v1", "dictate", "key"] and m == "POST":
            return self.dictation_key()
        if segs == ["v1", "dictate", "clean"] and m == "POST":
            return self.dictation_clean()
        if segs[:2] == ["v1", "hey-mivo"] and len(segs) == 3 and m == "POST":
            # A spoken conversation needs a voice model the stand-in does not hold; it says so as the
            # service says it of a conversation it cannot hold.
            self.read_json()
            return self.answer(503, {"error": "the stand-in holds no spoken conversation", "detail": {"code": "no_conversation"}})
        if len(segs) == 3 and segs[:2] == ["v1", "ask"] and segs[2] and m in ("GET", "DELETE"):
            return self.conversation(segs[2])
        if segs == ["v1", "feedback"] and m == "POST":
            return self.feedback()
        if segs[:2] == ["v1", "dictations"]:
            return self.dictation(segs[2:])
        if segs == ["v1", "me", "dictation", "settings"]:
            return self.dictation_settings()
        if segs == ["v1", "dictation", "key"] and m == "POST":
            return self.dictation_key()
        if segs == ["v1", "dictation", "clean"] and m == "POST":
            return self.dictation_clean()
        if segs == ["v1", "me", "dictation", "device"] and m in ("GET", "PUT"):
            return self.dictation_device()
        if segs == ["v1", "ask"] and m == "GET":
            with self.state.lock:
                asked = list(self.state.asked)
            return self.answer(200, {"conversations": asked[::-1]})
        if m == "POST" and (segs == ["v1", "ask"] or (len(segs) == 4 and segs[:2] == ["v1", "ask"] and segs[3] == "answer")):
            return self.ask()
        if len(segs) < 3 or segs[0] != "v1" or segs[1] != "recordings" or not segs[2]:
            return self.answer(404, {"error": "no such route"})
        rec, rest = segs[2], segs[3:]
        if rest in ([], ["recording"], ["still"]):
            if self.meeting(rec, rest) is None:
                self.answer(404, {"error": "no such route"})
            return
        if rest == ["audio"] and m == "PUT":
            return self.whole(rec, query)
        if rest == ["audio", "chunks"] and m == "POST":
            return self.held(rec)
        if rest == ["audio", "chunks"] and m == "DELETE":
            return self.abandon(rec)
        if rest == ["audio", "chunks", "join"] and m == "POST":
            return self.join(rec)
        if len(rest) == 4 and rest[:2] == ["audio", "chunks"] and m == "PUT":
            return self.chunk(rec, rest[2], rest[3])
        if rest == ["audio", "pieces"] and m == "POST":
            return self.pieces(rec)
        if rest == ["audio", "multipart"] and m == "POST":
            return self.begin(rec, query)
        if rest == ["audio", "multipart", "complete"] and m == "POST":
            return self.complete(rec, query)
        if len(rest) == 3 and rest[:2] == ["audio", "multipart"] and m == "PUT":
            return self.part(rec, rest[2], query)
        if len(rest) == 2 and rest[0] == "attachments" and rest[1] and m == "PUT":
            return self.attachment(rec, rest[1])
        return self.answer(404, {"error": "no such route"})

    def feedback(self):
        """A problem report: JSON, or form data with the report as "report" and a picture as "shot"
        (kept as feedback/<n>/shot.jpg)."""
        ctype = self.headers.get("content-type", "")
        shot = None
        if ctype.startswith("multipart/form-data"):
            n = self.body_length()
            if n > JSON_LIMIT * 16:
                self.discard_body()
                return self.answer(413, {"error": "body too long"})
            data = self.rfile.read(n) if n else b""
            self.body_read = True
            form = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + data)
            doc, err = None, "no report in the form"
            for part in form.iter_parts() if form.is_multipart() else []:
                name = part.get_param("name", header="content-disposition")
                payload = part.get_payload(decode=True) or b""
                if name == "report":
                    try:
                        doc, err = json.loads(payload.decode("utf-8")), None
                    except (ValueError, UnicodeDecodeError) as e:
                        doc, err = None, "the report is not JSON: %s" % e
                elif name == "shot":
                    shot = {"name": part.get_filename(), "type": part.get_content_type(), "bytes": len(payload), "data": payload}
        else:
            doc, err = self.read_json()
        if not err and (not isinstance(doc, dict) or not isinstance(doc.get("note"), str)):
            err = "a note is needed"
        with self.state.lock:
            self.entry["body"] = doc
            if shot is not None:
                self.entry["shot"] = {k: v for k, v in shot.items() if k != "data"}
            if not err:
                self.state.reports += 1
                number = self.state.reports
                if shot is not None:
                    self.entry["shot"]["stored"] = "feedback/%d/shot.jpg" % number
        if err:
            return self.answer(400, {"error": err})
        if shot is not None:
            folder = os.path.join(self.state.store, "feedback", str(number))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "shot.jpg"), "wb") as f:
                f.write(shot["data"])
        return self.answer(200, {"ok": True})

    def dictation(self, rest):
        """The account's dictation history: uploads (PUT /v1/dictations/{id}), the list, and
        transcribing a held sound again (the setting againHeard, else a fixed text)."""
        m = self.command
        st = self.state
        if rest == [] and m == "GET":
            with st.lock:
                rows = [dict(v, id=k) for k, v in st.dictations.items()]
            return self.answer(200, {"dictations": rows[::-1], "next": None})
        if len(rest) == 1 and rest[0] and m == "PUT":
            doc, err = self.read_json()
            if err or not isinstance(doc, dict):
                return self.answer(400, {"error": err or "expected an object"})
            audio = doc.get("audio")
            sound = None
            if isinstance(audio, str):
                try:
                    sound = base64.b64decode(audio, validate=True)
                except ValueError:
                    return self.answer(400, {"error": "the sound is not base64"})
            kept = dict(doc, audio=None if sound is None else len(sound))
            with st.lock:
                self.entry["body"] = kept
                st.dictations[rest[0]] = kept
            if sound is not None:
                path = os.path.join(st.store, "dictations", safe_name(rest[0]) + ".ogg")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(sound)
            return self.answer(200, {"audio": sound is not None})
        if len(rest) == 1 and rest[0] and m == "DELETE":
            with st.lock:
                gone = st.dictations.pop(rest[0], None)
            return self.answer(204, b"") if gone is not None else self.answer(404, {"error": "no such dictation"})
        if len(rest) == 2 and rest[1] == "again" and m == "POST":
            with st.lock:
                held = st.dictations.get(rest[0])
            if held is None:
                return self.answer(404, {"error": "no such dictation", "detail": {"code": "no_dictation"}})
            if not held.get("audio"):
                return self.answer(409, {"error": "no sound was kept", "detail": {"code": "no_audio"}})
            heard = st.config.get("againHeard", "heard once more")
            return self.answer(200, {"dictation": {"again": {"heard": heard, "language": held.get("language") or "en", "engine": "standin"}}, "fresh": True})
        return self.answer(404, {"error": "no such route"})

    def dictation_key(self):
        """A speech-to-text ticket for one dictation: the engine and address of the speech-to-text
        peer (the setting sttUrl, which --stt-peer and --stt set) and a key made for this ticket."""
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
            url = self.state.config.get("sttUrl")
            engine = self.state.config.get("sttEngine", "soniox")
            self.state.tickets += 1
        if err or not isinstance(doc, dict):
            return self.answer(400, {"error": err or "expected an object"})
        if not url:
            return self.answer(503, {"error": "no speech-to-text peer: start the stand-in with --stt-peer or --stt URL",
                                     "detail": {"code": "no_stt"}})
        return self.answer(200, {"engine": engine, "key": "standin-" + secrets.token_hex(8),
                                 "terms": [], "url": url})

    def dictation_clean(self):
        """The clean-up of a dictated text: white space made single, the first letter a capital and
        a full stop at the end when the text ends in a letter or digit (the setting cleanText, when
        set, is the answer instead)."""
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
            fixed = self.state.config.get("cleanText")
        if err or not isinstance(doc, dict) or not isinstance(doc.get("text"), str):
            return self.answer(400, {"error": err or "a text is needed"})
        if isinstance(fixed, str):
            return self.answer(200, {"text": fixed, "tripped": False, "off": False})
        text = " ".join(doc["text"].split())
        if text:
            text = text[0].upper() + text[1:]
            if text[-1].isalnum():
                text += "."
        return self.answer(200, {"text": text, "tripped": False, "off": False})

    def dictation_device(self):
        """The device report: PUT keeps it (and a report that took the change typed elsewhere clears
        it); GET answers that change, the setting deviceWanted with its deviceWantedAt, or nothing."""
        st = self.state
        if self.command == "GET":
            with st.lock:
                wanted = st.config.get("deviceWanted")
                at = st.config.get("deviceWantedAt")
            if wanted is None:
                return self.answer(200, {"wanted": None, "wantedAt": None})
            return self.answer(200, {"wanted": wanted, "wantedAt": at if isinstance(at, (int, float)) else 0})
        doc, err = self.read_json()
        with st.lock:
            self.entry["body"] = doc
        if err or not isinstance(doc, dict):
            return self.answer(400, {"error": err or "expected an object"})
        with st.lock:
            st.device = doc
            if doc.get("took") is not None and doc.get("took") == st.config.get("deviceWantedAt"):
                st.config.pop("deviceWanted", None)
                st.config.pop("deviceWantedAt", None)
        return self.answer(200, {"ok": True})

    def dictation_settings(self):
        """The account's dictation settings: a PUT with {"addWord": {"heard","written",…}} adds to
        the vocabulary; GET answers the words."""
        if self.command == "GET":
            with self.state.lock:
                words = list(self.state.words)
            return self.answer(200, {"words": words})
        if self.command != "PUT":
            return self.answer(404, {"error": "no such route"})
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        if err or not isinstance(doc, dict):
            return self.answer(400, {"error": err or "expected an object"})
        word = doc.get("addWord")
        if word is not None:
            if not isinstance(word, dict) or not isinstance(word.get("heard"), str) or not isinstance(word.get("written"), str) or not word["heard"] or not word["written"]:
                return self.answer(400, {"error": "a word needs heard and written"})
        with self.state.lock:
            if word is not None:
                self.state.words.append(word)
            words = list(self.state.words)
        return self.answer(200, {"words": words})

    def ask(self):
        """A question: the answer streams back in pieces (the setting askPieces, else an echo),
        chunked, askDelay seconds apart."""
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
            pieces = self.state.config.get("askPieces")
            delay = float(self.state.config.get("askDelay", 0.05))
        if err or not isinstance(doc, dict) or not isinstance(doc.get("question"), str):
            return self.answer(400, {"error": err or "a question is needed"})
        if not isinstance(pieces, list) or not pieces:
            pieces = ["You asked: ", doc["question"]]
        if self.path.split("?")[0] == "/v1/ask":
            with self.state.lock:
                self.state.asked.append({"id": "ask-%d" % (len(self.state.asked) + 1), "question": doc["question"]})
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        origin = self.headers.get("origin")
        if origin and loopback_origin(origin):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")
        self.end_headers()
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(delay)
            data = str(piece).encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def store_body(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".part"
        n = self.body_length()
        with open(tmp, "wb") as f:
            self.read_body_into(f, n)
        os.replace(tmp, path)
        return n

    def received(self, status=200):
        return self.answer(status, {"status": "received"})

    def whole(self, rec, query):
        limit = self.state.config.get("wholeLimit")
        n = self.body_length()
        if limit is not None and n > int(limit):
            return self.answer(413, "the file is too large for one request", "text/plain")
        piece = query.get("piece", [None])[0]
        if piece is not None and not piece.isdigit():
            return self.answer(400, {"error": "bad piece"})
        target = self.state.folder(rec, "pieces", str(int(piece))) if piece else self.state.folder(rec, "audio")
        self.store_body(target)
        return self.received()

    def held(self, rec):
        state = self.state
        with state.lock:
            streams = state.streams.get(rec, {})
            held = [{"stream": s, "chunks": list(sizes), "reach": sum(sizes)}
                    for s, sizes in sorted(streams.items())]
            reply = {"held": held, "max": int(state.config.get("max", 0))}
            if state.config.get("answer") is not None:
                reply["answer"] = state.config["answer"]
        return self.answer(200, reply)

    def abandon(self, rec):
        state = self.state
        with state.lock:
            had = state.streams.pop(rec, None)
        shutil.rmtree(state.folder(rec, "chunks"), ignore_errors=True)
        return self.answer(204) if had else self.answer(404, {"error": "nothing held"})

    def chunk(self, rec, stream, number):
        if not stream.isdigit() or not number.isdigit() or int(number) < 1:
            return self.answer(400, {"error": "bad stream or chunk number"})
        s, c = int(stream), int(number)
        state = self.state
        n = self.body_length()
        cap = int(state.config.get("max", 0)) or DEFAULT_MAX_CHUNK
        if n > cap:
            return self.answer(413, "chunk larger than %d bytes" % cap, "text/plain")
        with state.lock:
            sizes = state.streams.setdefault(rec, {}).setdefault(s, [])
            if c > len(sizes) + 1:
                expected = len(sizes) + 1
                conflict = True
            else:
                conflict = False
        if conflict:
            return self.answer(409, "chunk %d of stream %d is out of order; next is %d" % (c, s, expected),
                               "text/plain")
        self.store_body(state.folder(rec, "chunks", str(s), str(c)))
        with state.lock:
            sizes = state.streams.setdefault(rec, {}).setdefault(s, [])
            if c <= len(sizes):
                sizes[c - 1] = n
            else:
                sizes.append(n)
        return self.answer(200, {"ok": True})

    def stream_bytes(self, rec, stream, want, sink):
        """Copies the first `want` bytes of a held stream into `sink`; False if it holds fewer."""
        with self.state.lock:
            sizes = list(self.state.streams.get(rec, {}).get(stream, []))
        if sum(sizes) < want:
            return False
        for i, size in enumerate(sizes, start=1):
            if want <= 0:
                break
            with open(self.state.folder(rec, "chunks", str(stream), str(i)), "rb") as f:
                take = min(size, want)
                sink.write(f.read(take))
                want -= take
        return True

    def join(self, rec):
        doc, err = self.read_json()
        if err or not isinstance(doc, dict) or not isinstance(doc.get("streams"), list):
            return self.answer(400, {"error": err or "expected mime and streams"})
        streams = doc["streams"]
        outputs = []
        for i, entry in enumerate(streams, start=1):
            path = self.state.folder(rec, "pieces", str(i))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path + ".part", "wb") as f:
                if not self.stream_bytes(rec, int(entry.get("stream", -1)), int(entry.get("bytes", 0)), f):
                    return self.answer(409, "stream %s is not all in place" % entry.get("stream"), "text/plain")
            outputs.append(path)
        for path in outputs:
            os.replace(path + ".part", path)
        if len(outputs) == 1:
            shutil.copyfile(outputs[0], self.state.folder(rec, "audio"))
        return self.received()

    def pieces(self, rec):
        doc, err = self.read_json()
        if err or not isinstance(doc, dict) or not isinstance(doc.get("count"), int):
            return self.answer(400, {"error": err or "expected count"})
        count = doc["count"]
        missing = [str(i) for i in range(1, count + 1)
                   if not os.path.exists(self.state.folder(rec, "pieces", str(i)))]
        if missing:
            return self.answer(409, "pieces %s are not in place" % ", ".join(missing), "text/plain")
        target = self.state.folder(rec, "audio")
        with open(target + ".part", "wb") as out:
            for i in range(1, count + 1):
                with open(self.state.folder(rec, "pieces", str(i)), "rb") as f:
                    shutil.copyfileobj(f, out, BLOCK)
        os.replace(target + ".part", target)
        return self.received()

    def begin(self, rec, query):
        doc, err = self.read_json()
        if err or not isinstance(doc, dict) or not isinstance(doc.get("totalBytes"), int):
            return self.answer(400, {"error": err or "expected mime and totalBytes"})
        piece = query.get("piece", ["0"])[0]
        if not piece.isdigit():
            return self.answer(400, {"error": "bad piece"})
        total = doc["totalBytes"]
        state = self.state
        with state.lock:
            part_size = int(state.config.get("partSize", 8 << 20))
            for uid, up in state.uploads.items():
                if up["recording"] == rec and up["piece"] == int(piece) and up["total"] == total:
                    return self.answer(200, {"uploadId": uid, "partSize": up["partSize"],
                                             "totalParts": up["parts"], "have": sorted(up["have"])})
            if state.config.get("uploadIdStyle") == "base64":
                uid = secrets.token_urlsafe(9).replace("-", "+").replace("_", "/") + "/x+"
            else:
                uid = secrets.token_urlsafe(12)
            parts = max(1, math.ceil(total / part_size)) if part_size > 0 else 0
            state.uploads[uid] = {"recording": rec, "piece": int(piece), "total": total, "partSize": part_size,
                                  "parts": parts, "have": set(), "mime": doc.get("mime")}
        return self.answer(200, {"uploadId": uid, "partSize": part_size, "totalParts": parts, "have": []})

    def upload_of(self, rec, query):
        uid = query.get("uploadId", [None])[0]
        with self.state.lock:
            up = self.state.uploads.get(uid)
        if up is None or up["recording"] != rec:
            return None, None
        return uid, up

    def part(self, rec, number, query):
        uid, up = self.upload_of(rec, query)
        if up is None:
            return self.answer(404, {"error": "no such upload"})
        if not number.isdigit() or not 1 <= int(number) <= up["parts"]:
            return self.answer(400, {"error": "bad part number"})
        n = int(number)
        expected = min(up["partSize"], up["total"] - (n - 1) * up["partSize"])
        if self.body_length() != expected:
            return self.answer(400, {"error": "part %d must be %d bytes" % (n, expected)})
        self.store_body(os.path.join(self.state.store, "uploads", safe_name(uid), str(n)))
        with self.state.lock:
            up["have"].add(n)
        return self.answer(200, {"ok": True})

    def complete(self, rec, query):
        uid, up = self.upload_of(rec, query)
        if up is None:
            return self.answer(404, {"error": "no such upload"})
        missing = [n for n in range(1, up["parts"] + 1) if n not in up["have"]]
        if missing:
            return self.answer(409, "the upload must start over: parts %s are missing" %
                               ", ".join(map(str, missing)), "text/plain")
        target = self.state.folder(rec, "pieces", str(up["piece"])) if up["piece"] else self.state.folder(rec, "audio")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        folder = os.path.join(self.state.store, "uploads", safe_name(uid))
        with open(target + ".part", "wb") as out:
            for n in range(1, up["parts"] + 1):
                with open(os.path.join(folder, str(n)), "rb") as f:
                    shutil.copyfileobj(f, out, BLOCK)
        os.replace(target + ".part", target)
        shutil.rmtree(folder, ignore_errors=True)
        with self.state.lock:
            self.state.uploads.pop(uid, None)
        return self.received()

    def attachment(self, rec, aid):
        self.store_body(self.state.folder(rec, "attachments", safe_name(aid)))
        return self.answer(201, {"status": "stored"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    ap.add_argument("--store", required=True, help="folder that receives the uploaded bytes")
    ap.add_argument("--script", help="JSON file: {\"faults\": [...], \"config\": {...}}")
    ap.add_argument("--token", help="the only bearer token accepted (default: any)")
    ap.add_argument("--idle-exit", type=float, metavar="S",
                    help="stop after S seconds without a request (default: run until stopped)")
    ap.add_argument("--dictation", action="store_true",
                    help="the account's profile (GET /v1/me) has dictation on (the setting \"me\": {\"dictation\": true})")
    ap.add_argument("--stt", metavar="URL", help="dictation tickets point at this speech-to-text peer (ws://127.0.0.1:PORT/…)")
    ap.add_argument("--stt-engine", choices=["soniox", "elevenlabs"], default="soniox",
                    help="the protocol the peer speaks (default soniox)")
    ap.add_argument("--stt-peer", action="store_true",
                    help="start tools/stt_peer/stt_peer.py, transcribing with pocketsphinx, and point the tickets at it")
    ap.add_argument("--stt-hear", metavar="PROGRAM",
                    help="with --stt-peer: the warm recogniser (default: build/tools/sphinx_hear/sphinx_hear of this "
                         "checkout, which scripts/run.sh builds; used once it is there)")
    args = ap.parse_args()

    os.makedirs(args.store, exist_ok=True)
    config = {}
    faults = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
        faults = script.get("faults", [])
        config = script.get("config", {})
    if args.dictation:
        config["me"] = dict(config.get("me") or {}, dictation=True)
    peer = None
    if args.stt_peer:
        peer, url = start_stt_peer(args.store, args.stt_engine, args.stt_hear)
        config["sttUrl"] = url
    elif args.stt:
        parts = urllib.parse.urlsplit(args.stt)
        if parts.scheme not in ("ws", "wss") or not parts.hostname:
            ap.error("--stt needs a ws:// or wss:// address")
        config["sttUrl"] = args.stt
    if args.stt_peer or args.stt:
        config["sttEngine"] = args.stt_engine
    if peer is not None:
        # SIGTERM ends the stand-in as Ctrl+C does, so that the peer it started ends with it.
        import signal

        def on_term(*_):
            raise KeyboardInterrupt

        signal.signal(signal.SIGTERM, on_term)
    state = State(args.store, args.token, config)
    state.faults = faults

    server = Server(("127.0.0.1", args.port), Handler)
    server.state = state

    def watch_idle():
        while True:
            time.sleep(0.5)
            with state.lock:
                idle = time.monotonic() - state.last_activity
            if idle > args.idle_exit:
                print("standin: stopped after %g s without a request (--idle-exit)" % args.idle_exit,
                      file=sys.stderr, flush=True)
                server.shutdown()
                return

    if args.idle_exit is not None:
        threading.Thread(target=watch_idle, name="idle-exit", daemon=True).start()
    print("standin listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    # The first line of standard output stays the address alone: programs read the port from it.
    if args.idle_exit is None:
        print("standin: runs until it is stopped (Ctrl+C or SIGTERM)", file=sys.stderr, flush=True)
    else:
        print("standin: stops by itself after %g s without a request" % args.idle_exit, file=sys.stderr, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    server.server_close()
    if peer is not None:
        peer.terminate()
        peer.wait()


def start_stt_peer(store, engine, hear):
    """Starts the project's speech-to-text peer on 127.0.0.1, answering every finish with what
    pocketsphinx hears in the audio; gives the process and its address."""
    import subprocess
    folder = os.path.join(store, "stt")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "script.json")
    port_file = os.path.join(folder, "port")
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"transcribe": True}, f)
    if os.path.exists(port_file):
        os.unlink(port_file)
    here = os.path.dirname(os.path.abspath(__file__))
    # Debian's python3 carries python3-websockets; another python3 first on PATH may not.
    python = os.environ.get("MIVO_PYTHON") or ("/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    cmd = [python, os.path.join(here, "..", "stt_peer", "stt_peer.py"), "--engine", engine, "--script", script,
           "--log", os.path.join(folder, "peer.jsonl"), "--port-file", port_file]
    # Without a recogniser named, the one this checkout's build makes: scripts/run.sh builds it,
    # often after the stand-in has started, so the peer takes it once it is there.
    cmd += ["--hear", hear or os.path.join(os.path.dirname(os.path.dirname(here)), "build", "tools", "sphinx_hear",
                                           "sphinx_hear")]
    proc = subprocess.Popen(cmd)
    for _ in range(3000):
        if os.path.exists(port_file):
            with open(port_file) as f:
                port = f.read().strip()
            if port:
                return proc, "ws://127.0.0.1:%s/stream" % port
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    proc.kill()
    raise SystemExit("the speech-to-text peer did not start (python3-websockets is needed)")


if __name__ == "__main__":
    main()
