import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { use_store } from "../../src/core/storage";
import { Api, ApiError } from "../../src/main/api";
import { service_words } from "../../src/main/service_words";
import { clean_title, record_link } from "../../src/main/links";
import { MemoryStore } from "../support/fake_bridge";

type Step = { status: number; body?: unknown; headers?: Record<string, string> } | "down";

function service(steps: Step[]) {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetch = async (url: string, init: RequestInit): Promise<Response> => {
        seen.push({ url, init });
        const s = steps.length > 1 ? steps.shift()! : steps[0]!;
        if (s === "down") throw new TypeError("Failed to fetch");
        const body = s.body === undefined ? "" : typeof s.body === "string" ? s.body : JSON.stringify(s.body);
        return new Response(s.status === 204 ? null : body, { status: s.status, headers: s.headers });
    };
    return { fetch, seen };
}

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
    store.setItem("mivo.session", JSON.stringify({ token: "tok-me", user: { id: "me" } }));
});
afterEach(() => use_store(null));

function api(steps: Step[], random = 0.5) {
    const s = service(steps);
    const waits: number[] = [];
    let lost = 0;
    const a = new Api({ base: "http://svc", lang: "de", fetch: s.fetch, sleep: async (ms) => void waits.push(ms), random: () => random, session_lost: () => lost++ });
    return { a, waits, seen: s.seen, lost: () => lost };
}

function no_answer(): never {
    throw new Error("the request succeeded");
}

const busy = (extra: Record<string, unknown> = {}): Step => ({ status: 503, body: { code: "busy", ...extra } });

describe("busy answers", () => {
    it.each([
        [0, 1000],
        [0.999, 2998],
    ])("a plain busy GET with retryAfter 2 waits within 1000..3000 ms (random %s)", async (r, wait) => {
        const t = api([busy({ retryAfter: 2 }), { status: 200, body: { ok: 1 } }], r);
        await expect(t.a.request("/v1/recordings")).resolves.toEqual({ ok: 1 });
        expect(t.waits.map(Math.round)).toEqual([wait]);
    });

    it("a plain busy GET waits at most 5000 ms and returns the third busy answer", async () => {
        const t = api([busy({ retryAfter: 30 })], 0.9);
        const e = await (t.a.request("/v1/me")).then(no_answer, (x: unknown) => x as ApiError);
        expect(e).toBeInstanceOf(ApiError);
        expect(e.status).toBe(503);
        expect(t.waits).toEqual([5000, 5000]);
        expect(t.seen).toHaveLength(3);
    });

    it("a plain busy POST is returned at once; a moving one is retried until ten minutes of waiting", async () => {
        const plain = api([busy({ retryAfter: 2 })]);
        await expect(plain.a.request("/v1/recordings", { method: "POST", body: {} })).rejects.toMatchObject({ status: 503 });
        expect(plain.waits).toEqual([]);
        const moving = api([busy({ retryAfter: 100, moving: "true" })], 0.5);
        await expect(moving.a.request("/v1/recordings", { method: "POST", body: {} })).rejects.toMatchObject({ status: 503 });
        expect(moving.waits.every((w) => w === 60_000)).toBe(true);
        expect(moving.waits.reduce((x, y) => x + y, 0)).toBe(600_000);
    });

    it("a 503 that is not busy is not retried; a missing retryAfter counts as 1 s", async () => {
        const other = api([{ status: 503, body: "maintenance" }]);
        await expect(other.a.request("/v1/me")).rejects.toMatchObject({ status: 503, message: "maintenance" });
        const t = api([busy({ retryAfter: -3 }), { status: 200, body: {} }], 0.5);
        await t.a.request("/v1/me");
        expect(t.waits).toEqual([1000]);
    });
});

describe("answers and failures", () => {
    it("reads the JSON error text, else the first 300 bytes; no answer is marked unanswered", async () => {
        await expect(api([{ status: 400, body: { error: "x" } }]).a.request("/v1/me")).rejects.toMatchObject({ message: "x", status: 400, detail: { error: "x" } });
        const long = "y".repeat(2048);
        const e = await (api([{ status: 500, body: long }]).a.request("/v1/me")).then(no_answer, (x: unknown) => x as ApiError);
        expect(e.message).toBe("y".repeat(300) + "…");
        const down = await (api(["down"]).a.request("/v1/me")).then(no_answer, (x: unknown) => x as ApiError);
        expect(down.unanswered).toBe(true);
        await expect(api([{ status: 200, body: "" }]).a.request("/v1/me")).resolves.toEqual({});
    });

    it("sends the token, the language and the JSON type; keeps the region of the current token", async () => {
        const t = api([{ status: 200, body: {}, headers: { "x-mivo-region": "eu" } }]);
        await t.a.request("/v1/recordings", { method: "POST", body: { a: 1 } });
        expect(t.seen[0]!.url).toBe("http://svc/v1/recordings");
        expect(t.seen[0]!.init.headers).toMatchObject({ authorization: "Bearer tok-me", "x-mivo-lang": "de", "content-type": "application/json" });
        expect(JSON.parse(store.getItem("mivo.region")!)).toEqual({ key: "tok-me", region: "eu" });
    });

    it("a 401 on another account's token forgets only that key; on the current token it ends the session", async () => {
        store.setItem("mivo.account-keys", JSON.stringify({ a: "tok-a", b: "tok-b" }));
        const other = api([{ status: 401, body: { error: "gone" } }]);
        await expect(other.a.request("/v1/me", {}, "json", "tok-a")).rejects.toMatchObject({ status: 401 });
        expect(JSON.parse(store.getItem("mivo.account-keys")!)).toEqual({ b: "tok-b" });
        expect(other.lost()).toBe(0);
        expect(store.getItem("mivo.session")).not.toBeNull();
        const mine = api([{ status: 401, body: {} }]);
        await expect(mine.a.request("/v1/me")).rejects.toMatchObject({ status: 401 });
        expect(store.getItem("mivo.session")).toBeNull();
        expect(store.getItem("mivo.account-keys")).toBeNull();
        expect(mine.lost()).toBe(1);
        await expect(mine.a.request("/v1/me")).rejects.toMatchObject({ message: "not signed in" });
    });

    it("writes to another account's meeting use its key, or fail when the key is not held", async () => {
        store.setItem("mivo.parked-owner", JSON.stringify({ m1: "a", m2: "b" }));
        store.setItem("mivo.account-keys", JSON.stringify({ a: "tok-a" }));
        const t = api([{ status: 200, body: {} }]);
        await t.a.request("/v1/recordings/m1", { method: "PATCH", body: {} });
        expect((t.seen[0]!.init.headers as Record<string, string>).authorization).toBe("Bearer tok-a");
        t.a.listed.add("b");
        await expect(t.a.request("/v1/recordings/m2", { method: "PATCH", body: {} })).rejects.toMatchObject({ message: "this device holds no key to the account that recorded it" });
        await t.a.request("/v1/recordings/m2");
        expect((t.seen[1]!.init.headers as Record<string, string>).authorization).toBe("Bearer tok-me");
    });

    it("a read answered 404 asks which held account owns the meeting and repeats with its key", async () => {
        store.setItem("mivo.account-keys", JSON.stringify({ a: "tok-a" }));
        const t = api([{ status: 404, body: {} }, { status: 200, body: { account: "a" } }, { status: 200, body: { id: "m9" } }]);
        await expect(t.a.request("/v1/recordings/m9")).resolves.toEqual({ id: "m9" });
        expect(t.seen.map((s) => s.url)).toEqual(["http://svc/v1/recordings/m9", "http://svc/v1/accounts/for/m9", "http://svc/v1/recordings/m9"]);
        expect(JSON.parse(store.getItem("mivo.parked-owner")!)).toEqual({ m9: "a" });
    });
});

describe("the service's words", () => {
    // The same cases as the program's own reading of the service's words.
    it.each([
        ["plain words", "Code expired", "Code expired"],
        ["JSON stays as it came", '{"error":"busy","retry":3}', '{"error":"busy","retry":3}'],
        ["an error page", "<html><head><title>502</title></head><body><h1>Bad Gateway</h1></body></html>", "502 Bad Gateway"],
        ["a script", "<script>alert(1)</script>Code expired", "Code expired"],
        [
            "a script and a style in any case, with attributes",
            "<html><head><STYLE type=\"text/css\">body{color:red}</Style ><script src=x async>var a = 1 < 2 && '</scrip';</script\t>\n</head><body>502 Bad Gateway</body></html>",
            "502 Bad Gateway",
        ],
        ["a script's end tag read whole, a longer name ends nothing", "<script>a</scripts>b</script>c", "c"],
        ["a script never ended drops the rest", "upstream <script>alert(1) failed", "upstream"],
        ["names that begin alike are no script", "<scripted>x</scripted><styles>y", "x y"],
        ["a comment and a declaration", "<!doctype html><!-- x -->hi<?xml v?>", "hi"],
        ["a tag cut at the end", "down <scr", "down"],
        ["a lone angle is no tag", "a < b and 3 > 2, <3", "a < b and 3 > 2, <3"],
        ["colours and a title change", "\x1b[31mred\x1b[0m \x1b]0;owned\x07plain", "red plain"],
        ["an escape before a tag's name", "<\x1b[1mscript>x", "< script>x"],
        ["NUL, bell, DEL and line ends", "a\0b\x07c\x7fd\r\ne\tf", "a b c d e f"],
        ["C1 controls", "a\u009b31mb\u0085c", "a 31mb c"],
        ["direction overrides and zero widths", "admin\u202egpj.exe\u200b!\ufeff", "admin gpj.exe !"],
        ["line and paragraph separators", "a\u2028b\u2029c", "a b c"],
        ["a lone surrogate", "ok\ud800", "ok\ufffd"],
        ["other scripts and signs stay", "Код истёк — 再試行 ✓", "Код истёк — 再試行 ✓"],
        ["blank runs fold, the ends are trimmed", "  a   <br>  b  ", "a b"],
        ["nothing but markup", "<p></p>\x1b[0m", ""],
    ])("%s", (_what, said, kept) => {
        expect(service_words(said)).toBe(kept);
    });

    it("a huge answer gives a few hundred bytes, cut at a character's end", () => {
        let page = "<html>\x1b[31m\0";
        while (page.length < 10 << 20) page += "<p>the server is on fire</p>\n";
        const kept = service_words(page);
        expect(new TextEncoder().encode(kept).length).toBe(303);
        expect(kept.startsWith("the server is on fire the server is on fire")).toBe(true);
        expect(kept.endsWith("…")).toBe(true);
        expect(service_words("a".repeat(299) + "ézz")).toBe("a".repeat(299) + "…");
        expect(service_words("a".repeat(300))).toBe("a".repeat(300));
    });

    it("a failure keeps the service's words only: its message and the error of its JSON", async () => {
        const raw = '{"error":"<script>alert(1)</script>\\u001b[31mbad\\u0000x"}';
        const e = await api([{ status: 400, body: raw, headers: { "content-type": "application/json" } }]).a.request("/v1/recordings", { method: "POST", body: {} }).then(no_answer, (x: unknown) => x as ApiError);
        expect(e).toMatchObject({ message: "bad x", status: 400, detail: { error: "bad x" } });
        const page = await api([{ status: 502, body: "<html>\x1b[31m" + "<p>down</p>".repeat(100_000) }]).a.request("/v1/me").then(no_answer, (x: unknown) => x as ApiError);
        expect(page.message.startsWith("down down")).toBe(true);
        expect(new TextEncoder().encode(page.message).length).toBeLessThanOrEqual(303);
        // Words that are all markup leave the status.
        await expect(api([{ status: 503, body: "<html></html>" }]).a.request("/v1/me")).rejects.toMatchObject({ message: "HTTP 503" });
        await expect(api([{ status: 200, body: "<b>\x1b[2Jnot json" }]).a.request("/v1/me")).rejects.toMatchObject({ message: "the service's answer is not JSON: not json" });
    });
});

describe("recording links", () => {
    it.each([
        ["mivo://record?name=Weekly", "Weekly"],
        ["mivo:record?name=%20a%0A%0Ab%20", "a b"],
        ["mivo://record/?x=1", null],
        ["https://mivo.app/record/start?name=Plan", "Plan"],
    ])("%s is a recording link titled %s", (link, name) => {
        expect(record_link(link)).toEqual({ name });
    });

    it.each(["mivo://open/123", "mivo://recordings", "https://evil.example/record/start", "not a link"])("%s is dropped", (link) => {
        expect(record_link(link)).toBeNull();
    });

    it("cuts a long title with line breaks to 80 characters on one line, never leaving half a surrogate pair", () => {
        const t = clean_title(`${"word ".repeat(20)}\n${"more\u2028".repeat(20)}`);
        expect(t.length).toBeLessThanOrEqual(80);
        expect(t).not.toMatch(/[\n\u2028]/);
        expect(clean_title(`${"a".repeat(79)}😀b`)).toBe("a".repeat(79));
    });
});
