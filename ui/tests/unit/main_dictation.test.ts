import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../src/main/api";
import { Dictation } from "../../src/main/dictation";
import { RESCUE_AGAIN_MS, RESCUE_UPLOAD_WAIT_MS } from "../../src/main/dictation_rescue";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

type Service = (path: string, opts: { method?: string; body?: unknown; signal?: AbortSignal }) => Promise<unknown>;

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
        expect(t.transport.calls().map((c) => c.cmd).filter((c) => c !== "dictate_mics")).toEqual(["dictation_set_owner", "dictate_arm", "dictate_triggers", "dictate_tick", "dictation_quote"]);
        expect(t.transport.calls("dictation_quote")[0]!.args).toEqual({ on: true });
        t.transport.fire("dictate-pressed", { id: 7, fellBack: false, device: "Desk", micOpenMs: 40 });
        await settle(0);
        expect(t.transport.calls("dictate_connect").map((c) => c.args)).toEqual([{ id: 7, ticket: { url: "wss://stt", key: "k", terms: ["Mivo", "Zadar"] }, fallback: "en" }]);
        t.transport.clear();
        await t.d.set_wanted(false);
        expect(t.transport.calls().map((c) => c.cmd)).toEqual(["dictation_set_owner", "dictate_arm", "dictation_quote"]);
    });

    it("a page that loads signed out arms at the first sign-in, and disarms and arms again after", async () => {
        const t = dictation({}, async () => ({}));
        await t.d.set_wanted(false); // the load: nothing to do
        await t.d.set_wanted(true);
        expect(t.transport.calls("dictate_arm").map((c) => c.args)).toEqual([{ on: true }]);
        expect(t.d.armed).toBe(true);
        await t.d.set_wanted(false);
        await t.d.set_wanted(true);
        expect(t.transport.calls("dictate_arm").map((c) => c.args)).toEqual([{ on: true }, { on: false }, { on: true }]);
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
        expect(t.transport.calls("dictation_settled")[0]!.args).toEqual({ id: "h1", user: "u1", measured: { waitMs: 3, cleanup: "unreached", tripped: null, outcome: "pasted" } });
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
        expect(t.emitted.filter(([e]) => e.startsWith("mivo://pill-trouble"))).toEqual([["mivo://pill-trouble", { why: "unheard", device: null }]]);
        expect(t.transport.calls("dictate_settled").map((c) => c.args!.id)).toEqual([1, 2, 3]);
    });

    it("a press that began before the dictation ahead of it was delivered reads the text before the cursor again", async () => {
        let delivered = 0;
        const befores: unknown[] = [];
        const t = dictation(
            {
                dictation_before_cursor: () => ({ ok: { text: delivered ? "Dear team, First one." : "Dear team," } }),
                dictation_deliver: () => (delivered++, { ok: { outcome: "pasted" } }),
            },
            async (path, opts) => {
                if (path !== "/v1/dictation/clean") return { url: "u", key: "k" };
                befores.push((opts.body as { before?: unknown }).before);
                return { text: befores.length === 1 ? "First one." : " Second one." };
            },
        );
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 1 });
        t.transport.fire("dictate-pressed", { id: 2 });  // before the first is delivered
        await settle(0);
        await t.d.final({ id: 1, text: "first one", releasedAt: Date.now() });
        await t.d.final({ id: 2, text: "second one", releasedAt: Date.now() });
        expect(befores).toEqual(["Dear team,", "Dear team, First one."]);
        expect(t.transport.calls("dictation_before_cursor")).toHaveLength(3);
        // A press after the last delivery keeps what it read.
        t.transport.fire("dictate-pressed", { id: 3 });
        await settle(0);
        await t.d.final({ id: 3, text: "third", releasedAt: Date.now() });
        expect(t.transport.calls("dictation_before_cursor")).toHaveLength(4);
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

function service_log(answers: (path: string, opts: { method?: string; body?: unknown }) => unknown = () => ({})) {
    const log: { path: string; method: string; body: unknown }[] = [];
    const svc: Service = async (path, opts) => {
        log.push({ path, method: opts.method ?? "GET", body: opts.body ?? null });
        const a = answers(path, opts);
        if (a instanceof Error) throw a;
        return a;
    };
    return { log, svc };
}

describe("choosing a trigger", () => {
    it("a new key ends the wait and is stored and sent; a key already in use and refusals keep waiting with a message", async () => {
        store.setItem("mivo.desktop.dictate.mouse", JSON.stringify({ fn: true, mice: [4], shortcuts: ["right-ctrl"] }));
        const { svc } = service_log();
        // The native side answers the choice with nothing, and announces a mouse button as its number in text.
        const t = dictation({ dictate_choose: { ok: null } }, svc);
        await t.d.set_wanted(true);
        t.transport.fire("dictate-trigger-chosen", "ctrl-shift"); // not choosing: ignored
        await settle(0);
        expect(t.transport.calls("dictate_choose")).toHaveLength(0);
        await t.d.choose(true);
        expect(t.d.choosing).toBe(true);
        t.transport.clear();
        for (const [event, payload, message] of [
            ["dictate-trigger-chosen", "right-ctrl", "That key already starts dictation; press another."],
            ["dictate-trigger-chosen", "4", "Mouse button 4 already starts dictation; press another."],
            ["dictate-trigger-refused", { why: "alone", keys: "Shift" }, "Shift cannot start dictation by itself; hold it together with another key."],
            ["dictate-trigger-refused", { why: "quote", keys: "Right Alt" }, "Right Alt is taken by the quote paste; choose another key."],
            ["dictate-trigger-refused", { why: "letters", keys: "A" }, "Letter keys type text; choose a key such as right Ctrl or a combination such as Ctrl + Shift."],
        ] as const) {
            t.transport.fire(event, payload);
            await settle(0);
            expect(t.d.choose_message).toBe(message);
            expect(t.d.choosing).toBe(true);
        }
        t.transport.fire("dictate-trigger-chosen", "1"); // outside 2..63: ignored
        await settle(0);
        expect(t.d.choosing).toBe(true);
        t.transport.fire("dictate-trigger-chosen", "ctrl-shift");
        await settle(0);
        expect(t.d.choosing).toBe(false);
        // The native wait ends with every announced choice: a key or button that cannot be added
        // watches the keys again; the added one ends the wait.
        expect(t.transport.calls("dictate_choose").map((c) => c.args)).toEqual([{ on: true }, { on: true }, { on: true }, { on: false }]);
        expect(JSON.parse(store.getItem("mivo.desktop.dictate.mouse")!)).toEqual({ fn: true, mice: [4], shortcuts: ["right-ctrl", "ctrl-shift"] });
        await t.d.choose(true);
        t.transport.fire("dictate-trigger-chosen", "3");
        await settle(0);
        expect(JSON.parse(store.getItem("mivo.desktop.dictate.mouse")!)).toEqual({ fn: true, mice: [3, 4], shortcuts: ["right-ctrl", "ctrl-shift"] });
        expect(t.transport.calls("dictate_triggers").at(-1)!.args).toEqual({ fnOn: true, mice: [3, 4], shortcuts: ["right-ctrl", "ctrl-shift"] });
        await t.d.choose(true);
        await t.d.choose(false);
        expect(t.transport.calls("dictate_choose").slice(-1)[0]!.args).toEqual({ on: false });
        expect(t.d.choosing).toBe(false);
    });
});

describe("learned words", () => {
    it("are added for the account that pasted, only while it is signed in", async () => {
        let paste = 0;
        const { log, svc } = service_log((path) => (path === "/v1/dictation/clean" ? { text: "Hi." } : {}));
        const t = dictation({ dictation_deliver: () => ({ ok: { outcome: "pasted", id: `p${++paste}` } }) }, svc);
        await t.d.final({ id: 1, text: "hi", releasedAt: Date.now() });
        await t.d.final({ id: 2, text: "hi", releasedAt: Date.now() });
        t.transport.fire("mivo://dictation-learned", { id: "p1", outcome: "learned", pairs: [{ heard: "mivo", written: "Mivo" }, { heard: "zadr", written: "Zadar" }] });
        t.transport.fire("mivo://dictation-learned", { id: "unknown", outcome: "learned", pairs: [{ heard: "x", written: "y" }] });
        await settle(0);
        const adds = () => log.filter((r) => r.path === "/v1/me/dictation/settings" && r.method === "PUT").map((r) => r.body);
        expect(adds()).toEqual([{ addWord: { heard: "mivo", written: "Mivo", learned: true } }, { addWord: { heard: "zadr", written: "Zadar", learned: true } }]);
        t.sign_out();
        t.transport.fire("mivo://dictation-learned", { id: "p2", outcome: "learned", pairs: [{ heard: "a", written: "b" }] });
        await settle(0);
        expect(adds()).toHaveLength(2);
    });
});

describe("rescue of a lost press", () => {
    it("a press without a ticket whose sound was kept is uploaded, transcribed again and pasted", async () => {
        let unsent: Record<string, unknown>[] = [];
        const { log, svc } = service_log((path, opts) => {
            if (path === "/v1/dictation/key") return new ApiError("forbidden", 403);
            if (path === "/v1/dictations/h9" && opts.method === "PUT") return { audio: true };
            if (path === "/v1/dictations/h9/again") return { dictation: { again: { heard: "rescued words", language: "de", engine: "late" } }, fresh: true };
            if (path === "/v1/dictation/clean") return { text: "Rescued words." };
            return {};
        });
        const t = dictation(
            {
                dictation_settled: (a) => {
                    unsent = [{ id: a.id, user: a.user, audio: "h9.ogg", heard: "", outcome: "failed" }];
                    return { ok: null };
                },
                dictation_unsent: () => ({ ok: { deletes: [], unsent, nextDueMs: null } }),
                dictation_sound: { ok: "T2dnUw==" },
                dictation_deliver: { ok: { outcome: "pasted" } },
            },
            svc,
        );
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 5 });
        await settle(0);
        expect(t.transport.calls("dictate_abandon")).toHaveLength(1);
        t.transport.fire("dictate-kept", { id: 5, ms: 900, bytes: 4000, historyId: "h9" });
        await settle(0);
        await settle(0);
        expect(t.emitted).toContainEqual(["dictate-state", { state: "writing", id: 5 }]);
        expect(t.transport.calls("dictation_settled")[0]!.args).toEqual({ id: "h9", user: "u1", measured: { waitMs: 0, cleanup: null, tripped: null, outcome: "failed", reason: "service-refused" } });
        // The sound reached the service before "again" was asked.
        const put = log.findIndex((r) => r.path === "/v1/dictations/h9" && r.method === "PUT");
        const again = log.findIndex((r) => r.path === "/v1/dictations/h9/again");
        expect(put).toBeGreaterThanOrEqual(0);
        expect(again).toBeGreaterThan(put);
        expect(t.transport.calls("dictation_deliver").map((c) => c.args)).toEqual([{ text: "Rescued words.", said: "rescued words", language: "de", releasedAt: expect.any(Number), historyId: "h9" }]);
        expect(t.d.outcomes).toEqual(["pasted"]);
        // Its row said what failed while it was transcribed again, and says so no more.
        expect(JSON.parse(store.getItem("mivo.failed-dictations")!)).toEqual({});
    });

    it("a stream failure whose sound the service cannot read shows the lost trouble; a rescue older than a newer press is superseded", async () => {
        const { svc } = service_log((path) => (path.endsWith("/again") ? new ApiError("no", 422, { detail: { code: "again_empty" } }) : path === "/v1/dictation/key" ? { url: "u", key: "k" } : {}));
        const t = dictation({ dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } } }, svc);
        await t.d.set_wanted(true);
        t.transport.fire("dictate-kept", { id: 8, historyId: "h8" }); // the sound may arrive first
        t.transport.fire("dictate-failed", { id: 8, stage: "stream", message: "the socket closed" });
        await settle(RESCUE_UPLOAD_WAIT_MS);
        expect(t.emitted.filter(([e]) => e === "dictate-state" || e === "mivo://pill-trouble")).toEqual([
            ["dictate-state", { state: "writing", id: 8 }],
            ["dictate-state", { state: "failed" }],
            ["mivo://pill-trouble", { why: "lost" }],
        ]);
        t.transport.fire("dictate-pressed", { id: 10 });
        await settle(0);
        await t.d.final({ id: 9, text: "old words", rescued: true, releasedAt: Date.now() });
        expect(t.d.outcomes).toEqual(["superseded"]);
        expect(t.transport.calls("dictation_deliver")).toHaveLength(0);
    });

    it("waits at most 30 s for the account to read the sound", async () => {
        const { svc } = service_log((path) => (path.endsWith("/again") ? new Promise(() => undefined) : path === "/v1/dictation/key" ? new ApiError("no", 403) : {}));
        const reports: string[] = [];
        const t = dictation({ dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } } }, svc);
        (t.d as unknown as { deps: { report: (p: string, e: unknown) => void } }).deps.report = (p, e) => void reports.push(`${p}: ${e instanceof Error ? e.message : String(e)}`);
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 2 });
        t.transport.fire("dictate-kept", { id: 2, historyId: "h2" });
        await settle(RESCUE_UPLOAD_WAIT_MS + RESCUE_AGAIN_MS - 10);
        expect(reports.filter((r) => r.startsWith("dictation_again"))).toEqual([]);
        await settle(20);
        expect(reports).toContain("dictation_again: the account did not read the sound within 30 s");
        // The ticket was refused (403): the pill says so beside the saved sound.
        expect(t.emitted).toContainEqual(["mivo://pill-trouble", { why: "lost", reason: "service-refused" }]);
    });
});

describe("what failed", () => {
    const troubles = (t: { emitted: [string, unknown][] }) => t.emitted.filter(([e]) => e === "mivo://pill-trouble" || e === "mivo://pill-card");

    it("a press whose microphone never opened is told at once with what failed; the screen keeps it", async () => {
        const t = dictation({}, async () => ({}));
        await t.d.set_wanted(true);
        t.transport.fire("dictate-failed", { id: 1, stage: "mic", message: "no microphone", engine: null, cause: "no-microphone" });
        await settle(0);
        expect(troubles(t)).toEqual([["mivo://pill-trouble", { why: "failed", reason: "no-microphone", sound: "none" }]]);
        expect(t.d.trouble).toMatchObject({ reason: "no-microphone", sound: "none" });
        // Nothing is rescued: no sound was taken.
        expect(t.transport.calls("dictation_settled")).toHaveLength(0);
    });

    it.each([
        ["silent", { stage: "finish", cause: "silent" }],
        ["closed", { stage: "receive", cause: "closed" }],
        ["unreadable", { stage: "receive", cause: "unreadable" }],
        ["too-long", { stage: "receive", cause: "too-long" }],
        ["refused", { stage: "connect", cause: "refused" }],
        ["silent", { stage: "finish" }], // a program that names no cause: the stage says it
    ])("a stream failure whose rescue fails says %s beside the saved sound", async (reason, failure) => {
        const { svc } = service_log((path) => (path.endsWith("/again") ? new ApiError("no", 422) : path === "/v1/dictation/key" ? { url: "u", key: "k" } : {}));
        const t = dictation({ dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } } }, svc);
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 4 });
        await settle(0);
        t.transport.fire("dictate-failed", { id: 4, message: "m", engine: "soniox", ...failure });
        t.transport.fire("dictate-kept", { id: 4, historyId: "18bcfe56800-d4" });
        await settle(RESCUE_UPLOAD_WAIT_MS);
        expect(troubles(t)).toEqual([["mivo://pill-trouble", { why: "lost", reason }]]);
        expect(t.d.trouble).toEqual({ at: 0x18bcfe56800, reason, sound: "saved", card: false });
    });

    it("a press whose ticket found no service is told at once, its sound left in the history to be sent", async () => {
        const t = dictation({ dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } } }, async () => {
            throw new ApiError("the service did not answer", 0, null, true);
        });
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 6 });
        await settle(3000);
        t.transport.fire("dictate-kept", { id: 6, historyId: "18bcfe56800-d6" });
        await settle(0);
        await settle(0);
        expect(troubles(t)).toEqual([["mivo://pill-trouble", { why: "lost", reason: "offline" }]]);
        expect(t.transport.calls("dictation_settled")[0]!.args).toMatchObject({ id: "18bcfe56800-d6", user: "u1" });
    });

    it("a failure whose sound could not be kept (a full disk) is told at once, with no rescue", async () => {
        const t = dictation({}, async (path) => (path === "/v1/dictation/key" ? { url: "u", key: "k" } : {}));
        await t.d.set_wanted(true);
        t.transport.fire("dictate-pressed", { id: 5 });
        await settle(0);
        t.transport.fire("dictate-kept", { id: 5, historyId: "18bcfe56800-d5", ms: 0, bytes: 0, error: "keep flush: No space left on device (os error 28)" });
        t.transport.fire("dictate-failed", { id: 5, stage: "receive", message: "m", engine: "soniox", cause: "broken" });
        await settle(0);
        expect(troubles(t)).toEqual([["mivo://pill-trouble", { why: "failed", reason: "broken", sound: "unkept-full" }]]);
        expect(t.transport.calls("dictation_settled")).toHaveLength(0);
    });

    it("a dictation the program could not keep leaves its text on the pill's card, before or after its final", async () => {
        const t = dictation({ dictation_deliver: { ok: { outcome: "pasted" } } }, async (path) => (path === "/v1/dictation/clean" ? { text: "Kept words." } : { url: "u", key: "k" }));
        await t.d.set_wanted(true);
        // Told before the final: the card follows the delivery, with the delivered text.
        t.transport.fire("dictation-unkept", { historyId: "18bcfe56800-d1", error: "keep flush: No space left on device (os error 28)" });
        await settle(0);
        expect(troubles(t)).toEqual([]);
        await t.d.final({ id: 1, text: "kept words", releasedAt: Date.now(), historyId: "18bcfe56800-d1" });
        expect(t.transport.calls("dictation_deliver")).toHaveLength(1);
        expect(troubles(t)).toEqual([["mivo://pill-card", { id: "18bcfe56800-d1", text: "Kept words.", unkept: "unkept-full" }]]);
        expect(t.d.trouble).toEqual({ at: 0x18bcfe56800, reason: null, sound: "unkept-full", card: true });
        // Told after the delivery (its owner line could not be written): the card comes at once.
        await t.d.final({ id: 2, text: "later words", releasedAt: Date.now(), historyId: "18bcfe56900-d2" });
        t.transport.fire("dictation-unkept", { historyId: "18bcfe56900-d2", error: "history write: Input/output error (os error 5)" });
        await settle(0);
        expect(troubles(t).at(-1)).toEqual(["mivo://pill-card", { id: "18bcfe56900-d2", text: "Kept words.", unkept: "unkept" }]);
    });

    it.each([
        ["Windows refused the keyboard or mouse hook|no-display", "no-display"],
        ["Windows refused the keyboard or mouse hook|wayland", "wayland"],
        ["Windows refused the keyboard or mouse hook", "refused"],
    ])("arming refused with %j says %s, and a later arming clears it", async (err, kind) => {
        let refuse = true;
        const t = dictation({ dictate_arm: () => (refuse ? { err } : { ok: true }) }, async () => ({}));
        await t.d.set_wanted(true);
        expect(t.d.armed).toBe(false);
        expect(t.d.arm_refused).toBe(kind);
        refuse = false;
        await t.d.set_wanted(false);
        await t.d.set_wanted(true);
        expect(t.d.armed).toBe(true);
        expect(t.d.arm_refused).toBe(null);
    });
});

describe("the device report", () => {
    it("a change typed elsewhere is applied before arming and reported back with its time", async () => {
        const { log, svc } = service_log((path, opts) =>
            path === "/v1/me/dictation/device" && opts.method !== "PUT" ? { wanted: { key: null, mice: [5], shortcuts: ["right-alt"], tick: true, quote: false, lang: "de", mic: "USB" }, wantedAt: 1234 } : {},
        );
        const t = dictation({ dictate_mics: { ok: { devices: [{ name: "USB" }, { name: "Built-in" }] } } }, svc);
        await t.d.set_wanted(true);
        await settle(0);
        expect(t.emitted.filter(([e]) => e === "mivo://pill-language" || e === "mivo://pill-mic")).toEqual([
            ["mivo://pill-language", { code: "de" }],
            ["mivo://pill-mic", { name: "USB" }],
        ]);
        expect(t.transport.calls("dictate_triggers")[0]!.args).toEqual({ fnOn: false, mice: [5], shortcuts: ["right-alt"] });
        expect(t.transport.calls("dictate_tick")[0]!.args).toEqual({ on: true });
        expect(t.transport.calls("dictation_quote")[0]!.args).toEqual({ on: false });
        const put = log.filter((r) => r.path === "/v1/me/dictation/device" && r.method === "PUT").map((r) => r.body);
        expect(put).toEqual([{ surface: "windows", key: null, mice: [5], shortcuts: ["right-alt"], mic: "USB", lang: "de", tick: true, quote: false, mics: [{ name: "USB" }, { name: "Built-in" }], took: 1234 }]);
    });

    it("a device service that does not answer holds arming up for at most 3000 ms", async () => {
        const { svc } = service_log((path) => (path === "/v1/me/dictation/device" ? new Promise(() => undefined) : {}));
        const t = dictation({}, svc);
        const armed = t.d.set_wanted(true);
        await settle(2990);
        expect(t.transport.calls("dictate_arm")).toHaveLength(0);
        await settle(20);
        await armed;
        expect(t.transport.calls("dictate_arm")).toHaveLength(1);
    });
});

describe("styles for the pill", () => {
    it("are fetched when dictation is wanted, kept for the pill, sent from the kept list after a delivery, and null when signed out", async () => {
        let gets = 0;
        const { svc } = service_log((path) => {
            if (path !== "/v1/me/dictation/settings") return path === "/v1/dictation/clean" ? { text: "Hi." } : {};
            gets++;
            return { defaultStyle: "plain", styles: [{ id: "plain", name: "Plain", about: "a".repeat(300), builtIn: true }, { id: "s2", name: "Mine", about: "short" }] };
        });
        const t = dictation({ dictation_deliver: { ok: { outcome: "pasted" } } }, svc);
        await t.d.set_wanted(true);
        await settle(0);
        const sent = () => t.emitted.filter(([e]) => e === "mivo://pill-styles").map(([, p]) => p);
        const record = { account: "u1", defaultStyle: "plain", list: [{ id: "plain", name: "Plain", about: "a".repeat(120), builtIn: true }, { id: "s2", name: "Mine", about: "short", builtIn: false }] };
        expect(sent()).toEqual([record]);
        expect(JSON.parse(store.getItem("mivo.dictation.styles")!)).toEqual(record);
        await t.d.final({ id: 1, text: "hi", releasedAt: Date.now() });
        await settle(0);
        expect(sent()).toEqual([record, record]);
        expect(gets).toBe(1);
        t.sign_out();
        await t.d.send_styles();
        expect(sent().at(-1)).toBeNull();
    });
});

describe("the key hooks while dictation is off for the account", () => {
    it("are tried once and taken away at once; a refusal is kept as the machine's reason, also after dictation was on", async () => {
        const t = dictation({}, async () => ({}));
        await t.d.probe_hooks();
        await t.d.probe_hooks();
        expect(t.transport.calls("dictate_arm").map((c) => c.args)).toEqual([{ on: true }, { on: false }]);
        expect([t.d.armed, t.d.arm_refused]).toEqual([false, null]);

        const refused = dictation({ dictate_arm: { err: "the key hooks could not be installed: there is no X display|no-display" } }, async () => ({}));
        await refused.d.probe_hooks();
        expect(refused.d.arm_refused).toBe("no-display");
        // Turned on (the arming is refused the same way) and off again: the machine's reason stays.
        await refused.d.set_wanted(true);
        await refused.d.set_wanted(false);
        expect(refused.d.arm_refused).toBe("no-display");
    });

    it("a probe that meets dictation turned on leaves the hooks to its arming", async () => {
        const t = dictation({}, async () => ({}));
        const probing = t.d.probe_hooks();
        const wanting = t.d.set_wanted(true);
        await probing;
        await wanting;
        await settle(0);
        expect(t.transport.calls("dictate_arm").map((c) => c.args)).toEqual([{ on: true }, { on: true }]);
        expect(t.d.armed).toBe(true);
    });
});
