#!/usr/bin/env python3
"""Local stand-in for the Mivo service's recording endpoints, for tests and benchmarks.

Listens on 127.0.0.1 only, stores what it receives under --store so a test can compare
bytes, answers like the service does, and takes scripted faults per route. See README.md.
"""
import argparse
import errno
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from standin_common import DOORS, Dropped, LOG_LIMIT, State, UNSIGNED, loopback_origin
from handler_plumbing import Answered, Plumbing
from routes_control import ControlRoutes
from routes_signin import SignInRoutes
from live_channel import LiveChannel
from routes_accounts import AccountRoutes
from routes_service import ServiceRoutes


class Handler(Plumbing, ControlRoutes, SignInRoutes, LiveChannel, AccountRoutes, ServiceRoutes, BaseHTTPRequestHandler):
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
        except Answered:
            pass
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



class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def listen_failure(port, e):
    """The one sentence said when the stand-in cannot take its port."""
    if e.errno == errno.EADDRINUSE:
        return ("standin: port %d on 127.0.0.1 is already taken by another program; stop that one "
                "(`ss -ltnp 'sport = :%d'` names it) or give another --port" % (port, port))
    return "standin: cannot listen on 127.0.0.1:%d (%s)" % (port, e.strerror or e)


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
    if not 0 <= args.port <= 65535:
        ap.error("--port takes 0 to 65535, not %d" % args.port)

    # The port first: a stand-in that cannot listen says why in one line and starts nothing else.
    try:
        server = Server(("127.0.0.1", args.port), Handler)
    except OSError as e:
        print(listen_failure(args.port, e), file=sys.stderr, flush=True)
        sys.exit(1)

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
