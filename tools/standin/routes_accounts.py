"""The stand-in's linking, calendars and the person's accounts.

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import secrets


class AccountRoutes:

    def claim(self, door):
        """Finishes a link or a connection with the code its provider page handed back: each code
        once, and only at the claim of its own kind."""
        doc = self.json_or_400(lambda d: isinstance(d, dict) and isinstance(d.get("code"), str), "a code is needed")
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
            doc = self.json_or_400(log=False)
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
        doc = self.json_or_400()
        rec = doc.get("id") if isinstance(doc.get("id"), str) and doc.get("id") else secrets.token_hex(8)
        with self.state.lock:
            self.state.meetings[rec] = dict(doc, status="uploaded" if rec in self.state.arrived else "created")
        return self.answer(200, {"id": rec})
