import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { use_store } from "../../src/core/storage";
import { ApiError } from "../../src/main/api";
import { clean_props, frames_of, is_release, Reporter, Usage, type UsageDeps, type UsageEvent } from "../../src/main/usage";
import { MemoryStore } from "../support/fake_bridge";

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
});
afterEach(() => {
    vi.useRealTimers();
    use_store(null);
});

function usage(over: Partial<UsageDeps> = {}, statuses: number[] = []) {
    const posts: { path: string; body: { api_key: string; batch: UsageEvent[] } }[] = [];
    const warned: string[] = [];
    let n = 0;
    let account: string | null = null;
    const u = new Usage({
        base: "http://svc",
        key: "k".repeat(48),
        build: "0.2.253-b8d4a219",
        surface: "windows",
        lang: "de",
        theme: () => "dark",
        account: () => account,
        post: async (path, body) => {
            posts.push({ path, body: body as never });
            return { status: statuses.shift() ?? 200, text: "refused because" };
        },
        uuid: () => `uuid-${++n}`,
        warn: (t) => void warned.push(t),
        ...over,
    });
    return { u, posts, warned, sign_in: (a: string | null) => (account = a) };
}

describe("usage events", () => {
    it("properties: texts cut at 200 with an ellipsis, non-finite numbers null, absent values and unknown surfaces left out", () => {
        expect(clean_props({ a: "x".repeat(250), b: Number.NaN, c: Infinity, d: undefined, e: 3, surface: "toaster", f: null })).toEqual({ a: `${"x".repeat(200)}…`, b: null, c: null, e: 3, f: null });
        expect(clean_props({ surface: "ios" })).toEqual({ surface: "ios" });
    });

    it("an event carries the common properties; a batch goes at 10 events or 5000 ms after the first", async () => {
        const t = usage();
        t.u.capture("opened", { screen: "record" });
        await vi.advanceTimersByTimeAsync(4999);
        expect(t.posts).toHaveLength(0);
        await vi.advanceTimersByTimeAsync(1);
        expect(t.posts).toHaveLength(1);
        const e = t.posts[0]!.body.batch[0]!;
        expect(t.posts[0]!.path).toBe("/v1/usage");
        expect(t.posts[0]!.body.api_key).toHaveLength(48);
        expect(e).toEqual({
            event: "opened",
            timestamp: "2026-03-01T10:00:00.000Z",
            properties: { distinct_id: "anon_uuid-1", $session_id: "uuid-2", $process_person_profiles: true, $lib: "mivo", $lib_version: "0.2.253-b8d4a219", build: "0.2.253-b8d4a219", surface: "windows", lang: "de", theme: "dark", screen: "record" },
        });
        for (let i = 0; i < 10; i++) t.u.capture(`e${i}`);
        await vi.advanceTimersByTimeAsync(0);
        expect(t.posts).toHaveLength(2);
        expect(t.posts[1]!.body.batch).toHaveLength(10);
    });

    it.each([
        [400, false],
        [404, false],
        [408, true],
        [429, true],
        [503, true],
    ])("a batch answered %i is sent again: %s", async (status, again) => {
        const t = usage({}, [status]);
        t.u.capture("one");
        await t.u.flush();
        expect(JSON.parse(store.getItem("mivo.ph.queue")!)).toHaveLength(again ? 1 : 0);
        await vi.advanceTimersByTimeAsync(5000);
        expect(t.posts).toHaveLength(again ? 2 : 1);
        expect(t.warned).toEqual(again ? [] : [`usage batch refused: ${status} refused because`]);
    });

    it("keeps the newest 100 while the service cannot be reached", async () => {
        const t = usage({ post: () => Promise.reject(new Error("offline")) });
        for (let i = 0; i < 130; i++) t.u.capture(`e${i}`);
        await vi.advanceTimersByTimeAsync(0);
        const q = JSON.parse(store.getItem("mivo.ph.queue")!) as UsageEvent[];
        expect(q).toHaveLength(100);
        expect(q.at(-1)!.event).toBe("e129");
    });

    it("the session id lasts while events come and is renewed after 30 idle minutes; sign-in identifies, sign-out makes a new anonymous id", async () => {
        const t = usage();
        t.u.capture("a");
        vi.setSystemTime(Date.now() + 29 * 60_000); // the clock moves; no batch timer runs
        t.u.capture("b");
        vi.setSystemTime(Date.now() + 31 * 60_000);
        t.u.capture("c");
        t.sign_in("acct-1");
        t.u.identify("acct-1");
        t.u.capture("d");
        t.sign_in(null);
        t.u.signed_out();
        t.u.capture("e");
        const q = JSON.parse(store.getItem("mivo.ph.queue")!) as UsageEvent[];
        const sid = q.map((e) => e.properties.$session_id);
        expect(sid[0]).toBe(sid[1]);
        expect(sid[2]).not.toBe(sid[1]);
        expect(q[3]).toMatchObject({ event: "$identify", properties: { distinct_id: "acct-1", $anon_distinct_id: "anon_uuid-1", $set: { surface: "windows", build: "0.2.253-b8d4a219", lang: "de", theme: "dark" } } });
        expect(q[4]!.properties.distinct_id).toBe("acct-1");
        expect(q[5]!.properties.distinct_id).not.toBe("anon_uuid-1");
        expect(String(q[5]!.properties.distinct_id)).toMatch(/^anon_/);
    });

    it("a hidden page sends at once with a beacon, else with a keep-alive request below 60 000 bytes", () => {
        const beacons: string[] = [];
        const kept: string[] = [];
        const a = usage({ beacon: (_u, text) => (beacons.push(text), true), keepalive: (_u, text) => void kept.push(text) });
        a.u.capture("x");
        a.u.flush_now();
        expect(beacons).toHaveLength(1);
        expect(JSON.parse(beacons[0]!).batch[0].event).toBe("x");
        expect(store.getItem("mivo.ph.queue")).toBe("[]");
        const b = usage({ beacon: () => false, keepalive: (_u, text) => void kept.push(text) });
        b.u.capture("small");
        b.u.flush_now();
        expect(kept).toHaveLength(1);
        for (let i = 0; i < 60; i++) b.u.capture("big", { text: "y".repeat(199), more: "z".repeat(199), again: "w".repeat(199), four: "v".repeat(199), five: "u".repeat(199) });
        b.u.flush_now();
        expect(kept).toHaveLength(1);
        expect((JSON.parse(store.getItem("mivo.ph.queue")!) as unknown[]).length).toBeGreaterThan(0);
    });

    it("sends nothing without a project key", async () => {
        const t = usage({ key: "" });
        t.u.capture("x");
        await vi.advanceTimersByTimeAsync(10_000);
        expect(t.posts).toHaveLength(0);
        expect(store.getItem("mivo.ph.queue")).toBeNull();
    });
});

describe("error reports", () => {
    it.each([
        ["0.2.253-b8d4a219", true],
        ["20260301", true],
        ["0.2.253-B8D4A219", false],
        ["0.2.253-b8d4a2", false],
        ["0.2.253-dev", false],
        ["", false],
    ])("build %j reports: %s", (build, release) => {
        expect(is_release(build)).toBe(release);
    });

    it("reads frames from both stack forms with the script's path", () => {
        expect(frames_of("Error: x\n    at upload (http://127.0.0.1:5173/assets/index-abc.js:10:5)\n    at http://127.0.0.1:5173/assets/main.js:3:1\nrun@mivo-ui://app/assets/x.js:7:9")).toEqual([
            { platform: "web:javascript", lang: "javascript", function: "upload", filename: "/assets/index-abc.js", lineno: 10, colno: 5, in_app: true, resolved: false },
            { platform: "web:javascript", lang: "javascript", function: "?", filename: "/assets/main.js", lineno: 3, colno: 1, in_app: true, resolved: false },
            { platform: "web:javascript", lang: "javascript", function: "run", filename: "/assets/x.js", lineno: 7, colno: 9, in_app: true, resolved: false },
        ]);
    });

    function reporter(build: string, eu = false) {
        const t = usage({ build });
        const diags: Record<string, unknown>[] = [];
        const logged: string[] = [];
        const r = new Reporter({ usage: t.u, build, post: async (_p, b) => void diags.push(b as never), eu: () => eu, random_hex: () => "0123456789abcdef", console: (text) => void logged.push(text) });
        return { r, t, diags, logged };
    }

    it("a release build sends the event, the exception and the diagnostics report; the region is named only for the EU", async () => {
        const x = reporter("0.2.253-b8d4a219", true);
        const e = new TypeError("the upload broke");
        e.stack = "TypeError: the upload broke\n    at pass (http://h/assets/q.js:1:2)";
        expect(x.r.report("upload_pass", e, { row: "m1", long: "p".repeat(5000) })).toBe("0123456789abcdef");
        const q = JSON.parse(store.getItem("mivo.ph.queue")!) as UsageEvent[];
        expect(q.map((v) => v.event)).toEqual(["upload_pass", "$exception"]);
        expect(q[0]!.properties).toMatchObject({ row: "m1", message: "the upload broke", report_id: "0123456789abcdef" });
        expect(q[1]!.properties).toMatchObject({
            $exception_fingerprint: "mivo:upload_pass",
            $exception_level: "warning",
            $exception_list: [{ type: "TypeError", value: "the upload broke", mechanism: { handled: true, synthetic: false }, stacktrace: { type: "raw", frames: [{ function: "pass", filename: "/assets/q.js", lineno: 1, colno: 2 }] } }],
        });
        expect(x.diags).toHaveLength(1);
        expect(x.diags[0]).toMatchObject({ kind: "upload_pass", build: "0.2.253-b8d4a219", region: "eu" });
        expect(String(x.diags[0]!.detail)).toHaveLength(4000);
        expect(String(x.diags[0]!.detail).startsWith("the upload broke\n{")).toBe(true);
        const y = reporter("0.2.253-b8d4a219", false);
        y.r.report("p", "text");
        expect(y.diags[0]).not.toHaveProperty("region");
    });

    it("a failure's text is reported as words only: no markup, escapes or control characters, and bounded", () => {
        const x = reporter("0.2.253-b8d4a219");
        x.r.report("meeting_create", "<script>alert(1)</script>\x1b[31mbad\0x\u202e" + "z".repeat(5000));
        const said = "bad x " + "z".repeat(2000 - 6) + "…";
        expect(String(x.diags[0]!.detail)).toBe(`${said}\n{}`);
        const q = JSON.parse(store.getItem("mivo.ph.queue")!) as UsageEvent[];
        // The events cut their texts further.
        expect(String(q[0]!.properties.message).startsWith("bad x zzz")).toBe(true);
        expect((q[1]!.properties.$exception_list as { value: string }[])[0]!.value.startsWith("bad x zzz")).toBe(true);
        const dev = reporter("0.2.253-dev");
        dev.r.report("meeting_create", "<b>\x1b[2Jgone</b>");
        expect(dev.logged).toEqual(["[mivo] meeting_create: gone"]);
    });

    it("an unhandled failure is an error and flushes the queue; 401 and \"not signed in\" are never reported; other builds only log", async () => {
        const x = reporter("0.2.253-b8d4a219");
        x.r.report("crash", new Error("boom"), {}, false);
        await vi.advanceTimersByTimeAsync(0);
        expect(x.t.posts).toHaveLength(1);
        expect(x.t.posts[0]!.body.batch[1]!.properties.$exception_level).toBe("error");
        expect(x.r.report("me", new ApiError("expired", 401))).toBeNull();
        expect(x.r.report("me", "not signed in")).toBeNull();
        expect(x.diags).toHaveLength(1);
        const dev = reporter("0.2.253-dev");
        dev.r.report("upload_pass", "broke", { a: 1 });
        expect(dev.diags).toHaveLength(0);
        expect(dev.logged).toEqual(["[mivo] upload_pass: broke"]);
    });
});
