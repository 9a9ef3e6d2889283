import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { use_store } from "../../src/core/storage";
import { AllDay } from "../../src/main/allday";
import { ApiError } from "../../src/main/api";
import { UploadQueue } from "../../src/main/queue";
import type { CaptureRecord } from "../../src/main/queue_rows";
import { lock_state } from "../../src/main/upload_lock";
import { mark_permissions, RecordingSession, uuid4 } from "../../src/main/recording";
import { MemoryStore, scripted, type Reply } from "../support/fake_bridge";

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    vi.useFakeTimers();
});
afterEach(() => {
    vi.useRealTimers();
    use_store(null);
});

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

const capture = (over: Partial<CaptureRecord> = {}): CaptureRecord => ({
    audio: "/rec/m1.ogg", fileDurationSec: 60, wallClockSec: 60, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: {}, ...over,
});

function setup(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, service: (path: string, opts: { method?: string }, token?: string) => unknown = () => ({}), run: string | null = "run-now") {
    const { transport, bridge } = scripted(replies);
    const requests: string[] = [];
    const reports: string[] = [];
    const invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) => bridge.invoke_any<T>(cmd, args);
    const request = async <T,>(path: string, opts: { method?: string } = {}, token?: string) => {
        requests.push(`${opts.method ?? "GET"} ${path}`);
        const v = service(path, opts, token);
        if (v instanceof Error) throw v;
        return v as T;
    };
    const queue = new UploadQueue({
        invoke,
        request,
        session: () => JSON.parse(store.getItem("mivo.session") ?? "null"),
        api_base: "http://svc",
        lang: "en",
        uuid: () => "11111111-2222-4333-8444-555555555555",
        report: (p) => void reports.push(p),
        changed: () => void changes++,
        run,
    });
    let changes = 0;
    return { transport, queue, invoke, request, requests, reports, changes: () => changes };
}

describe("upload queue", () => {
    it("a 5xx whose body mentions HTTP 410 keeps the row and the file", async () => {
        const t = setup({ upload_recording: { err: "upload failed: HTTP 502 Bad Gateway: upstream said HTTP 410" } }, () => ({ status: "recording" }));
        t.queue.enqueue("m1", capture());
        await settle(0);
        expect(t.queue.rows()).toHaveLength(1);
        expect(t.queue.rows()[0]!.terminal).toBeFalsy();
        expect(t.transport.calls("discard_local")).toHaveLength(0);
    });

    it("four failed attempts space the next passes 5, 15, 45 and 120 s apart", async () => {
        const t = setup({ upload_recording: { err: "upload failed: HTTP 503 Service Unavailable: down" } }, () => ({}));
        t.queue.enqueue("m1", capture());
        await settle(0);
        const at = (n: number) => t.transport.calls("upload_recording").length === n;
        expect(at(1)).toBe(true);
        for (const [gap, n] of [[5000, 2], [15_000, 3], [45_000, 4], [120_000, 5]] as const) {
            await settle(gap - 1);
            expect(at(n - 1)).toBe(true);
            await settle(1);
            expect(at(n)).toBe(true);
        }
    });

    it("413 leaves the row waiting; 403 makes it terminal; success removes it and its file", async () => {
        const replies: Record<string, Reply> = { upload_recording: { err: "upload rejected: HTTP 413 Content Too Large: x" } };
        const t = setup(replies);
        t.queue.enqueue("m1", capture());
        await settle(0);
        expect(t.queue.rows()[0]).toMatchObject({ attempts: 1, lastError: expect.stringContaining("413") });
        expect(t.queue.rows()[0]!.terminal).toBeFalsy();
        replies.upload_recording = { err: "upload rejected: HTTP 403 Forbidden: no" };
        await settle(5000);
        expect(t.queue.rows()[0]!.terminal).toBe(true);
        t.queue.save(t.queue.rows().map((r) => ({ ...r, terminal: false })));
        replies.upload_recording = { ok: { bytes: 10, status: "received" } };
        await t.queue.pass();
        expect(t.queue.rows()).toEqual([]);
        expect(JSON.parse(store.getItem("mivo.uploaded")!)).toEqual(["m1.ogg"]);
        expect(JSON.parse(store.getItem("mivo.uploaded.ids")!)).toEqual(["m1"]);
        expect(t.transport.calls("discard_local").map((c) => c.args)).toEqual([{ path: "/rec/m1.ogg" }]);
    });

    it("a 404 rebuilds the meeting and tries again at once, a bounded number of times", async () => {
        const t = setup({ upload_recording: { err: "upload rejected: HTTP 404 Not Found: no such recording" } });
        t.queue.enqueue("m1", capture());
        await settle(0);
        const creates = t.requests.filter((r) => r === "POST /v1/recordings");
        expect(creates.length).toBe(3);
        expect(t.transport.calls("upload_recording").length).toBe(4);
        expect(t.queue.rows()[0]).toMatchObject({ terminal: true, recordingId: "11111111-2222-4333-8444-555555555555", aliases: ["m1"] });
    });

    it("progress events land on the row; a foreign 401 forgets that account's key", async () => {
        store.setItem("mivo.account-keys", JSON.stringify({ other: "tok-o" }));
        store.setItem("mivo.parked-owner", JSON.stringify({ m2: "other" }));
        const t = setup({ upload_recording: "hold" });
        t.queue.enqueue("m2", capture({ audio: "/rec/m2.ogg" }));
        await settle(0);
        expect(t.transport.calls("upload_recording")[0]!.args!.req).toMatchObject({ token: "tok-o", recordingId: "m2", path: "/rec/m2.ogg", mime: "audio/ogg", apiBase: "http://svc" });
        t.queue.reach({ recordingId: "m2", sent: 50, total: 200 });
        t.queue.reach({ recordingId: "m2", sent: 80, total: 0 });
        expect(t.queue.progress_of("m2")).toEqual({ sent: 50, total: 200 });
        t.transport.answer("upload_recording", { err: "upload rejected: HTTP 401 Unauthorized: gone" });
        await settle(0);
        expect(store.getItem("mivo.account-keys")).toBeNull();
    });
});

describe("a queued row that names no account", () => {
    const gone = new ApiError("not found", 404);
    // What each account's key is answered for the meeting, and what becomes of the row.
    it.each([
        ["goes to the account whose meeting it is", { tok: gone, "tok-o": { status: "recording" } }, { user: "other", token: "tok-o" }],
        ["is taken as uploaded when the owner's meeting holds its sound", { tok: { audioBytes: 2048 } }, { landed: true }],
        ["skips a meeting only shared with an account; none owning it, it is the signed-in account's", { tok: { sharedBy: "x", audioBytes: 9 }, "tok-o": gone }, { user: "me", token: "tok" }],
        ["waits while an account could not be asked", { tok: new Error("network down"), "tok-o": gone }, { waits: true }],
        ["waits when the signed-in account was told before that it is not its", { tok: gone, "tok-o": gone, not_mine: true }, { waits: true }],
    ] as const)("%s", async (_name, answers, end) => {
        store.setItem("mivo.account-keys", JSON.stringify({ other: "tok-o" }));
        const by_token = answers as Record<string, unknown>;
        const t = setup({ upload_recording: "hold" }, (path, opts, token) => (path === "/v1/recordings/m1" && !opts.method ? by_token[token ?? ""] ?? gone : {}));
        t.queue.save([{ recordingId: "m1", capture: capture(), at: Date.now(), attempts: 0, startedAt: "2026-01-01T00:00:00.000Z", ...("not_mine" in answers ? { notOwnedBy: ["me"] } : {}) }]);
        void t.queue.pass();
        await settle(0);
        const uploads = t.transport.calls("upload_recording");
        if ("landed" in end) {
            expect(uploads).toHaveLength(0);
            expect(t.queue.rows()).toEqual([]);
            expect(t.queue.uploaded.map((u) => u.recordingId)).toEqual(["m1"]);
            expect(t.transport.calls("discard_local").map((c) => c.args)).toEqual([{ path: "/rec/m1.ogg" }]);
        } else if ("waits" in end) {
            expect(uploads).toHaveLength(0);
            expect(t.queue.rows()).toMatchObject([{ recordingId: "m1", attempts: 0 }]);
            expect(t.queue.rows()[0]!.user).toBeUndefined();
        } else {
            expect(t.queue.rows()[0]!.user).toBe(end.user);
            expect(uploads.map((c) => (c.args!.req as { token: string }).token)).toEqual([end.token]);
        }
    });
});

describe("the upload pass's lock", () => {
    const me = { holder: "page-a", run: "run-now" };
    const now = 100 * 60_000;
    it.each([
        ["no lock", null, "free"],
        ["a freed lock", "null", "free"],
        ["an unreadable lock", "{not json", "free"],
        ["its own", JSON.stringify({ holder: "page-a", run: "run-now", at: now }), "mine"],
        ["a lock from before runs were named (a run that has ended)", JSON.stringify({ holder: "fb077bdbd53d7", at: now }), "ended_run"],
        ["another run's lock, however fresh", JSON.stringify({ holder: "page-b", run: "run-before", at: now }), "ended_run"],
        ["another page of this run", JSON.stringify({ holder: "page-b", run: "run-now", at: now - 34 * 60_000 }), "other_page"],
        ["another page of this run without progress for 35 minutes", JSON.stringify({ holder: "page-b", run: "run-now", at: now - 35 * 60_000 }), "stale"],
        ["another page of this run with no time", JSON.stringify({ holder: "page-b", run: "run-now" }), "free"],
    ])("%s: %s", (_what, text, state) => {
        expect(lock_state(text, me, now)).toBe(state);
    });

    it("a page shown outside the program knows no run: only the time counts", () => {
        const outside = { holder: "page-a", run: null };
        expect(lock_state(JSON.stringify({ holder: "fb077bdbd53d7", at: now }), outside, now)).toBe("other_page");
        expect(lock_state(JSON.stringify({ holder: "fb077bdbd53d7", at: now - 35 * 60_000 }), outside, now)).toBe("stale");
    });

    it("a lock left by a run that ended during an upload is free at the next start, and the new lock names this run", async () => {
        store.setItem("mivo.lock.upload", JSON.stringify({ holder: "fb077bdbd53d7", at: Date.now() }));
        const t = setup({ upload_recording: "hold" });
        t.queue.enqueue("m1", capture());
        await settle(0);
        expect(t.transport.calls("upload_recording")).toHaveLength(1);
        expect(t.queue.waits_on_other_page).toBe(false);
        expect(JSON.parse(store.getItem("mivo.lock.upload")!)).toMatchObject({ run: "run-now", at: Date.now() });
        expect(t.reports).not.toContain("upload_lock_taken");
    });

    it("another page of this run keeps it: the rows wait and say so, and go once it is freed", async () => {
        store.setItem("mivo.lock.upload", JSON.stringify({ holder: "page-b", run: "run-now", at: Date.now() }));
        const t = setup({ upload_recording: { ok: { bytes: 1, status: "received" } } });
        t.queue.enqueue("m1", capture());
        await settle(0);
        expect(t.transport.calls("upload_recording")).toHaveLength(0);
        expect(t.queue.waits_on_other_page).toBe(true);
        const seen = t.changes();
        // "Upload now" while the other page still sends: nothing goes, the rows still say why.
        await t.queue.pass();
        expect(t.transport.calls("upload_recording")).toHaveLength(0);
        expect(t.queue.waits_on_other_page).toBe(true);
        store.setItem("mivo.lock.upload", "null");
        await settle(120_000);
        expect(t.transport.calls("upload_recording")).toHaveLength(1);
        expect(t.queue.waits_on_other_page).toBe(false);
        expect(t.changes()).toBeGreaterThan(seen);
        expect(t.queue.rows()).toEqual([]);
    });

    it("a page of this run that made no progress for 35 minutes loses it, and that is reported", async () => {
        store.setItem("mivo.lock.upload", JSON.stringify({ holder: "page-b", run: "run-now", at: Date.now() - 35 * 60_000 }));
        const t = setup({ upload_recording: "hold" });
        t.queue.enqueue("m1", capture());
        await settle(0);
        expect(t.transport.calls("upload_recording")).toHaveLength(1);
        expect(t.reports).toContain("upload_lock_taken");
    });
});

describe("a recording whose meeting the service did not make", () => {
    const refusal = () => new ApiError("alert(1) bad x", 400, { error: "alert(1) bad x" });

    it("is never counted as uploaded: the meeting is made first, a refusal stops the row and keeps its file", async () => {
        let create: "refuse" | "make" = "refuse";
        const t = setup({ upload_recording: { ok: { bytes: 10, status: "received" } } }, (path, opts) => {
            if (path === "/v1/recordings" && opts.method === "POST") return create === "refuse" ? refusal() : { id: "m1" };
            if (path === "/v1/recordings/m1") return new ApiError("not found", 404);
            return {};
        });
        t.queue.enqueue("m1", capture(), { unmade: true });
        await settle(0);
        expect(t.requests).toEqual(["POST /v1/recordings", "GET /v1/recordings/m1"]);
        expect(t.transport.calls("upload_recording")).toHaveLength(0);
        expect(t.queue.rows()).toMatchObject([{ recordingId: "m1", unmade: true, terminal: true, attempts: 1, lastError: "meeting not made: HTTP 400 alert(1) bad x" }]);
        expect(t.queue.uploaded).toEqual([]);
        expect(t.transport.calls("discard_local")).toHaveLength(0);
        // Nothing tries it again by itself; the load's waking leaves a refusal alone.
        await settle(10 * 60_000);
        t.queue.wake_terminal();
        expect(t.requests).toHaveLength(2);
        // The person's try, once the service makes meetings again: the meeting, then the sound.
        create = "make";
        t.queue.retry("m1");
        await settle(0);
        expect(t.requests.slice(2)).toEqual(["POST /v1/recordings"]);
        expect(t.transport.calls("upload_recording")).toHaveLength(1);
        expect(t.queue.rows()).toEqual([]);
        expect(t.queue.uploaded.map((u) => u.recordingId)).toEqual(["m1"]);
    });

    it("a service out of reach leaves the row waiting; a meeting an earlier try made counts as made", async () => {
        let exists = false;
        const t = setup({ upload_recording: { ok: { bytes: 10, status: "received" } } }, (path, opts) => {
            if (path === "/v1/recordings" && opts.method === "POST") return exists ? new ApiError("already there", 409) : new ApiError("the service did not answer: Failed to fetch", 0, null, true);
            if (path === "/v1/recordings/m1") return exists ? { id: "m1" } : new ApiError("not found", 404);
            return {};
        });
        t.queue.enqueue("m1", capture(), { unmade: true });
        await settle(0);
        expect(t.queue.rows()).toMatchObject([{ unmade: true, lastError: "meeting not made: the service did not answer: Failed to fetch" }]);
        expect(t.queue.rows()[0]!.terminal).toBeFalsy();
        exists = true;
        await settle(5000);
        expect(t.transport.calls("upload_recording")).toHaveLength(1);
        expect(t.queue.uploaded.map((u) => u.recordingId)).toEqual(["m1"]);
    });

    it("a refusal that arrives while the sound is on its way keeps the row: the sound goes again once the meeting is made", async () => {
        const t = setup({ upload_recording: "hold" }, (path, opts) => (path === "/v1/recordings" && opts.method === "POST" ? { id: "m1" } : {}));
        t.queue.enqueue("m1", capture());
        await settle(0);
        t.queue.mark_unmade("m1");
        t.transport.answer("upload_recording", { ok: { bytes: 10, status: "received" } });
        await settle(0);
        expect(t.queue.uploaded).toEqual([]);
        expect(t.queue.rows()).toMatchObject([{ recordingId: "m1", unmade: true }]);
        expect(t.transport.calls("discard_local")).toHaveLength(0);
        await settle(5000);
        expect(t.requests).toContain("POST /v1/recordings");
        expect(t.transport.calls("upload_recording")).toHaveLength(2);
    });
});

describe("imported sound files in the queue", () => {
    const imported = (over: Partial<CaptureRecord> = {}) =>
        capture({ audio: "/home/p/Music/talk.m4a", fileDurationSec: 5, wallClockSec: null, mime: "audio/mp4", client: { origin: "import", sourceName: "talk.m4a" }, ...over });
    const REFUSED = "refused: /home/p/Music/talk.m4a is neither inside Mivo's data folder nor a file picked in this run";

    it("go alone with their length, and are given up with discard_import, never discard_local", async () => {
        const t = setup({ upload_recording: { ok: { bytes: 10, status: "received" } } });
        t.queue.enqueue("imp", imported());
        await settle(0);
        expect(t.transport.calls("upload_recording")[0]!.args!.req).toMatchObject({ path: "/home/p/Music/talk.m4a", singleFile: true, durationSec: 5, wallClockSec: null, mime: "audio/mp4" });
        expect(t.queue.rows()).toEqual([]);
        expect(t.transport.calls("discard_import").map((c) => c.args)).toEqual([{ path: "/home/p/Music/talk.m4a" }]);
        expect(t.transport.calls("discard_local")).toHaveLength(0);
        // A recording still goes with its stretches, and a length nobody could tell is not sent as 0.
        t.queue.enqueue("m1", capture({ fileDurationSec: 0 }));
        await settle(0);
        expect(t.transport.calls("upload_recording")[1]!.args!.req).toMatchObject({ singleFile: false, durationSec: null });
        expect(t.transport.calls("discard_local").map((c) => c.args)).toEqual([{ path: "/rec/m1.ogg" }]);
    });

    it("a file Mivo may not read is refused once: the row stops there, the pass goes on, nothing is deleted", async () => {
        const t = setup({ upload_recording: (a) => ((a.req as { path: string }).path.startsWith("/home/") ? { err: REFUSED } : { ok: { bytes: 1, status: "received" } }) });
        t.queue.save([
            { recordingId: "imp", capture: imported(), at: 1, attempts: 0, startedAt: "x", user: "me" },
            { recordingId: "m1", capture: capture(), at: 2, attempts: 0, startedAt: "x", user: "me" },
        ]);
        await t.queue.pass();
        expect(t.queue.rows()).toMatchObject([{ recordingId: "imp", terminal: true, pathRefused: true, attempts: 1, lastError: REFUSED }]);
        expect(t.transport.calls("upload_recording").map((c) => (c.args!.req as { recordingId: string }).recordingId)).toEqual(["imp", "m1"]);
        await settle(10 * 60_000);
        t.queue.wake_terminal();
        await t.queue.pass();
        expect(t.transport.calls("upload_recording")).toHaveLength(2);
        expect(t.transport.calls("discard_import")).toHaveLength(0);
        t.queue.forget_refused_path("m-other");
        t.queue.forget_refused_path("imp");
        expect(t.queue.rows()).toEqual([]);
    });
});

describe("recording", () => {
    function session(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, service?: (path: string, opts: { method?: string }) => unknown) {
        const t = setup({ "plugin:capture|start_capture": { ok: { path: "/rec/x.ogg" } }, push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } }, ...replies }, service);
        const s = new RecordingSession({
            invoke: t.invoke, queue: t.queue, request: t.request, token: () => "tok", api_base: "http://svc", lang: "en", build: "b", ua: "ua",
            device: () => null, report: (p) => void t.reports.push(p), changed: () => undefined,
        }, { id: "m1" });
        return { ...t, s };
    }

    it("polls 250 ms after each answer; a native stop leads to exactly one stop between two hand-over calls", async () => {
        let n = 0;
        const t = session({
            "plugin:capture|capture_status": () => ({ ok: ++n < 4 ? { recording: true, writtenSec: n } : { recording: false, pendingStop: true, stoppedBy: "limit" } }),
            "plugin:capture|stop_capture": { ok: { path: "/rec/x.ogg", fileDurationSec: 30, wallClockSec: 31 } },
        });
        await t.s.start();
        await settle(0);
        expect(t.transport.calls("plugin:capture|capture_status")).toHaveLength(1);
        await settle(249);
        expect(t.transport.calls("plugin:capture|capture_status")).toHaveLength(1);
        await settle(1);
        expect(t.transport.calls("plugin:capture|capture_status")).toHaveLength(2);
        await settle(2000);
        const order = t.transport.calls().map((c) => (c.cmd === "set_handover" ? `handover ${c.args!.open}` : c.cmd)).filter((c) => c !== "plugin:capture|capture_status" && c !== "push_live");
        expect(order.slice(1, 5)).toEqual(["handover true", "plugin:capture|stop_capture", "handover false", "upload_recording"]);
        expect(order.filter((c) => c === "plugin:capture|stop_capture")).toHaveLength(1);
        expect(t.s.stop_reason).toBe("auto_cap");
        expect(t.transport.calls("plugin:capture|capture_status")).toHaveLength(4);
        expect(t.requests.slice(0, 2)).toEqual(["POST /v1/recordings", "POST /v1/recordings/m1/recording"]);
    });

    it("a meeting the service refused at the start is queued to be made before its sound goes, never as uploaded", async () => {
        const t = session(
            {
                "plugin:capture|capture_status": { ok: { recording: true, writtenSec: 12 } },
                "plugin:capture|stop_capture": { ok: { path: "/rec/x.ogg", fileDurationSec: 12, wallClockSec: 12 } },
                upload_recording: { ok: { bytes: 10, status: "received" } },
            },
            (path, opts) => (path === "/v1/recordings" && opts.method === "POST" ? new ApiError("alert(1) bad x", 400) : path === "/v1/recordings/m1" && !opts.method ? new ApiError("not found", 404) : {}),
        );
        await t.s.start();
        await settle(300);
        expect(t.reports).toContain("meeting_create");
        expect(t.requests).not.toContain("POST /v1/recordings/m1/recording");
        await t.s.stop();
        await settle(0);
        expect(t.s.phase).toBe("finished");
        expect(t.transport.calls("upload_recording")).toHaveLength(0);
        expect(t.queue.rows()).toMatchObject([{ recordingId: "m1", unmade: true, terminal: true }]);
        expect(t.queue.uploaded).toEqual([]);
        expect(t.transport.calls("discard_local")).toHaveLength(0);
    });

    it("cancelling at 9 s with a 12 s file queues it; a 5 s file is discarded and its meeting deleted", async () => {
        for (const [dur, queued] of [[12, true], [5, false]] as const) {
            use_store((store = new MemoryStore()));
            store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
            const t = session({
                "plugin:capture|capture_status": { ok: { recording: true, writtenSec: 9 } },
                "plugin:capture|stop_capture": { ok: { path: "/rec/x.ogg", fileDurationSec: dur, wallClockSec: dur } },
                upload_recording: "hold",
            });
            await t.s.start();
            await settle(300);
            await t.s.stop("cancel");
            expect(t.queue.has("m1")).toBe(queued);
            expect(t.transport.calls("discard_local").length).toBe(queued ? 0 : 1);
            expect(t.transport.calls("abandon_live").length).toBe(queued ? 0 : 1);
            expect(t.requests.includes("DELETE /v1/recordings/m1")).toBe(!queued);
        }
    });

    it("a stop while the start is pending cancels the start; a failed start makes the stop fail with 'not recording'", async () => {
        const t = session({ "plugin:capture|start_capture": "hold", "plugin:capture|stop_capture": { ok: { path: "/rec/x.ogg", fileDurationSec: 1 } } });
        const started = t.s.recorder.start({});
        const stopped = t.s.recorder.stop();
        t.transport.answer("plugin:capture|start_capture", { ok: { path: "/rec/x.ogg" } });
        await expect(started).rejects.toThrow("start cancelled — the microphone it opened was closed");
        await expect(stopped).resolves.toMatchObject({ path: "/rec/x.ogg" });
        const again = t.s.recorder.start({});
        const refused = t.s.recorder.stop();
        t.transport.answer("plugin:capture|start_capture", { err: "permission denied: windows-mic" });
        await expect(again).rejects.toThrow("start cancelled — no microphone was ever opened");
        await expect(refused).rejects.toThrow("not recording");
    });

    it("a push round repeats while parts went out and the service is behind, then every 90 s", async () => {
        const answers = [{ sent: 2, reach: 100, held: 300 }, { sent: 1, reach: 300, held: 300 }, { sent: 0 }];
        const t = session({ "plugin:capture|capture_status": { ok: { recording: true, writtenSec: 20 } }, push_live: () => ({ ok: answers.shift() ?? { sent: 0 } }) });
        await t.s.start();
        await settle(0);
        expect(t.transport.calls("push_live")).toHaveLength(2);
        expect(t.s.live).toMatchObject({ parts: 3, bytes: 300 });
        await settle(90_000);
        expect(t.transport.calls("push_live")).toHaveLength(3);
        expect(t.transport.calls("push_live")[0]!.args!.req).toEqual({ apiBase: "http://svc", token: "tok", recordingId: "m1", path: "/rec/x.ogg", lang: "en" });
    });
});

describe("all day", () => {
    it("a closed meeting is acknowledged only after its queue row reached storage", async () => {
        const closed = { id: "d1", path: "/day/d1.ogg", startedAt: 1_700_000_000_000, fileDurationSec: 600, wallClockSec: 620, pieces: 3, rate: 16000 };
        const t = setup({ "plugin:capture|stop_all_day": { ok: { running: false, closed: [closed, { id: "bad" }] } }, upload_recording: "hold" });
        const day = new AllDay({ invoke: t.invoke, queue: t.queue, request: t.request, build: "b", limit_hours: () => 12, device: () => null, report: () => undefined, changed: () => undefined });
        store.fail = true;
        await day.stop();
        expect(t.transport.calls("plugin:capture|all_day_ack")).toHaveLength(0);
        store.fail = false;
        await day.hand_over([closed]);
        expect(t.transport.calls("plugin:capture|all_day_ack").map((c) => c.args)).toEqual([{ payload: { id: "d1" } }]);
        expect(t.queue.rows()[0]).toMatchObject({ recordingId: "d1", capture: { audio: "/day/d1.ogg", mime: "audio/ogg", client: { allDay: true, pieces: 3, sampleRate: 16000 } } });
        const ack = t.transport.sent.findIndex((m) => m.cmd === "plugin:capture|all_day_ack");
        expect(ack).toBeGreaterThan(-1);
        expect(t.requests.at(-1)).toBe("POST /v1/recordings");
    });
});

it("meeting ids are UUID version 4", () => {
    expect(uuid4(() => new Uint8Array(16).fill(255))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
});

it("notes are kept as a draft at once and sent to the meeting 1500 ms after the last key", async () => {
    const { transport, bridge } = scripted({ "plugin:capture|start_capture": { ok: { path: "/rec/x.ogg" } }, "plugin:capture|capture_status": { ok: { recording: true, writtenSec: 30 } } });
    const sent: string[] = [];
    const queue = new UploadQueue({ invoke: (c, a = {}) => bridge.invoke(c, a), request: (async () => ({})) as never, session: () => null, api_base: "", lang: "en", uuid: () => "x", report: () => undefined });
    const s = new RecordingSession({
        invoke: (c, a = {}) => bridge.invoke(c, a), queue, token: () => "tok", api_base: "", lang: "en", build: "b", ua: "ua", device: () => null, report: () => undefined, changed: () => undefined,
        request: (async (path: string, opts: { method?: string; body?: unknown } = {}) => void sent.push(`${opts.method} ${path} ${JSON.stringify((opts.body as { notes?: string } | undefined)?.notes ?? null)}`)) as never,
    }, { id: "m5" });
    await s.start();
    s.type_notes("a");
    await settle(1000);
    s.type_notes("ab");
    expect(store.getItem("mivo.draft.m5")).toBe("ab");
    await settle(1499);
    expect(sent.filter((x) => x.startsWith("PATCH"))).toEqual([]);
    await settle(1);
    expect(sent.filter((x) => x.startsWith("PATCH"))).toEqual(['PATCH /v1/recordings/m5 "ab"']);
    void transport;
    await s.stop("button");
});

it.each([
    [{ microphone: true, system: true, devices: {} }, "granted", "granted"],
    [{ microphone: false, system: true, devices: { micMissing: "denied" } }, "denied", "granted"],
    [{ microphone: true, system: false, devices: { outputMissing: "denied" } }, "granted", "denied"],
    [{ microphone: false, system: false, devices: { micMissing: "noDevice" } }, null, null],
])("a start answer %j marks mic %s and system %s", (answer, mic, sys) => {
    mark_permissions(answer);
    expect(store.getItem("mivo.desktop.permission.mic")).toBe(mic);
    expect(store.getItem("mivo.desktop.permission.system")).toBe(sys);
});
