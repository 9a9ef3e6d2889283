"""The stand-in's control routes (/_standin/…): what tests read back and the faults they script.

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import json
import time


class ControlRoutes:

    def control(self, what):
        state = self.state
        if what == "live" and self.command == "POST":
            doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("kind"), str),
                                   "expected {\"kind\": text}", log=False)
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
            doc = self.json_or_400(lambda d: isinstance(d, list), "expected a list of faults", log=False)
            with state.lock:
                state.faults = doc
            return self.answer(200, {"ok": True})
        if what == "config" and self.command == "POST":
            doc = self.json_or_400(log=False)
            with state.lock:
                state.config.update(doc)
            return self.answer(200, {"ok": True})
        if what == "reset" and self.command == "POST":
            with state.lock:
                state.faults = []
                state.log = []
            return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "no such control"})
