"""The request plumbing of the stand-in's handler: reading bodies and JSON, scripted faults, answers,
and the refusals every route group shares (a body that is not the JSON asked for, a row that is not held).

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import contextlib
import json
import socket
import struct
import tempfile

from standin_common import BLOCK, Dropped, HeldBody, JSON_LIMIT, loopback_origin


class Answered(Exception):
    """The route has answered the request already (a refusal): nothing more is done for it."""


def is_object(doc):
    return isinstance(doc, dict)


class Plumbing:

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

    def logged_json(self):
        """read_json, the document (None when it is not one) noted in the request's log entry."""
        doc, err = self.read_json()
        with self.state.lock:
            self.entry["body"] = doc
        return doc, err

    def body_or_400(self, doc, err, valid=is_object, why="expected an object"):
        """The document, when it was read and `valid` takes it (None: any document); otherwise the
        request is answered 400 {"error": the reading's fault, else `why`} and the route ends."""
        if err or (valid is not None and not valid(doc)):
            self.answer(400, {"error": err or why})
            raise Answered()
        return doc

    def json_or_400(self, valid=is_object, why="expected an object", log=True):
        """The request's JSON body, noted in its log entry when `log`, and checked (body_or_400)."""
        doc, err = self.logged_json() if log else self.read_json()
        return self.body_or_400(doc, err, valid, why)

    def form_or_413(self):
        """The request's form body as its text (undecodable bytes replaced), noted in its log
        entry; one longer than JSON_LIMIT is answered 413 and the route ends."""
        n = self.body_length()
        if n > JSON_LIMIT:
            self.answer(413, {"error": "too large"})
            raise Answered()
        raw = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        self.body_read = True
        with self.state.lock:
            self.entry["body"] = raw
        return raw

    @contextlib.contextmanager
    def held_or_404(self, table, key, refusal):
        """The row `key` of `table` (a dict of the run's state), under the state's lock for the
        with-block; when the table holds none, the request is answered 404 with `refusal` (an
        error's text, or the whole body) and the route ends."""
        with self.state.lock:
            row = table.get(key)
            if row is None:
                self.answer(404, {"error": refusal} if isinstance(refusal, str) else refusal)
                raise Answered()
            yield row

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
            self.send_header("Access-Control-Expose-Headers", "x-mivo-region, retry-after")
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
