"""The stand-in's service routes: recordings and their uploads, dictation, reports and the rest the pages call.

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import base64
import email.parser
import email.policy
import json
import math
import os
import secrets
import shutil
import time
import unicodedata
import urllib.parse

from standin_common import BLOCK, CLAIMS, DEFAULT_MAX_CHUNK, JSON_LIMIT, loopback_origin, safe_name

# The marks after which a dictated text follows without a space: openings of a bracket or a quote,
# and the marks that join words ("/", dashes, "@", "#").
OPENING_MARKS = "([{\"'«‘“„/-–—@#"


def joined(before, text):
    """The text as it goes in after the text before the cursor: a space between, unless there is no
    text before, it ends in white space or an opening mark, or the text starts with punctuation."""
    if not before or not text or before[-1].isspace() or before[-1] in OPENING_MARKS:
        return text
    if unicodedata.category(text[0]).startswith("P"):
        return text
    return " " + text


class ServiceRoutes:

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
            doc = self.json_or_400(log=False)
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
            with self.held_or_404(st.dictations, rest[0], {"error": "no such dictation", "detail": {"code": "no_dictation"}}) as held:
                pass
            if not held.get("audio"):
                return self.answer(409, {"error": "no sound was kept", "detail": {"code": "no_audio"}})
            heard = st.config.get("againHeard", "heard once more")
            return self.answer(200, {"dictation": {"again": {"heard": heard, "language": held.get("language") or "en", "engine": "standin"}}, "fresh": True})
        return self.answer(404, {"error": "no such route"})

    def dictation_key(self):
        """A speech-to-text ticket for one dictation: the engine and address of the speech-to-text
        peer (the setting sttUrl, which --stt-peer and --stt set) and a key made for this ticket."""
        doc, err = self.logged_json()
        with self.state.lock:
            url = self.state.config.get("sttUrl")
            engine = self.state.config.get("sttEngine", "soniox")
            self.state.tickets += 1  # a refused ask counts too
        self.body_or_400(doc, err)
        if not url:
            return self.answer(503, {"error": "no speech-to-text peer: start the stand-in with --stt-peer or --stt URL",
                                     "detail": {"code": "no_stt"}})
        return self.answer(200, {"engine": engine, "key": "standin-" + secrets.token_hex(8),
                                 "terms": [], "url": url})

    def dictation_clean(self):
        """The clean-up of a dictated text: white space made single, the first letter a capital and
        a full stop at the end when the text ends in a letter or digit, joined to the text before
        the cursor (`before`) as the raw text is joined (the setting cleanText, when set, is the
        answer instead)."""
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("text"), str), "a text is needed")
        with self.state.lock:
            fixed = self.state.config.get("cleanText")
        if isinstance(fixed, str):
            return self.answer(200, {"text": fixed, "tripped": False, "off": False})
        text = " ".join(doc["text"].split())
        if text:
            text = text[0].upper() + text[1:]
            if text[-1].isalnum():
                text += "."
        before = doc.get("before")
        return self.answer(200, {"text": joined(before if isinstance(before, str) else None, text),
                                 "tripped": False, "off": False})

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
        doc = self.json_or_400()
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
        doc = self.json_or_400()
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
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("question"), str),
                               "a question is needed")
        with self.state.lock:
            pieces = self.state.config.get("askPieces")
            delay = float(self.state.config.get("askDelay", 0.05))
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

    def recording_arrived(self, rec):
        """The whole recording's audio is in: a meeting the pages created is no longer recording,
        and one they make later is made uploaded."""
        with self.state.lock:
            self.state.arrived.add(rec)
            if rec in self.state.meetings:
                self.state.meetings[rec]["status"] = "uploaded"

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
        if not piece:
            self.recording_arrived(rec)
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
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("streams"), list),
                               "expected mime and streams", log=False)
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
        self.recording_arrived(rec)
        return self.received()

    def pieces(self, rec):
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("count"), int), "expected count",
                               log=False)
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
        self.recording_arrived(rec)
        return self.received()

    def begin(self, rec, query):
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("totalBytes"), int),
                               "expected mime and totalBytes", log=False)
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
        if not up["piece"]:
            self.recording_arrived(rec)
        return self.received()

    def attachment(self, rec, aid):
        self.store_body(self.state.folder(rec, "attachments", safe_name(aid)))
        return self.answer(201, {"status": "stored"})
