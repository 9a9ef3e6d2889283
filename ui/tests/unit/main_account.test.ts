import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { use_store } from "../../src/core/storage";
import { by_day, link_identity, pair, phone_dictations, switch_account, PHONE_PAGES } from "../../src/main/account";
import { account_keys, load_session, parked_owners } from "../../src/main/session";
import { fill } from "../../src/core/strings";
import { ApiError } from "../../src/main/api";
import { MemoryStore, scripted, type Reply } from "../support/fake_bridge";
import { TABLES } from "../support/tables";

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
    store.setItem("mivo.session", JSON.stringify({ token: "tok-a", user: { id: "a" } }));
});
afterEach(() => use_store(null));

function service(answers: (path: string, body: unknown) => unknown) {
    const log: { path: string; method: string; body: unknown }[] = [];
    const request = (async (path: string, o: { method?: string; body?: unknown } = {}) => {
        log.push({ path, method: o.method ?? "GET", body: o.body ?? null });
        const a = answers(path, o.body);
        if (a instanceof Error) throw a;
        return a;
    }) as never;
    return { log, request };
}

function invoker(replies: Record<string, Reply>) {
    const { transport, bridge } = scripted(replies);
    return { transport, invoke: <T,>(c: string, a: Record<string, unknown> = {}) => bridge.invoke_any<T>(c, a) };
}

describe("switching accounts", () => {
    it("notes the running meeting's owner, keeps the old key and stores the new session", async () => {
        store.setItem("mivo.account-keys", JSON.stringify({ b: "old-tok-b" }));
        const s = service((path) => (path === "/v1/accounts/switch" ? { token: "tok-b", user: { id: "b", name: "Work" } } : {}));
        expect(await switch_account(s.request, "b", "m-running")).toBe("b");
        expect(parked_owners()["m-running"]).toBe("a");
        expect(account_keys()).toEqual({ a: "tok-a" });
        expect(load_session()).toMatchObject({ token: "tok-b", user: { id: "b" } });
        expect(s.log.map((r) => `${r.method} ${r.path}`)).toEqual(["POST /v1/accounts/switch", "POST /v1/accounts/opened"]);
        expect(s.log[0]!.body).toEqual({ account: "b" });
    });

    it("a switch answered without a key changes nothing", async () => {
        const s = service(() => ({ user: { id: "b" } }));
        await expect(switch_account(s.request, "b", null)).rejects.toThrow("the service answered the switch without a key");
        expect(load_session()?.user.id).toBe("a");
        expect(account_keys()).toEqual({});
    });
});

// What the account screen says of a link or a pairing: the page's sentence (what was not made, then
// why), never the program's or the provider's text as it stands; that goes with `why` into the
// problem report.
const en = TABLES.en;
const not_linked = (reason: string) => `${fill(en.linkNotMade, { name: "Google" })} ${reason}`;
const not_paired = (reason: string) => `${fill(en.pairNotMade, { name: "Microsoft" })} ${reason}`;

describe("linking a sign-in", () => {
    it.each([
        [{ ok: { query: { link_claim: "c1" } } }, { ok: true, text: fill(en.linkDone, { name: "Google" }) }, 1],
        [{ ok: { query: { linked: "1" } } }, { ok: true, text: fill(en.linkDone, { name: "Google" }) }, 0],
        [{ ok: { query: { link_error: "", link_error_code: "linked_elsewhere:microsoft" } } }, { ok: false, text: "That Microsoft sign-in belongs to another Mivo account.", why: "linked_elsewhere:microsoft" }, 0],
        [{ ok: { query: { error: "access_denied", error_description: "The user said no" } } }, { ok: false, text: not_linked(en.reasonDenied) }, 0],
        [{ ok: { query: { error: "server_error", error_description: "The provider is down" } } }, { ok: false, text: not_linked(en.reasonServiceSaid), said: "The provider is down" }, 0],
        [{ ok: { query: { link_claim: "c1", link_account: "someone-else" } } }, { ok: false, text: null }, 0],
        [{ err: "canceled" }, { ok: false, text: null }, 0],
        [{ err: "canceled|why=superseded" }, { ok: false, text: null }, 0],
        [{ err: "web-auth|presented=yes" }, { ok: false, text: not_linked(en.reasonBrowserFailed), why: "web-auth|presented=yes" }, 0],
        // As the program answers: the query text that reached its listener.
        [{ ok: { query: "code=x1&state=s&link_claim=c1" } }, { ok: true, text: fill(en.linkDone, { name: "Google" }) }, 1],
        [{ ok: { query: "code=x1&state=s&linked=1" } }, { ok: true, text: fill(en.linkDone, { name: "Google" }) }, 0],
        [{ ok: { query: "link_error=&link_error_code=linked_elsewhere%3Amicrosoft" } }, { ok: false, text: "That Microsoft sign-in belongs to another Mivo account." }, 0],
        [{ ok: { query: "error=access_denied&error_description=The+user+said+no" } }, { ok: false, text: not_linked(en.reasonDenied) }, 0],
        // A refusal counts over a code that came back with it, as it does in the browser tab.
        [{ ok: { query: "link_claim=c1&state=s&error=access_denied" } }, { ok: false, text: not_linked(en.reasonDenied) }, 0],
        [{ ok: { query: "link_claim=c1&link_error=Linking+is+closed" } }, { ok: false, text: not_linked(en.reasonServiceSaid), said: "Linking is closed" }, 0],
        [{ err: "the server answered 401: unauthorized" }, { ok: false, text: not_linked(en.reasonNotSignedIn), session_ended: true }, 0],
    ])("%j -> %j", async (reply, want, claims) => {
        const b = invoker({ link_authorize: reply as Reply });
        const s = service(() => ({}));
        expect(await link_identity(b.invoke, s.request, "http://svc", "google", null)).toMatchObject(want);
        expect(b.transport.calls("link_authorize")[0]!.args).toEqual({ apiBase: "http://svc", token: "tok-a", provider: "google" });
        expect(s.log.filter((r) => r.path === "/v1/identities/claim").map((r) => r.body)).toEqual(claims ? [{ code: "c1" }] : []);
    });

    it("a claim the service refuses says why by its code or its status, never in its words", async () => {
        const cases: [unknown, string][] = [
            [new ApiError("this sign-in is already in use", 409, { error: "this sign-in is already in use" }), not_linked(en.reasonIdentityElsewhere)],
            [new ApiError("too many links", 400, { error: "too many links" }), not_linked(en.reasonServiceRefused)],
            [new ApiError("This link has expired.", 400, { error: "This link has expired.", detail: { code: "bad_claim" } }), not_linked(en.reasonClaimExpired)],
            [new ApiError("<html>busy</html>", 503, null), not_linked(fill(en.reasonServiceDown, { status: 503 }))],
            [new ApiError("HTTP 404", 404, null), not_linked(fill(en.reasonServiceRefused, { status: 404 }))],
            [new ApiError("the service did not answer: Failed to fetch", 0, null, true), not_linked(en.reasonOffline)],
        ];
        for (const [e, shown] of cases) {
            const b = invoker({ link_authorize: { ok: { query: "link_claim=c1" } } });
            const s = service(() => e);
            const out = await link_identity(b.invoke, s.request, "http://svc", "google", null);
            expect(out).toEqual({ ok: false, text: shown, why: (e as Error).message });
        }
    });
});

describe("pairing", () => {
    it.each([
        [null, { calendar_claim: "k", calendar_account: "me@work" }, "/v1/calendars/claim", { ok: true, text: fill(en.pairDoneAs, { account: "me@work" }), account: "me@work" }],
        ["mailbox", { mailbox_claim: "k" }, "/v1/mailbox/claim", { ok: true, text: en.pairDone }],
        ["teams", { teams_claim: "k" }, "/v1/teams/claim", { ok: true, text: en.pairDone }],
        ["slack", { slack_claim: "k" }, "/v1/me/summary-hook/slack/claim", { ok: true, text: en.pairDone }],
        [null, { calendar_error: "The calendar refused", calendar_error_kind: "scope" }, null, { ok: false, text: not_paired(en.reasonServiceSaid), why: "The calendar refused (scope)", said: "The calendar refused" }],
        ["mailbox", { calendar_claim: "k" }, null, { ok: false, text: `${en.connectionFailed} ${en.providerUnusable}` }],
        // As the program answers: the query text that reached its listener.
        [null, "code=x&calendar_claim=k&calendar_account=me%40work", "/v1/calendars/claim", { ok: true, text: fill(en.pairDoneAs, { account: "me@work" }), account: "me@work" }],
        ["slack", "code=x&slack_claim=k", "/v1/me/summary-hook/slack/claim", { ok: true, text: en.pairDone }],
        [null, "calendar_error=The+calendar+refused&calendar_error_kind=scope", null, { ok: false, text: not_paired(en.reasonServiceSaid), said: "The calendar refused" }],
        // A refusal counts over a code that came back with it, as it does in the browser tab.
        [null, "calendar_claim=k&calendar_error=The+calendar+refused", null, { ok: false, text: not_paired(en.reasonServiceSaid), said: "The calendar refused" }],
        ["slack", { slack_claim: "k", error: "access_denied" }, null, { ok: false, text: `${en.connectionFailed} ${en.reasonDenied}` }],
    ])("kind %s with %j claims at %s", async (purpose, query, path, want) => {
        const b = invoker({ calendar_authorize: { ok: { query } } });
        const s = service(() => ({}));
        expect(await pair(b.invoke, s.request, "http://svc", "microsoft", "me@work", purpose as never, "inbox")).toMatchObject(want);
        expect(b.transport.calls("calendar_authorize")[0]!.args).toEqual({ apiBase: "http://svc", token: "tok-a", provider: "microsoft", hint: "me@work", purpose, want: purpose === "mailbox" ? "inbox" : null });
        expect(s.log.map((r) => r.path)).toEqual(path ? [path] : []);
        if (path) expect(s.log[0]!.body).toEqual({ code: "k" });
    });
});

describe("phone dictations", () => {
    it("follows next for at most 20 pages and keeps only phone ids", async () => {
        let n = 0;
        const s = service(() => {
            n++;
            return { dictations: [{ id: `ios-${n}`, at: n, text: "t" }, { id: `desk-${n}`, at: n }, { id: `android-${n}`, saidAt: "2026-03-01T10:00:00Z", heard: "h" }], next: `p${n}` };
        });
        const rows = await phone_dictations(s.request);
        expect(s.log).toHaveLength(PHONE_PAGES);
        expect(s.log[0]!.path).toBe("/v1/dictations?limit=100");
        expect(s.log[1]!.path).toBe("/v1/dictations?limit=100&before=p1");
        expect(rows).toHaveLength(40);
        expect(rows[1]).toEqual({ id: "android-1", at: Date.parse("2026-03-01T10:00:00Z"), heard: "h", phone: true });
        const one = service(() => ({ dictations: [], next: null }));
        await phone_dictations(one.request);
        expect(one.log).toHaveLength(1);
    });

    it("groups rows by day, newest first", () => {
        const day = (d: number, h: number) => new Date(2026, 2, d, h).getTime();
        const g = by_day([{ at: day(1, 9) }, { at: day(2, 8) }, { at: day(1, 18) }, {}]);
        expect(g.map((x) => [x.day, x.rows.length])).toEqual([["2026-03-02", 1], ["2026-03-01", 2], ["", 1]]);
        expect(g[1]!.rows[0]!.at).toBe(day(1, 18));
    });
});
