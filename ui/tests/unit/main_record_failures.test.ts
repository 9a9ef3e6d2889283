// The Record screen when a start, a pause, a resume or a stop fails: the page's own sentence for each
// way the program tells of it, in the page's language, never the program's text; the text goes into
// the problem report.
import { afterEach, describe, expect, it, vi } from "vitest";
// A release build's label: its failures go to the service as reports.
import "../support/program_label";
import { MainPage } from "../../src/main/page";
import { TABLES } from "../support/tables";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const en = TABLES.en;

/// A signed-in page over a native side scripted by `replies`; nothing records until a start answers.
function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, fetch: (url: string, init: RequestInit) => Promise<Response> = async () => new Response("{}")) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root });
    const shown = () => root.querySelector('.rec-card [data-key="rec-error"]')?.textContent ?? null;
    return { p, transport, root, shown };
}

const RUNNING = { recording: true, paused: false, meetingId: "m-1", writtenSec: 60, path: "/rec/m-1.ogg" };

describe("a start that fails", () => {
    it.each([
        ["a recording is already open", en.recordAlreadyRuns],
        ["мив is installing an update", en.installingUpdate],
        ["permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer.", en.startNoMic],
        ["permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy & security \u2192 Microphone.", en.startMicDenied],
        ["the disk is full: the recording's file could not be made (No space left on device)", en.startDiskFull],
        ["the disk is full: the recording's file could not be made (could not create the folder \"/d/recordings\": Disk quota exceeded)", en.startDiskFull],
        ["the recording's file could not be made: Permission denied", en.startFileFailed],
        ["the microphone stopped before it opened", en.startSoundFailed],
        ["command start_capture could not be run: the program is ending", en.startQuitting],
        // The page's bridge to the program broke: not the sound's fault.
        ["the bridge could not send the command plugin:capture|start_capture: InvalidStateError", en.goneText],
        ["capture state lock was poisoned", en.recordFault],
        ["opus_encoder_create: memory allocation failed", en.recordFault],
    ])("%s", async (text, sentence) => {
        const r = page({ "plugin:capture|start_capture": { err: text } });
        await r.p.start();
        await settle(0);
        await r.p.open_recording();
        await settle(0);
        expect(r.root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("failed");
        expect(r.shown()).toBe(sentence);
        expect(r.root.textContent).not.toContain(text);
        expect(r.p.crumbs.some((c) => c.endsWith(" failure record_start"))).toBe(true);
        expect(r.root.querySelector('[data-act="retry"]')).not.toBeNull();
    });
});

describe("a pause, a resume or a stop that fails", () => {
    async function running(replies: Record<string, Reply>) {
        const r = page({ "plugin:capture|capture_status": { ok: RUNNING }, ...replies });
        await r.p.start();
        await settle(300);
        expect(r.root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("recording");
        return r;
    }

    it("a refused pause and a refused resume say that the recording has ended", async () => {
        const r = await running({ "plugin:capture|pause_capture": { err: "nothing is recording" } });
        r.root.querySelector<HTMLButtonElement>('[data-act="pause"]')!.click();
        await settle(0);
        expect(r.shown()).toBe(en.pauseEnded);
        expect(r.p.crumbs.some((c) => c.endsWith(" failure record_pause"))).toBe(true);
        r.transport.replies["plugin:capture|pause_capture"] = { ok: null };
        r.transport.replies["plugin:capture|resume_capture"] = { err: "nothing is recording" };
        r.root.querySelector<HTMLButtonElement>('[data-act="pause"]')!.click();
        await settle(0);
        expect(r.root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("paused");
        expect(r.shown()).toBeNull();
        r.root.querySelector<HTMLButtonElement>('[data-act="pause"]')!.click();
        await settle(0);
        expect(r.shown()).toBe(en.resumeEnded);
        expect(r.root.textContent).not.toContain("nothing is recording");
    });

    it.each([
        // Another recording is live: nothing of this one was left to stop.
        ["nothing is recording", en.stopEnded],
        ["the program is ending", en.recordQuitting],
        ["command stop_capture could not be run: the program is ending", en.recordQuitting],
        ["mixer lock was poisoned", en.recordFault],
        ["no file is open for this recording", en.recordFault],
    ])("a stop answered %s", async (text, sentence) => {
        const r = await running({ "plugin:capture|stop_capture": { err: text } });
        r.root.querySelector<HTMLButtonElement>('[data-act="stop"]')!.click();
        await settle(0);
        expect(r.root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("failed");
        expect(r.shown()).toBe(sentence);
        expect(r.root.textContent).not.toContain(text);
        expect(r.p.crumbs.some((c) => c.endsWith(" failure record_stop"))).toBe(true);
    });

    it("a stop that cancelled a start which then failed says that the recording never started", async () => {
        const r = page({ "plugin:capture|start_capture": "hold" });
        await r.p.start();
        await settle(0);
        void r.p.open_recording();
        await settle(0);
        const stopped = r.p.session!.stop("button");
        r.transport.answer("plugin:capture|start_capture", { err: "permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer." });
        await stopped;
        await settle(0);
        expect(r.shown()).toBe(en.stopNeverStarted);
    });
});

describe("in the page's language", () => {
    afterEach(() => {
        localStorage.clear();
        vi.resetModules();
    });

    // The language is chosen when the page's modules load, from "lang" in the browser's storage.
    it.each(["de", "el"] as const)("%s", async (lang) => {
        localStorage.setItem("lang", lang);
        vi.resetModules();
        const { record_failure_text } = await import("../../src/main/record_failure");
        const table = TABLES[lang];
        expect(record_failure_text("start", "the disk is full: the recording's file could not be made (No space left on device)")).toBe(table.startDiskFull);
        expect(record_failure_text("start", "a recording is already open")).toBe(table.recordAlreadyRuns);
        expect(record_failure_text("pause", "nothing is recording")).toBe(table.pauseEnded);
        expect(record_failure_text("resume", "nothing is recording")).toBe(table.resumeEnded);
        expect(record_failure_text("stop", "the program is ending")).toBe(table.recordQuitting);
        expect(table.startDiskFull).not.toBe(en.startDiskFull);
    });
});

describe("a meeting the service refuses to make", () => {
    it("the finished recording says that it was not uploaded and why, keeps its file, and the report holds the service's words only", async () => {
        // The service refuses every meeting, with markup, a terminal escape and a NUL in its answer.
        const raw = '{"error":"<script>alert(1)</script>\\u001b[31mbad\\u0000x"}';
        const diags: { kind: string; detail: string }[] = [];
        const fetch = async (url: string, init: RequestInit): Promise<Response> => {
            const path = new URL(url).pathname;
            if (path === "/v1/diag") diags.push(JSON.parse(String(init.body)));
            if (path === "/v1/recordings" && init.method === "POST") return new Response(raw, { status: 400, headers: { "content-type": "application/json" } });
            if (/^\/v1\/recordings\/[^/]+$/.test(path) && (init.method ?? "GET") === "GET") return new Response('{"error":"not found"}', { status: 404 });
            return new Response("{}");
        };
        let running = false;
        const r = page(
            {
                "plugin:capture|start_capture": () => ((running = true), { ok: { path: "/rec/m-1.ogg" } }),
                "plugin:capture|capture_status": () => ({ ok: running ? { ...RUNNING, writtenSec: 12 } : { recording: false } }),
                "plugin:capture|stop_capture": () => ((running = false), { ok: { path: "/rec/m-1.ogg", fileDurationSec: 12, wallClockSec: 12 } }),
                upload_recording: { ok: { bytes: 10, status: "received" } },
            },
            fetch,
        );
        await r.p.start();
        await settle(0);
        await r.p.open_recording();
        await settle(600);
        r.root.querySelector<HTMLButtonElement>('[data-act="stop"]')!.click();
        await settle(600);
        const line = r.root.querySelector(".rec-card .upload-line")!;
        expect(line.getAttribute("data-upload")).toBe("terminal");
        expect(line.textContent).toContain(en.notUploaded);
        expect(line.textContent).toContain(en.meetingNotMadeHelp);
        expect(r.root.textContent).not.toContain(en.uploaded);
        expect(r.root.textContent).not.toContain("alert(1)");
        expect(r.transport.calls("upload_recording")).toHaveLength(0);
        expect(r.transport.calls("discard_local")).toHaveLength(0);
        const create = diags.find((d) => d.kind === "meeting_create")!;
        expect(create.detail).toBe("bad x\n{}");
        expect(diags.every((d) => !/[\u0000-\u0009\u000b-\u001f<>]/.test(d.detail))).toBe(true);
    });
});
