import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { use_store } from "../../src/core/storage";
import { ApiError } from "../../src/main/api";
import { Dictation, fetch_ticket, joined } from "../../src/main/dictation";
import { MemoryStore, scripted, type Reply } from "../support/fake_bridge";

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
    vi.useFakeTimers();
});
afterEach(() => {
    vi.useRealTimers();
    use_store(null);
});
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

type Service = (path: string, opts: { method?: string; body?: unknown; signal?: AbortSignal }) => Promise<unknown>;

describe("the dictation ticket", () => {
    it("a try that times out at 6500 ms is tried again after 500 ms with 5000 ms; no third try fits the 12 s budget", async () => {
        const starts: number[] = [];
        const never: Service = () => {
            starts.push(Date.now());
            return new Promise(() => undefined);
        };
        const t0 = Date.now();
        const got = fetch_ticket(never as never, {}).catch((e: Error) => e);
        await settle(12_500);
        const e = (await got) as Error;
        expect(starts.map((s) => s - t0)).toEqual([0, 7000]);
        expect(e.message).toBe("no answer to the dictation key in 5000 ms");
    });

    it.each([
        [new ApiError("bad gateway", 502, { detail: { code: "dictation_key_failed" } }), 2],
        [new ApiError("bad gateway", 502, { detail: { code: "other" } }), 1],
        [new ApiError("the service did not answer", 0, null, true), 2],
        [new ApiError("forbidden", 403), 1],
    ])("after %s the ticket is asked %i times", async (first, calls) => {
        let n = 0;
        const svc: Service = async () => {
            if (n++ === 0) throw first;
            return { url: "wss://stt", key: "k" };
        };
        const got = fetch_ticket(svc as never, {}).then((v) => v.tries, () => "failed");
        await settle(2000);
        expect(n).toBe(calls);
        expect(await got).toBe(calls === 2 ? 2 : "failed");
    });
});

describe("text joining when the clean-up is not there", () => {
    it.each([
        ["Hello", "world", " world"],
        ["Hello ", "world", "world"],
        ["(", "aside", "aside"],
        ["“", "quoted", "quoted"],
        ["Hello", ", world", ", world"],
        [null, "first", "first"],
    ])("%j + %j -> %j", (before, text, want) => {
        expect(joined(before, text)).toBe(want);
    });
});

function dictation(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, service: Service) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "u1" } }));
    const { transport, bridge } = scripted({ dictate_arm: { ok: true }, dictation_before_cursor: { ok: { text: "Dear team," } }, dictation_window_words: { ok: { words: ["Mivo", "Zadar"] } }, ...replies });
    let account: string | null = "u1";
    const emitted: [string, unknown][] = [];
    const d = new Dictation({
        invoke: (c, a = {}) => bridge.invoke(c, a),
        emit: (e, p) => void emitted.push([e, p]),
        request: ((path: string, opts: { method?: string; body?: unknown; signal?: AbortSignal } = {}) => service(path, opts)) as never,
        account: () => account,
        lang: "en",
        build: "b",
        surface: "windows",
        report: () => undefined,
    });
    d.wire((event, handler) => bridge.listen(event, (e) => handler(e.payload)));
    return { d, transport, emitted, sign_out: () => (account = null) };
}

describe("presses and finals", () => {
    it("arming sends arm, triggers, tick and quote in order; a press connects with the window words as terms", async () => {
        const t = dictation({}, async (path) => (path === "/v1/dictation/key" ? { url: "wss://stt", key: "k", terms: ["old"] } : {}));
        await t.d.set_wanted(true);
        expect(t.transport.calls().map((c) => c.cmd)).toEqual(["dictation_set_owner", "dictate_arm", "dictate_triggers", "dictate_tick", "dictation_quote"]);
        expect(t.transport.calls("dictation_quote")[0]!.args).toEqual({ on: true });
        t.transport.fire("dictate-pressed", { id: 7, fellBack: false, device: "Desk", micOpenMs: 40 });
        await settle(0);
        expect(t.transport.calls("dictate_connect").map((c) => c.args)).toEqual([{ id: 7, ticket: { url: "wss://stt", key: "k", terms: ["Mivo", "Zadar"] }, fallback: "en" }]);
        t.transport.clear();
        await t.d.set_wanted(false);
        expect(t.transport.calls().map((c) => c.cmd)).toEqual(["dictation_set_owner", "dictate_arm", "dictation_quote"]);
    });

    it("a press without a ticket is abandoned", async () => {
        const t = dictation({}, async () => {
            throw new ApiError("forbidden", 403);
        });
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 3 });
        await settle(0);
        expect(t.transport.calls("dictate_abandon").map((c) => c.args)).toEqual([{ id: 3 }]);
        expect(t.transport.calls("dictate_connect")).toHaveLength(0);
    });

    it("a clean-up answering 1600 ms after release is ignored and the raw text is pasted after the text before the cursor", async () => {
        const t = dictation({ dictation_deliver: { ok: { outcome: "pasted", waitMs: 3 } } }, (path) =>
            path === "/v1/dictation/clean" ? new Promise((ok) => setTimeout(() => ok({ text: "Cleaned." }), 1600)) : Promise.resolve({ url: "u", key: "k" }),
        );
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 1 });
        await settle(0);
        t.transport.fire("dictate-final", { id: 1, text: "raw words", language: "en", releasedAt: Date.now(), historyId: "h1" });
        await settle(2000);
        expect(t.transport.calls("dictation_deliver").map((c) => c.args)).toEqual([{ text: " raw words", said: "raw words", language: "en", releasedAt: expect.any(Number), historyId: "h1" }]);
        expect(t.transport.calls("dictate_settled").map((c) => c.args)).toEqual([{ id: 1 }]);
        expect(t.transport.calls("dictation_settled")[0]!.args).toEqual({ id: "h1", user: "u1", measured: { waitMs: 3, cleanup: "unreached", tripped: false, outcome: "pasted" } });
    });

    it("a clean-up in time is pasted; signing out before the final drops it; a silent empty final shows the unheard trouble", async () => {
        const t = dictation({ dictation_deliver: { ok: { outcome: "pasted" } } }, async (path) => (path === "/v1/dictation/clean" ? { text: "Clean text.", tripped: true } : { url: "u", key: "k" }));
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 1 });
        await settle(0);
        await t.d.final({ id: 1, text: "clean text", releasedAt: Date.now() });
        expect(t.transport.calls("dictation_deliver")[0]!.args!.text).toBe("Clean text.");
        t.transport.fire("dictate-pressed", { id: 2 });
        await settle(0);
        t.sign_out();
        await t.d.set_wanted(false);
        await t.d.final({ id: 2, text: "secret", releasedAt: Date.now() });
        expect(t.transport.calls("dictation_deliver")).toHaveLength(1);
        expect(t.d.outcomes).toEqual(["pasted", "dropped-account"]);
        await t.d.final({ id: 3, text: "  ", silent: true, releasedAt: Date.now() });
        expect(t.emitted).toEqual([["mivo://pill-trouble", { why: "unheard", device: null }]]);
        expect(t.transport.calls("dictate_settled").map((c) => c.args!.id)).toEqual([1, 2, 3]);
    });

    it("a failed delivery puts the text on the pill's card", async () => {
        const t = dictation({ dictation_deliver: { err: "command dictation_deliver not found" } }, async (path) => (path === "/v1/dictation/clean" ? { text: "Hi." } : {}));
        await t.d.final({ id: 9, text: "hi", releasedAt: Date.now() });
        expect(t.emitted).toEqual([["mivo://pill-card", { text: "Hi." }]]);
        expect(t.d.outcomes).toEqual(["card"]);
    });
});

describe("history upload", () => {
    it("429 is retried later, 404 marks refused, 410 gone, success uploaded", async () => {
        const statuses: Record<string, number> = { a: 200, b: 404, c: 410, d: 429 };
        const t = dictation(
            {
                dictation_unsent: { ok: { deletes: [], unsent: ["a", "b", "c", "d"].map((id) => ({ id, user: "u1", audio: id === "a" ? "a.ogg" : null, heard: "x" })), nextDueMs: null } },
                dictation_sound: { ok: "T2dnUw==" },
            },
            async (path, opts) => {
                const id = path.split("/").pop()!;
                if (opts.method === "PUT" && statuses[id] !== 200) throw new ApiError("no", statuses[id]!);
                return {};
            },
        );
        await t.d.upload_history();
        expect(t.transport.calls("dictation_mark").map((c) => `${c.args!.id}:${c.args!.kind}`)).toEqual(["a:uploaded", "b:refused", "c:gone"]);
        t.transport.clear();
        await settle(30_000);
        expect(t.transport.calls("dictation_unsent")).toHaveLength(1);
    });
});
