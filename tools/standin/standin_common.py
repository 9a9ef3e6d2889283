"""What the parts of the stand-in share: its limits, the doors and claims of linking, the state
of one run and the small helpers every route group uses."""
import os
import re
import threading
import time
import urllib.parse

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
        # recordings whose whole audio is in, made into a meeting or not yet (an all-day meeting's
        # sound goes up while the page makes the meeting)
        self.arrived = set()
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
