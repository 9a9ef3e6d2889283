"""The stand-in's sign-in: the provider page, the browser's return and the token.

A part of the stand-in's request handler (standin.py puts the parts together).
"""
import base64
import hashlib
import secrets
import urllib.parse

from standin_common import CLAIM_KEYS, DOORS, PROVIDER_ACCOUNT, loopback_callback


class SignInRoutes:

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
            form = urllib.parse.parse_qsl(self.form_or_413(), keep_blank_values=True)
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
        doc = self.json_or_400()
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
