import { describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { ApiError } from "../../src/main/api";
import { feedback_body } from "../../src/main/feedback";
import { again_failure_text, AGAIN_LIMIT_MS, HistoryActions, words_of } from "../../src/main/history_actions";
import { adopted_count, adopted_text, JoinFlow } from "../../src/main/joins";
import { drop_unkept, take_final } from "../../src/main/dictation_history";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

type Call = { path: string; method: string; body: unknown };

/// History actions over a scripted request: every call is noted, in order with the uploads.
function actions(answer: (c: Call) => Promise<unknown>) {
    const steps: string[] = [];
    const calls: Call[] = [];
    const reported: string[] = [];
    const h: HistoryActions = new HistoryActions({
        request: <T,>(path: string, o: { method?: string; body?: unknown } = {}) => {
            const c = { path, method: o.method ?? "GET", body: o.body ?? null };
            calls.push(c);
            steps.push(`${c.method} ${path}`);
            return answer(c) as Promise<T>;
        },
        upload: async () => {
            steps.push("upload");
        },
        changed: () => {
            const busy = [...h.busy.values()];
            if (busy.length) steps.push(`busy: ${busy.join(", ")}`);
        },
        report: (p) => reported.push(p),
    });
    return { h, steps, calls, reported };
}

describe("transcribing a dictation again", () => {
    it("sends the kept sound first, then asks the service; the text it heard is kept beside the row", async () => {
        const { h, steps } = actions(async () => ({ dictation: { again: { heard: "meet in Zadar", language: "hr", engine: "soniox" } }, fresh: true }));
        const got = await h.again({ id: "h-1", text: "meet in sadar", audio: true });
        expect(got).toEqual({ heard: "meet in Zadar", language: "hr", engine: "soniox", fresh: true });
        expect(steps).toEqual(["busy: Sending the dictation's sound…", "upload", "busy: Transcribing the sound again…", "POST /v1/dictations/h-1/again"]);
        expect(h.heard_again.get("h-1")?.heard).toBe("meet in Zadar");
        expect(h.outcome.get("h-1")).toEqual({ ok: true, text: "Transcribed again." });
        expect(h.busy.size).toBe(0);
    });

    it("a phone dictation or one without kept sound goes to the service at once", async () => {
        const { h, steps } = actions(async () => ({ dictation: { again: { heard: "x" } } }));
        await h.again({ id: "ios-7", text: "y", phone: true, audio: true });
        await h.again({ id: "h-2", text: "y", audio: false });
        expect(steps.filter((s) => !s.startsWith("busy"))).toEqual(["POST /v1/dictations/ios-7/again", "POST /v1/dictations/h-2/again"]);
    });

    it("refusals show the service's code in words, other failures what was not done and why, an empty answer says so", async () => {
        const cases: [unknown, string][] = [
            [new ApiError("nope", 409, { error: "nope", detail: { code: "no_audio" } }), "The service holds no sound of this dictation."],
            [new ApiError("gone", 410, { code: "audio_removed" }), "The sound of this dictation was removed from the service."],
            [new ApiError("strange", 422, { code: "something_new" }), "The sound was not transcribed again. Mivo's service refused it. Try again, or report the problem."],
            [new ApiError("the service did not answer: down", 0, null, true), "The sound was not transcribed again. Mivo could not reach its service. Check the internet connection and try again."],
            [new ApiError("busy", 503, { error: "Transcription is paused for maintenance." }), "The sound was not transcribed again. Mivo's service could not do it. Try again in a few minutes."],
            [new TypeError("x is undefined"), "The sound was not transcribed again. Mivo ran into a fault of its own. Report the problem so that it can be looked into."],
        ];
        for (const [e, text] of cases) expect(again_failure_text(e)).toBe(text);
        const { h, reported } = actions(async () => {
            throw cases[0]![0];
        });
        expect(await h.again({ id: "h-3" })).toBeNull();
        expect(h.outcome.get("h-3")).toEqual({ ok: false, text: "The service holds no sound of this dictation." });
        expect(reported).toEqual(["dictation_again"]);
        const empty = actions(async () => ({ dictation: { again: { heard: "   " } } }));
        await empty.h.again({ id: "h-4" });
        expect(empty.h.outcome.get("h-4")).toEqual({ ok: false, text: "Nothing could be heard in the sound." });
        expect(empty.h.heard_again.has("h-4")).toBe(false);
    });

    it("gives up after 30 s without an answer and aborts the request; a second press meanwhile does nothing", async () => {
        let signal: AbortSignal | undefined;
        const { h, calls } = actions(() => new Promise(() => undefined));
        const orig = h["deps"].request;
        h["deps"].request = (path, o) => {
            signal = (o as { signal?: AbortSignal }).signal;
            return orig(path, o);
        };
        const run = h.again({ id: "h-5" });
        await vi.advanceTimersByTimeAsync(10);
        void h.again({ id: "h-5" });
        await vi.advanceTimersByTimeAsync(AGAIN_LIMIT_MS - 100);
        expect(h.busy.get("h-5")).toBe("Transcribing the sound again…");
        await vi.advanceTimersByTimeAsync(100);
        expect(await run).toBeNull();
        expect(calls).toHaveLength(1);
        expect(signal?.aborted).toBe(true);
        expect(h.outcome.get("h-5")).toEqual({ ok: false, text: "The service did not transcribe the sound in time. Try again." });
    });
});

describe("correcting a word", () => {
    it("offers the dictation's words without their punctuation, each once", () => {
        expect(words_of("„Meet Ana, meet   Ivo!“ (today)…")).toEqual(["Meet", "Ana", "meet", "Ivo", "today"]);
        expect(words_of(null)).toEqual([]);
    });

    it("adds the pair to the account's vocabulary as the person's own correction", async () => {
        const { h, calls } = actions(async () => ({}));
        h.start_correction({ id: "h-1", text: "meet in sadar." });
        expect(h.correcting).toEqual({ id: "h-1", heard: "meet", written: "" });
        expect(await h.correct("h-1", " sadar ", "Zadar")).toBe(true);
        expect(calls).toEqual([{ path: "/v1/me/dictation/settings", method: "PUT", body: { addWord: { heard: "sadar", written: "Zadar", learned: false } } }]);
        expect(h.correcting).toBeNull();
        expect(h.outcome.get("h-1")).toEqual({ ok: true, text: "Mivo will write “Zadar” where it hears “sadar”." });
    });

    it("refuses an empty or unchanged word without a request, and says why a request failed", async () => {
        const { h, calls, reported } = actions(async () => {
            throw new ApiError("words are full", 400, { error: "words are full" });
        });
        expect(await h.correct("h-1", "sadar", "  ")).toBe(false);
        expect(h.outcome.get("h-1")?.ok).toBe(false);
        expect(await h.correct("h-1", "Zadar", "Zadar")).toBe(false);
        expect(calls).toHaveLength(0);
        expect(await h.correct("h-1", "sadar", "Zadar")).toBe(false);
        expect(h.outcome.get("h-1")).toEqual({ ok: false, text: "The word was not saved. Mivo's service refused it. Try again, or report the problem." });
        expect(reported).toEqual(["dictation_correct"]);
    });
});

describe("joining at sign-in and adopted recordings", () => {
    it("reads the adopted count from the sign-in answer and words it", () => {
        expect(adopted_count({ token: "t", adopted: 2 })).toBe(2);
        expect(adopted_count({ adoptedRecordings: 1 })).toBe(1);
        expect(adopted_count({ adopted: -1 })).toBe(0);
        expect(adopted_count(null)).toBe(0);
        expect(adopted_text(0)).toBeNull();
        expect(adopted_text(1)).toBe("1 recording made before you signed in now belongs to your account.");
        expect(adopted_text(3)).toBe("3 recordings made before you signed in now belong to your account.");
    });

    it("asks for the code, then joins with it; failures carry the service's code, else http_ and the status, and say why in a sentence", async () => {
        const sent: { path: string; body: unknown }[] = [];
        const answers: (() => unknown)[] = [
            () => ({ sent: true }),
            () => {
                throw new ApiError("That code is not right.", 400, { code: "bad_code", error: "That code is not right." });
            },
            () => {
                throw new ApiError("oops", 502, null);
            },
            () => ({ token: "new-token", user: { id: "u9" } }),
        ];
        const j = new JoinFlow({ join: "inv-1", join_to: "Acme", join_door: "google" }, async (path, o = {}) => {
            sent.push({ path, body: o.body });
            return answers.shift()!() as never;
        }, () => undefined);
        expect(await j.join("  ")).toBe(false);
        expect(j.error).toEqual({ code: "no_code", text: "Type the code from the e-mail." });
        expect(await j.send_code()).toBe(true);
        expect(j.state).toBe("sent");
        expect(await j.join("111")).toBe(false);
        expect(j.error).toEqual({ code: "bad_code", text: "You have not joined. That code is not right. Check the e-mail and type the code again." });
        expect(j.state).toBe("sent");
        expect(await j.join("111")).toBe(false);
        expect(j.error).toEqual({ code: "http_502", text: "You have not joined. Mivo's service could not do it. Try again in a few minutes." });
        expect(await j.join(" 123456 ")).toEqual({ token: "new-token", user: { id: "u9" } });
        expect(j.state).toBe("joined");
        expect(sent).toEqual([
            { path: "/v1/auth/join/send", body: { join: "inv-1", to: "Acme", door: "google" } },
            { path: "/v1/auth/join", body: { join: "inv-1", to: "Acme", door: "google", code: "111" } },
            { path: "/v1/auth/join", body: { join: "inv-1", to: "Acme", door: "google", code: "111" } },
            { path: "/v1/auth/join", body: { join: "inv-1", to: "Acme", door: "google", code: "123456" } },
        ]);
    });
});

// ---- through the main page

type Posted = { method: string; url: string; auth: string | null; body: unknown; form: Record<string, unknown> | null };

function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, opts: { signed?: boolean; shot?: () => Promise<Blob>; answer?: (url: string) => Response } = {}) {
    if (opts.signed !== false) store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const posts: Posted[] = [];
    const fetch = async (url: string, init: RequestInit) => {
        const headers = (init.headers ?? {}) as Record<string, string>;
        let body: unknown = null;
        let form: Record<string, unknown> | null = null;
        if (init.body instanceof FormData) {
            form = {};
            for (const [k, v] of init.body.entries()) form[k] = typeof v === "string" ? v : { name: (v as File).name, type: v.type, size: v.size };
        } else if (init.body) body = JSON.parse(String(init.body));
        posts.push({ method: String(init.method), url, auth: headers.authorization ?? null, body, form });
        return (opts.answer ?? (() => new Response("{}", { status: 200 })))(`${init.method} ${url}`);
    };
    const root = document.createElement("div");
    document.body.append(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root, ...(opts.shot ? { shot: opts.shot } : {}) });
    return { p, transport, posts, root };
}

describe("the report dialog's picture of the screen", () => {
    it("is taken when the dialog opens and goes along as form data: the report as JSON and the picture as shot.jpg", async () => {
        const shot = vi.fn(async () => new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xd9])], { type: "image/jpeg" }));
        const { p, posts, root } = page({}, { shot });
        p.show("uploads");
        p.open_problem();
        expect(shot).toHaveBeenCalledTimes(1);
        expect(p.problem.shot_state).toBe("taking");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.problem.shot_state).toBe("ready");
        expect(root.querySelector('[data-shot="ready"] input')).not.toBeNull();
        p.problem.note = "The list is empty.";
        await p.send_problem();
        const sent = posts.find((x) => x.url === "http://svc/v1/feedback")!;
        expect(sent.auth).toBe("Bearer tok");
        expect(sent.form!.shot).toEqual({ name: "shot.jpg", type: "image/jpeg", size: 4 });
        expect(JSON.parse(String(sent.form!.report))).toMatchObject({ note: "The list is empty.", screen: "uploads", recordingId: null, build: "0.2.253-b8d4a219", surface: "windows" });
        // Sent: the dialog closes and the screen says so.
        expect(p.problem.open).toBe(false);
        expect(p.sent_note).toBe("Thank you — the report was sent.");
    });

    it("arriving while the person types, leaves the caret in the note", async () => {
        let done: (b: Blob) => void = () => undefined;
        const { p, root } = page({}, { shot: () => new Promise<Blob>((ok) => (done = ok)) });
        p.open_problem();
        await vi.advanceTimersByTimeAsync(0);
        const first = root.querySelector("textarea.problem-note") as HTMLTextAreaElement;
        first.focus();
        first.value = "abcd";
        first.dispatchEvent(new Event("input"));
        first.setSelectionRange(2, 3);
        done(new Blob(["x"], { type: "image/jpeg" }));
        await vi.advanceTimersByTimeAsync(0);
        // The note is the same element: the redraw moved nothing under the person's hands.
        const now = root.querySelector("textarea.problem-note") as HTMLTextAreaElement;
        expect(now).toBe(first);
        expect(document.activeElement).toBe(now);
        expect([now.value, now.selectionStart, now.selectionEnd]).toEqual(["abcd", 2, 3]);
    });

    it("left out by the person, or failed to take (said so), the report goes as JSON alone", async () => {
        const { p, posts, root } = page({}, { shot: async () => new Blob(["x"], { type: "image/jpeg" }) });
        p.open_problem();
        await vi.advanceTimersByTimeAsync(0);
        (root.querySelector('[data-shot="ready"] input') as HTMLInputElement).click();
        expect(p.problem.attach).toBe(false);
        p.problem.note = "a";
        await p.send_problem();
        const failing = page({}, { shot: async () => Promise.reject(new Error("tainted canvas")) });
        failing.p.open_problem();
        await vi.advanceTimersByTimeAsync(0);
        expect(failing.root.querySelector('[data-shot="failed"]')?.textContent).toBe("The picture of the screen could not be taken.");
        expect(failing.root.textContent).not.toContain("tainted canvas");
        failing.p.problem.note = "b";
        await failing.p.send_problem();
        for (const [list, note] of [[posts, "a"], [failing.posts, "b"]] as const) {
            const sent = list.find((x) => x.url === "http://svc/v1/feedback")!;
            expect(sent.form).toBeNull();
            expect(sent.body).toMatchObject({ note });
        }
    });

    it("a report of a dictation sends its kept sound first and names it in the crumbs", async () => {
        const { p, transport, posts } = page({ dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } } }, { shot: async () => new Blob(["x"]) });
        p.show("dictation");
        p.open_problem({ id: "h-8", text: "meet in sadar", heard: "meet in Sadar", audio: true });
        await vi.advanceTimersByTimeAsync(0);
        p.problem.note = "Wrong town.";
        p.problem.attach = false;
        await p.send_problem();
        expect(transport.calls("dictation_unsent")).toHaveLength(1);
        const report = posts.find((x) => x.url === "http://svc/v1/feedback")!.body as { screen: string; crumbs: string[] };
        expect(report.screen).toBe("dictation");
        expect(report.crumbs.slice(-3)).toEqual(["dictation h-8", "dictation written: meet in sadar", "dictation heard: meet in Sadar"]);
    });
});

describe("the history screen", () => {
    it("asks the service again only after a run of the history upload that began after the press", async () => {
        let unsent = 0;
        const { p, transport, posts } = page(
            { dictation_unsent: () => (++unsent === 1 ? "hold" : { ok: { deletes: [], unsent: [], nextDueMs: null } }) },
            { answer: (u) => new Response(u.endsWith("/again") ? JSON.stringify({ dictation: { again: { heard: "again" } } }) : "{}", { status: 200 }) },
        );
        void p.dictation.upload_history();
        await vi.advanceTimersByTimeAsync(0);
        const run = p.history_actions.again({ id: "h-9", text: "x", audio: true });
        await vi.advanceTimersByTimeAsync(500);
        expect(posts.some((x) => x.url.endsWith("/again"))).toBe(false);
        expect(p.history_actions.busy.get("h-9")).toBe("Sending the dictation's sound…");
        transport.answer("dictation_unsent", { ok: { deletes: [], unsent: [], nextDueMs: null } });
        await vi.advanceTimersByTimeAsync(100);
        await run;
        expect(transport.calls("dictation_unsent")).toHaveLength(2);
        expect(posts.filter((x) => x.url.endsWith("/again")).map((x) => x.url)).toEqual(["http://svc/v1/dictations/h-9/again"]);
    });

    it("reads the journal's times, so local dictations sort and group by their day", async () => {
        const { p, root } = page({
            dictation_history: { ok: [{ id: "a", at: "2025-03-07T09:05:03.042Z", text: "older", audio: true }, { id: "b", at: "2025-03-08T10:00:00.000Z", text: "newer", audio: false }, { id: "c", at: "", text: "undated" }] },
        });
        await p.load_history();
        expect(p.history.map((r) => [r.id, r.at])).toEqual([["b", Date.parse("2025-03-08T10:00:00.000Z")], ["a", Date.parse("2025-03-07T09:05:03.042Z")], ["c", undefined]]);
        p.show("dictation");
        await vi.advanceTimersByTimeAsync(0);
        const days = [...root.querySelectorAll("h3.day")].map((h) => h.textContent);
        expect(days).toHaveLength(3);
        expect(days.at(-1)).toBe("Undated");
        // Each day's heading names it in the page's language; the day itself rides along.
        expect(days.slice(0, 2).every((d) => /^[78] March( 2025)?$/.test(d ?? ""))).toBe(true);
        expect([...root.querySelectorAll("h3.day")].slice(0, 2).every((h) => /^2025-03-0[78]$/.test(h.getAttribute("data-day") ?? ""))).toBe(true);
    });
});

describe("the history at any size", () => {
    const row = (id: string, minute: number, extra: Record<string, unknown> = {}) => ({ id, at: new Date(Date.UTC(2025, 2, 7, 9, minute)).toISOString(), text: id, audio: false, ...extra });

    it("the newest window comes first with the count of all, then the whole once; a window after that replaces only its rows", async () => {
        const answers = [
            { ok: { total: 250, newest: Array.from({ length: 100 }, (_, i) => row(`n${i}`, 200 - i)) } },
        ];
        const calls: unknown[] = [];
        const { p, root, transport } = page({
            dictation_history: (a) => {
                calls.push(a);
                if (a.newest === 100) return answers[0]!;
                return "hold";
            },
        });
        p.show("dictation");
        const loading = p.load_history();
        // (The first draw builds the first rows; the rest of the window follows after a frame.)
        await vi.advanceTimersByTimeAsync(50);
        // The window shows before the whole history came; the count is the program's.
        expect(root.querySelector('[data-key="history-top"]')?.textContent).toBe("History (250)");
        expect(root.querySelectorAll("li[data-id]").length).toBe(100);
        expect(root.querySelector('[data-window="top"] .range')?.textContent).toBe("1–100 of 250");
        expect(calls).toEqual([{ newest: 100 }, {}]);
        transport.answer("dictation_history", { ok: Array.from({ length: 250 }, (_, i) => row(`n${i}`, 200 - i)) });
        await loading;
        expect(p.history_whole).toBe(true);
        expect(p.history).toHaveLength(250);
        // Later readings ask for the window alone: a dictation forgotten elsewhere leaves, a new one comes.
        answers[0] = { ok: { total: 250, newest: [row("new", 300), ...Array.from({ length: 99 }, (_, i) => row(`n${i + 1}`, 199 - i))] } };
        await p.load_history();
        expect(calls).toEqual([{ newest: 100 }, {}, { newest: 100 }]);
        expect(p.history).toHaveLength(250);
        expect(p.history[0]!.id).toBe("new");
        expect(p.history.some((r) => r.id === "n0")).toBe(false);
        expect(p.history.at(-1)!.id).toBe("n249");
    });

    it("a dictation the program could not keep never shows, whether it says so before or after its final", async () => {
        const { p, root } = page({ dictation_history: { ok: { total: 1, newest: [row("a", 2)] } } });
        p.show("dictation");
        await p.load_history(false);
        drop_unkept(p, { historyId: "early", error: "keep folder: No space left on device", diskFull: true });
        take_final(p, { historyId: "early", text: "not kept", releasedAt: Date.now() });
        take_final(p, { historyId: "late", text: "not kept either", releasedAt: Date.now() });
        await vi.advanceTimersByTimeAsync(0);
        expect([...root.querySelectorAll("li[data-id]")].map((li) => li.getAttribute("data-id"))).toEqual(["late", "a"]);
        drop_unkept(p, { historyId: "late", error: "history write: No space left on device (os error 28)", diskFull: true });
        await vi.advanceTimersByTimeAsync(0);
        expect([...root.querySelectorAll("li[data-id]")].map((li) => li.getAttribute("data-id"))).toEqual(["a"]);
    });

    it("forgetting takes the row out at once and the journal is rewritten meanwhile; a failure puts it back and says why", async () => {
        const { p, root, transport } = page({ dictation_history: { ok: { total: 2, newest: [row("a", 2), row("b", 1)] } }, dictation_forget: "hold" });
        p.show("dictation");
        await p.load_history(false);
        const forgetting = p.forget("a");
        await vi.advanceTimersByTimeAsync(0);
        expect([...root.querySelectorAll("li[data-id]")].map((li) => li.getAttribute("data-id"))).toEqual(["b"]);
        expect(transport.calls("dictation_forget").map((c) => c.args)).toEqual([{ id: "a" }]);
        transport.answer("dictation_forget", { ok: { lines: 7, audio: true } });
        await forgetting;
        // A reading that was under way still named it: it stays out.
        await p.load_history(false);
        expect(p.history.map((r) => r.id)).toEqual(["b"]);
        expect(transport.calls("dictation_history").length).toBe(2);

        const failing = p.forget("b");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelectorAll("li[data-id]").length).toBe(0);
        transport.answer("dictation_forget", { err: "history rewrite: No space left on device (os error 28)" });
        await failing;
        await vi.advanceTimersByTimeAsync(0);
        expect(p.history.map((r) => r.id)).toEqual(["b"]);
        expect(root.querySelector('[data-key="screen-dictation"] p.error')?.textContent).toBe("Mivo could not forget this dictation: the disk is full. It stays in the history.");
    });
});

describe("sign-in outcomes", () => {
    it("an invitation in a failed sign-in offers the join; joining with a session signs in", async () => {
        const { p, posts, root } = page(
            { sign_in: { err: "invited|join needed\u001fjoin=inv-1&join_to=Acme&join_door=google&state=s" } },
            { signed: false, answer: (u) => (u.endsWith("/v1/auth/join") ? new Response(JSON.stringify({ token: "t2", user: { id: "u2" } }), { status: 200 }) : new Response("{}", { status: 200 })) },
        );
        await p.sign_in("google");
        expect(p.notice).toBe("The sign-in did not go through. The service said: “join needed”");
        expect(p.joining?.invitation).toEqual({ join: "inv-1", join_to: "Acme", join_door: "google" });
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".join h2")?.textContent).toBe("You are invited to join Acme");
        await p.joining!.send_code();
        await p.join("123456");
        const joins = posts.filter((x) => x.url.startsWith("http://svc/v1/auth/join"));
        expect(joins.map((x) => [x.url, x.auth])).toEqual([
            ["http://svc/v1/auth/join/send", null],
            ["http://svc/v1/auth/join", null],
        ]);
        expect(JSON.parse(store.getItem("mivo.session")!)).toMatchObject({ token: "t2", user: { id: "u2" } });
        expect(p.joining).toBeNull();
        expect(p.screen).toBe("uploads");
    });

    it("after sign-in the account's profile is read, so dictation arms for the new owner", async () => {
        const { p, transport, posts } = page(
            { sign_in: { ok: { token: "t4", user: { id: "u4" }, adopted: 0 } }, dictate_arm: { ok: true } },
            { signed: false, answer: (u) => new Response(u.endsWith("/v1/me") ? JSON.stringify({ user: { id: "u4" }, dictation: true }) : "{}", { status: 200 }) },
        );
        await p.sign_in("google");
        await vi.advanceTimersByTimeAsync(10);
        expect(posts.find((x) => x.url === "http://svc/v1/me")?.auth).toBe("Bearer t4");
        expect(transport.calls("dictation_set_owner").map((c) => c.args)).toEqual([{ user: "u4" }]);
        expect(transport.calls("dictate_arm").map((c) => c.args)).toEqual([{ on: true }]);
    });

    it("only the newest sign-in press's outcome is shown", async () => {
        const { p, transport } = page({ sign_in: "hold" }, { signed: false });
        const first = p.sign_in("google");
        const second = p.sign_in("microsoft");
        await vi.advanceTimersByTimeAsync(0);
        transport.answer("sign_in", { err: "canceled|why=superseded" });
        transport.answer("sign_in", { err: "declined:google" });
        await Promise.all([first, second]);
        expect(p.notice).toBe("Google refused the sign-in. Try Microsoft or Apple.");
        const again = page({ sign_in: "hold" }, { signed: false });
        const older = again.p.sign_in("google");
        const newer = again.p.sign_in("apple");
        await vi.advanceTimersByTimeAsync(0);
        again.transport.answer("sign_in", { ok: { token: "late", user: { id: "u-old" } } });
        again.transport.answer("sign_in", { err: "sheet-failed" });
        await Promise.all([older, newer]);
        expect(store.getItem("mivo.session")).toBeNull();
        expect(again.p.notice).toBe("The sign-in could not open. Try again.");
    });

    it("recordings adopted at sign-in are told once the person lands", async () => {
        const { p, root } = page({ sign_in: { ok: { token: "t3", user: { id: "u3" }, adopted: 3 } } }, { signed: false });
        await p.sign_in("microsoft");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector('[data-note="adopted"]')?.textContent).toContain("3 recordings made before you signed in now belong to your account.");
    });
});

describe("the report body", () => {
    it("is the report itself without a picture", () => {
        const r = { note: "n", screen: "s", recordingId: null, build: "b", surface: "windows", crumbs: [] };
        expect(feedback_body(r, null)).toBe(r);
        const f = feedback_body(r, new Blob(["x"])) as FormData;
        expect(JSON.parse(String(f.get("report")))).toEqual(r);
        expect((f.get("shot") as File).name).toBe("shot.jpg");
    });
});

describe("the dictation screen at any size", () => {
    it("draws a window of a hundred rows that reaches the oldest, searches every row, and shows a final text at once", async () => {
        const start = Date.UTC(2025, 0, 6, 8);
        const rows = Array.from({ length: 250 }, (_, i) => ({ id: `d-${i}`, at: new Date(start + i * 60_000).toISOString(), text: i === 0 ? "the aardvark" : `number ${i}` }));
        const { p, transport, root } = page({ dictation_history: { ok: rows }, early_take: { ok: [] } });
        void p.start();
        await vi.advanceTimersByTimeAsync(100);
        await p.load_history();
        p.show("dictation");
        await vi.advanceTimersByTimeAsync(50);
        const ids = () => [...root.querySelectorAll<HTMLElement>("li[data-id]")].map((li) => li.dataset.id);
        const press = async (where: string, act: string) => {
            root.querySelector<HTMLButtonElement>(`[data-window="${where}"] [data-act="${act}"]`)!.click();
            await vi.advanceTimersByTimeAsync(0);
        };
        expect(ids()).toHaveLength(100);
        expect(ids()[0]).toBe("d-249");
        expect(root.querySelector('[data-window="top"] .range')?.textContent).toBe("1–100 of 250");
        await press("bottom", "history-older");
        expect(ids()[0]).toBe("d-149");
        // The oldest window is full and ends at the oldest row, as the newest begins at the newest;
        // "Older" never goes past it.
        await press("bottom", "history-older");
        expect(ids()).toHaveLength(100);
        expect([ids()[0], ids().at(-1)]).toEqual(["d-99", "d-0"]);
        await press("top", "history-newest");
        await press("bottom", "history-oldest");
        expect(ids()).toHaveLength(100);
        expect([ids()[0], ids().at(-1)]).toEqual(["d-99", "d-0"]);
        expect(root.querySelector('[data-window="top"] .range')?.textContent).toBe("151–250 of 250");
        expect(root.querySelector<HTMLButtonElement>('[data-window="bottom"] [data-act="history-older"]')!.disabled).toBe(true);
        await press("top", "history-newer");
        expect([ids()[0], ids().at(-1)]).toEqual(["d-199", "d-100"]);
        await press("top", "history-newest");
        expect(ids()[0]).toBe("d-249");

        // The search runs over every row, also those outside the window.
        const search = root.querySelector<HTMLInputElement>("input.history-search")!;
        search.value = "aardvark";
        search.dispatchEvent(new Event("input"));
        await vi.advanceTimersByTimeAsync(0);
        expect(ids()).toEqual(["d-0"]);
        search.value = "";
        search.dispatchEvent(new Event("input"));
        await vi.advanceTimersByTimeAsync(0);

        // A dictation that ends while the screen shows is drawn from its final text, before any
        // reading of the history; the history is read again after the delivery.
        const reads = transport.calls("dictation_history").length;
        transport.fire("dictate-final", { id: 9, text: "fresh words", language: "en", releasedAt: start + 300 * 60_000, historyId: "h-new" });
        await vi.advanceTimersByTimeAsync(0);
        expect(ids()[0]).toBe("h-new");
        expect(root.querySelector('li[data-id="h-new"] .text')?.textContent).toBe("fresh words");
        expect(transport.calls("dictation_history")).toHaveLength(reads);
        await vi.advanceTimersByTimeAsync(3000);
        expect(transport.calls("dictation_history").length).toBeGreaterThan(reads);
    }, 30_000);
});

describe("the dictation screen says why", () => {
    async function screen(set: (d: MainPage["dictation"]) => void) {
        // A further trigger of each kind, whose buttons are settings too.
        store.setItem("mivo.desktop.dictate.mouse", JSON.stringify({ fn: true, mice: [4], shortcuts: ["right-alt"] }));
        const { p, root } = page({ dictate_mics: { ok: { devices: ["Desk microphone"], default: "Desk microphone" } }, dictation_history: { ok: [] } });
        set(p.dictation);
        p.show("dictation");
        await vi.advanceTimersByTimeAsync(0);
        const state = root.querySelector<HTMLElement>(".state.lead")!;
        const settings = [...root.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLButtonElement>('[data-key="dict-settings"] :is(input, select, button), [data-key="dict-triggers"] button')];
        // Whatever is said of the settings, and how often the account's dictation is said to be off.
        const said = (root.textContent ?? "").split("Dictation is off for this account.").length - 1;
        return {
            state: [state.dataset.state, state.textContent],
            disabled: [...new Set(settings.map((s) => s.disabled))],
            described: [...new Set(settings.map((s) => s.getAttribute("aria-describedby")))],
            note: root.querySelector("#dict-unavailable")?.textContent ?? null,
            off_said: said,
            trouble: root.querySelector('[data-key="dict-trouble"]')?.textContent ?? null,
        };
    }

    it.each<[string, (d: MainPage["dictation"]) => void, string, string, string | null]>([
        ["key hooks without a display", (d) => ((d.wanted = true), (d.arm_refused = "no-display")), "no-keys", "Dictation cannot start: Mivo runs without a display here, so it cannot hear the keys pressed in other programs.", "These settings are unavailable until Mivo can hear the keys that start dictation."],
        ["key hooks in Wayland", (d) => ((d.wanted = true), (d.arm_refused = "wayland")), "no-keys", "Dictation cannot start: this Wayland session lets no program hear the keys pressed in other programs. Sign in to an X11 session to dictate.", "These settings are unavailable until Mivo can hear the keys that start dictation."],
        ["key hooks refused", (d) => ((d.wanted = true), (d.arm_refused = "refused")), "no-keys", "Dictation cannot start: Mivo could not watch the keyboard and mouse, so it cannot hear the keys that start dictation.", "These settings are unavailable until Mivo can hear the keys that start dictation."],
        ["starting", (d) => (d.wanted = true), "starting", "Dictation is starting…", "These settings are unavailable until dictation has started."],
        // Said once, by the line; the settings under it say nothing more.
        ["off for the account", () => undefined, "off", "Dictation is off for this account.", null],
        ["on", (d) => (d.armed = true), "armed", "Hold Ctrl + Win and speak; release to paste.", null],
        [
            "off for the account after the key hooks were refused: the machine's reason first",
            (d) => (d.arm_refused = "no-display"),
            "no-keys",
            "Dictation cannot start: Mivo runs without a display here, so it cannot hear the keys pressed in other programs. Dictation is off for this account.",
            "These settings are unavailable until Mivo can hear the keys that start dictation.",
        ],
    ])("%s", async (_name, set, state, text, why) => {
        const seen = await screen(set);
        expect(seen.state).toEqual([state, text]);
        // Every switch, choice and trigger button under the line: all of them unavailable until
        // dictation is on, each described by the one sentence that says why.
        const on = state === "armed";
        expect(seen.disabled).toEqual([!on]);
        expect(seen.described).toEqual([on ? null : why !== null ? "dict-unavailable" : "dict-state"]);
        expect(seen.note).toBe(why);
        expect(seen.off_said).toBe(text.includes("Dictation is off") ? 1 : 0);
    });

    it("the last dictation that failed or could not be kept", async () => {
        const at = new Date(2025, 2, 7, 9, 5).getTime();
        const failed = await screen((d) => ((d.armed = true), (d.trouble = { at, reason: "silent", sound: "saved", card: false })));
        expect(failed.trouble).toBe("The dictation at 9:05 AM failed. The speech service did not answer in time. Its sound is saved.");
        const unkept = await screen((d) => ((d.armed = true), (d.trouble = { at, reason: null, sound: "unkept-full", card: true })));
        expect(unkept.trouble).toBe("The dictation at 9:05 AM could not be kept. The disk is full. Its text is in the small dictation window at the bottom of the screen, to copy.");
    });
});
