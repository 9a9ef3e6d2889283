import { describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { use_store } from "../../src/core/storage";
import { MainPage, read_sign_in_failure } from "../../src/main/page";
import { EARLY_EVENTS } from "../../src/main/page_events";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, signed = true, answer: (url: string) => Response | Promise<Response> = () => new Response("{}", { status: 200 })) {
    if (signed) store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const posts: { url: string; body: unknown }[] = [];
    const fetch = async (url: string, init: RequestInit) => {
        posts.push({ url: `${init.method} ${url}`, body: init.body ? JSON.parse(String(init.body)) : null });
        return answer(`${init.method} ${url}`);
    };
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root });
    return { p, transport, posts, root };
}

async function settle(ms = 0): Promise<void> {
    await vi.advanceTimersByTimeAsync(ms);
}

describe("start-up", () => {
    it("sends the tray words once, then subscribes to and takes each early event, oldest payload first", async () => {
        const { p, transport } = page({ early_take: (a) => ({ ok: a.event === "mivo://opened" ? ["mivo://open/1", "mivo://record?name=Standup%0Anotes"] : [] }) });
        await p.start();
        await settle(10);
        const cmds = transport.calls().map((c) => c.cmd);
        expect(cmds.filter((c) => c === "tray_words")).toHaveLength(1);
        expect(cmds.indexOf("tray_words")).toBeLessThan(cmds.indexOf("early_take"));
        expect(transport.calls("early_take").map((c) => c.args!.event)).toEqual([...EARLY_EVENTS]);
        for (const name of EARLY_EVENTS) {
            const listen = transport.sent.findIndex((m) => m.listen === name);
            const take = transport.sent.findIndex((m) => m.cmd === "early_take" && m.args!.event === name);
            expect(listen).toBeGreaterThanOrEqual(0);
            expect(listen).toBeLessThan(take);
        }
        // Only the recording link started a recording, with its title cleaned.
        const starts = transport.calls("plugin:capture|start_capture");
        expect(starts).toHaveLength(1);
        expect(p.session?.title).toBe("Standup notes");
        expect(store.getItem("mivo.desktop.source")).toBeNull();
    });

    it("a recording link never starts a second recording over a running one", async () => {
        const running = { recording: true, meetingId: "m-run", writtenSec: 42, path: "/r/m-run.ogg" };
        const { p, transport } = page({ "plugin:capture|capture_status": { ok: running }, early_take: (a) => ({ ok: a.event === "mivo://opened" ? ["mivo://record?name=Other"] : [] }) });
        await p.start();
        await settle(10);
        expect(transport.calls("plugin:capture|start_capture")).toHaveLength(0);
        expect(p.session?.id).toBe("m-run");
        expect(p.screen).toBe("record");
        p.session?.stop("button");
        await settle(10);
    });

    it("a refused quit opens the recording screen only when something records and never starts one", async () => {
        const idle = page({});
        await idle.p.start();
        await settle(10);
        idle.p.show("uploads");
        idle.transport.fire("mivo://tray", "quit-while-recording");
        await settle(10);
        expect(idle.transport.calls("plugin:capture|start_capture")).toHaveLength(0);
        expect(idle.p.screen).toBe("uploads");

        use_store((store = new MemoryStore()));
        const busy = page({ "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m7", writtenSec: 3 } } });
        await busy.p.start();
        await settle(10);
        busy.p.show("uploads");
        busy.transport.fire("mivo://tray", "quit-while-recording");
        await settle(10);
        expect(busy.transport.calls("plugin:capture|start_capture")).toHaveLength(0);
        expect(busy.p.screen).toBe("record");
        expect(busy.p.session?.id).toBe("m7");
    });

    it("a quit refused while all day runs asks in the page's dialog; Keep changes nothing, Stop and quit stops the day and then quits", async () => {
        const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };
        const { p, transport, root } = page({ "plugin:capture|all_day_status": { ok: DAY }, "plugin:capture|stop_all_day": "hold", request_quit: { ok: null } });
        await p.start();
        await settle(10);
        p.show("uploads");
        const refused = async () => {
            transport.fire("mivo://tray", "quit-while-recording");
            await settle(10);
        };
        const dialog = () => root.querySelector<HTMLElement>(".quit.dialog");
        await refused();
        expect(p.screen).toBe("allday");
        expect(dialog()?.getAttribute("data-quit")).toBe("day");
        expect(dialog()?.querySelector(".lead")?.textContent).toBe("All day is recording. Stop all day and quit Mivo?");
        expect(document.activeElement?.getAttribute("data-act")).toBe("quit-keep");
        expect(root.querySelector(".frame")?.hasAttribute("inert")).toBe(true);
        // The quit's question is not the note that a recording cannot be made.
        expect(root.querySelector('[data-note="day-records-meeting"]')).toBeNull();
        // Keep recording, and Escape: the dialog goes, the day runs on, nothing is asked of the program.
        dialog()!.querySelector<HTMLButtonElement>('[data-act="quit-keep"]')!.click();
        await settle(0);
        expect(dialog()).toBeNull();
        await refused();
        dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
        await settle(0);
        expect(dialog()).toBeNull();
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(0);
        expect(transport.calls("request_quit")).toHaveLength(0);
        // Stop and quit: the quit is asked again only once the day has stopped.
        await refused();
        dialog()!.querySelector<HTMLButtonElement>('[data-act="quit-yes"]')!.click();
        await settle(10);
        expect(dialog()).toBeNull();
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(1);
        expect(transport.calls("request_quit")).toHaveLength(0);
        transport.answer("plugin:capture|stop_all_day", { ok: { running: false, meetingsClosed: 0, closed: [] } });
        await settle(10);
        expect(transport.calls("request_quit")).toHaveLength(1);
        expect(transport.sent.findIndex((m) => m.cmd === "request_quit")).toBeGreaterThan(transport.sent.findIndex((m) => m.cmd === "plugin:capture|stop_all_day"));
    });

    it("a day whose stop fails is not quit: the day's screen says why and the program runs on", async () => {
        const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };
        const { p, transport, root } = page({ "plugin:capture|all_day_status": { ok: DAY }, "plugin:capture|stop_all_day": { err: "the day's last piece could not be closed" }, request_quit: { ok: null } });
        await p.start();
        await settle(10);
        transport.fire("mivo://tray", "quit-while-recording");
        await settle(10);
        root.querySelector<HTMLButtonElement>('.quit.dialog [data-act="quit-yes"]')!.click();
        await settle(10);
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(1);
        expect(transport.calls("request_quit")).toHaveLength(0);
        expect(p.screen).toBe("allday");
        expect(root.querySelector(".day-card .error")?.textContent).toBeTruthy();
    });

    it("a quit refused while a meeting records asks to stop the recording, and quits once it has stopped", async () => {
        const { p, transport, root } = page({
            "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m7", writtenSec: 3 } },
            "plugin:capture|stop_capture": { ok: { path: "/r/m7.ogg", fileDurationSec: 60, wallClockSec: 60 } },
            request_quit: { ok: null },
        });
        await p.start();
        await settle(10);
        p.show("uploads");
        transport.fire("mivo://tray", "quit-while-recording");
        await settle(10);
        expect(p.screen).toBe("record");
        const dialog = root.querySelector<HTMLElement>(".quit.dialog")!;
        expect(dialog.getAttribute("data-quit")).toBe("meeting");
        expect(dialog.querySelector(".lead")?.textContent).toBe("A meeting is being recorded. Stop the recording and quit Mivo?");
        dialog.querySelector<HTMLButtonElement>('[data-act="quit-yes"]')!.click();
        await settle(10);
        expect(transport.calls("plugin:capture|stop_capture")).toHaveLength(1);
        expect(p.session?.phase).toBe("finished");
        expect(transport.calls("request_quit")).toHaveLength(1);
        expect(transport.sent.findIndex((m) => m.cmd === "request_quit")).toBeGreaterThan(transport.sent.findIndex((m) => m.cmd === "plugin:capture|stop_capture"));
    });

    it.each([
        ["the tray's New recording", (t: ReturnType<typeof page>) => t.transport.fire("mivo://tray", "record")],
        ["the Record tab", (t: ReturnType<typeof page>) => t.root.querySelector<HTMLButtonElement>('[data-key="tab-record"]')!.click()],
        ["a recording link", (t: ReturnType<typeof page>) => t.transport.fire("mivo://opened", "mivo://record?name=Standup")],
    ])("%s while all day runs says that the day records the meeting already, and starts nothing", async (_, press) => {
        const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };
        const t = page({ "plugin:capture|all_day_status": { ok: DAY } });
        await t.p.start();
        await settle(10);
        t.p.show("uploads");
        press(t);
        await settle(10);
        expect(t.p.screen).toBe("allday");
        expect(t.transport.calls("plugin:capture|start_capture")).toHaveLength(0);
        const note = t.root.querySelector('.day-card [data-note="day-records-meeting"]');
        expect(note?.textContent).toBe(
            "All day is recording this meeting already, as part of the day: a separate recording, with its own title and notes, cannot be made now. To make one, stop all day, then press New recording.",
        );
        expect(t.root.querySelector(".quit.dialog")).toBeNull();
        // Said until the person leaves the day's screen.
        t.p.show("uploads");
        t.p.show("allday");
        await settle(0);
        expect(t.root.querySelector('[data-note="day-records-meeting"]')).toBeNull();
    });

    it("a recording link while signed out parks its title for the first recording after sign-in", async () => {
        const { p, transport } = page({ early_take: (a) => ({ ok: a.event === "mivo://opened" ? ["mivo://record?name=Later"] : [] }) }, false);
        await p.start();
        await settle(10);
        expect(transport.calls("plugin:capture|start_capture")).toHaveLength(0);
        expect(JSON.parse(store.getItem("mivo.start-parked")!).name).toBe("Later");
        expect(p.screen).toBe("signin");
    });

    it("a launch status that does not answer within 1500 ms counts as nothing running", async () => {
        const { p, transport } = page({ "plugin:capture|capture_status": "hold" });
        const started = p.start();
        await settle(1499);
        expect(transport.calls("plugin:capture|all_day_status")).toHaveLength(0);
        await settle(1);
        await started;
        expect(p.screen).toBe("uploads");
        expect(transport.calls("plugin:capture|all_day_status")).toHaveLength(1);
    });
});

describe("sign-in failures", () => {
    it.each([
        ["canceled", { code: "canceled", detail: null, join: null }],
        ["declined:google|presented=yes ms=20", { code: "declined:google", detail: "presented=yes ms=20", join: null }],
        ["web-auth\u001fjoin=1&join_to=Acme&join_door=mail", { code: "web-auth", detail: null, join: { join: "1", join_to: "Acme", join_door: "mail" } }],
        ["web-auth\u001fjoin=1", { code: "web-auth", detail: null, join: null }],
    ])("%j", (text, want) => {
        expect(read_sign_in_failure(text)).toEqual(want);
    });
});

describe("call offers", () => {
    it("on Windows a call only shows the in-page bar, which goes at the first poll after the call ends", async () => {
        let sources: unknown[] = [{ id: "zoom-1", name: "Zoom", inCall: true, micOpen: true, meetingApp: true }];
        const { p, transport } = page({ "plugin:capture|list_sources": () => ({ ok: sources }), offer_state: { ok: { front: false, recording: false } } });
        await p.start();
        await settle(10);
        expect(p.offers.bar).toEqual({ id: "zoom-1", app: "Zoom" });
        await settle(4000 * 3);
        expect(transport.calls("show_call_card")).toHaveLength(0);
        expect(transport.calls("post_call_notice")).toHaveLength(0);
        expect(p.offers.call_app()).toBe("Zoom");
        sources = [];
        await settle(4000);
        expect(p.offers.bar).toBeNull();
    });

    it("a hidden page asks for no sources until it is shown again, and then asks at once", async () => {
        const seen = (state: DocumentVisibilityState) => {
            Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
            document.dispatchEvent(new Event("visibilitychange"));
        };
        const sources = [{ id: "zoom-1", name: "Zoom", inCall: true, micOpen: true, meetingApp: true }];
        const { p, transport } = page({ "plugin:capture|list_sources": { ok: sources }, offer_state: { ok: { front: false, recording: false } } });
        try {
            await p.start();
            await settle(10);
            const asked = () => transport.calls("plugin:capture|list_sources").length;
            expect(asked()).toBe(1);
            seen("hidden");
            await settle(4000 * 5);
            expect(asked()).toBe(1);
            seen("visible");
            await settle(10);
            expect(asked()).toBe(2);
            expect(p.offers.bar).toEqual({ id: "zoom-1", app: "Zoom" });
            expect(p.offers.call_app()).toBe("Zoom");
            await settle(4000);
            expect(asked()).toBe(3);
        } finally {
            seen("visible");
        }
    });

    it("taking the offer records the call with its automatic title; a running recording settles the offer", async () => {
        const sources = [{ id: "teams-1", name: "Microsoft Teams", inCall: true, micOpen: true, meetingApp: true }];
        const { p, transport, posts } = page({ "plugin:capture|list_sources": { ok: sources }, offer_state: { ok: { front: true, recording: false } }, "plugin:capture|start_capture": "hold" });
        await p.start();
        await settle(10);
        void p.take_offer("teams-1");
        await settle(10);
        expect(transport.calls("plugin:capture|start_capture")).toHaveLength(1);
        expect(posts.find((x) => x.url === "POST http://svc/v1/recordings")!.body).toMatchObject({ autoTitle: "Call in Microsoft Teams" });
        expect(p.offers.memory.answered("teams-1")).toBe(true);
        await settle(4000);
        expect(p.offers.bar).toBeNull();
    });
});

describe("sweep of recordings on disk", () => {
    it("adopts a file once; a file whose name is a queued meeting id only updates that row's path", async () => {
        const files = [
            { path: "/data/recordings/m-q.ogg", name: "m-q.ogg", bytes: 10, modifiedAt: 1_760_000_000, durationSec: 60, sealed: true },
            { path: "/data/recordings/lost.ogg", name: "lost.ogg", bytes: 10, modifiedAt: 1_760_000_000, durationSec: 30, sealed: true },
            { path: "/data/recordings/empty.ogg", name: "empty.ogg", bytes: 0, modifiedAt: 1_760_000_000, durationSec: 0, sealed: true },
        ];
        const { p } = page({ "plugin:capture|orphan_recordings": { ok: { files, inventory: files.map((f) => f.path) } }, upload_recording: "hold" });
        p.queue.save([{ recordingId: "m-q", capture: { audio: "/old/m-q.ogg", fileDurationSec: 60, wallClockSec: 60, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: {} }, at: 1, attempts: 0, startedAt: "x", user: "me" }]);
        await p.sweep();
        await p.sweep();
        const rows = p.queue.rows();
        expect(rows.map((r) => [r.recordingId, r.capture.audio, r.adopted ?? false])).toEqual([
            ["m-q", "/data/recordings/m-q.ogg", false],
            ["lost", "/data/recordings/lost.ogg", true],
        ]);
        expect(rows[1]!.startedAt).toBe(new Date(1_760_000_000_000 - 30_000).toISOString());
        expect(p.queue.listed_files.has("lost.ogg")).toBe(true);
    });
});

describe("imports and attachments", () => {
    it("an import makes a meeting of origin import, then queues the file with its type", async () => {
        const { p, transport, posts } = page({ pick_audio: { ok: { path: "/imp/Board call.m4a", name: "Board call.m4a", durationSec: 600, bytes: 4096 } }, upload_recording: "hold" });
        await p.import_audio();
        const made = posts.find((x) => x.url === "POST http://svc/v1/recordings");
        expect(made?.body).toMatchObject({ origin: "import", title: "Board call", keepPrivate: true, surface: "windows" });
        const row = p.queue.rows()[0]!;
        expect(row.recordingId).toBe((made!.body as { id: string }).id);
        expect(row.capture).toMatchObject({ audio: "/imp/Board call.m4a", mime: "audio/mp4", fileDurationSec: 600 });
        expect(row.capture.client).toMatchObject({ origin: "import", sourceName: "Board call.m4a", bytes: 4096, measured: false });
        expect(p.screen).toBe("uploads");
        expect(transport.calls("discard_import")).toHaveLength(0);
    });

    it("an import whose meeting cannot be made is given up and its file discarded; a refused file shows why", async () => {
        const { p, transport } = page({ pick_audio: { ok: { path: "/imp/a.wav", name: "a.wav", durationSec: 5, bytes: 10 } } }, true, (u) =>
            u.startsWith("POST http://svc/v1/recordings") ? new Response(JSON.stringify({ error: "the service is closed for imports" }), { status: 403 }) : new Response("{}"),
        );
        await p.import_audio();
        expect(p.import_error).toBe("the service is closed for imports");
        expect(transport.calls("discard_import")[0]!.args).toEqual({ path: "/imp/a.wav" });
        expect(p.queue.rows()).toHaveLength(0);
        const bad = page({ pick_audio: { err: "nosound" } });
        await bad.p.import_audio();
        expect(bad.p.import_error).toBe("This file holds no sound Mivo can read.");
        expect(bad.p.importing).toBeNull();
    });

    it.each([
        ["the open panel could not be waited on: no panel can be shown without a display", "Mivo cannot show a file chooser here: it runs without a display. Start Mivo on a desktop to import a file."],
        // The browser shell shows no chooser even where a display answers: the real reason, and how to import.
        ["the open panel could not be waited on: the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)", "Mivo's browser shell has no file chooser. To import a file, start Mivo with its GTK shell (MIVO_SHELL=gtk)."],
        ["the open panel could not be waited on: the portal did not answer", "The file chooser could not be opened. Try again."],
        ["the chosen item is a folder, not a file", "That is a folder. Choose a sound file."],
        ["the chosen file could not be read (permission denied)", "The chosen file could not be read."],
        ["failed: the MP4 reader stopped", "Mivo could not take the sound out of this video."],
        ["failed: writing the sound out (no storage space)", "Mivo could not take the sound out of this video because the disk is full. Make room on the disk and try again."],
        ["/home/a/.local/share/app.mivo.desktop/imports: No space left on device", "Mivo could not take the sound out of this video because the disk is full. Make room on the disk and try again."],
        ["failed: writing the sound out (permission denied)", "Mivo could not take the sound out of this video."],
        ["unreadable: a chunk that overlaps another", "This file holds no sound Mivo can read."],
        ["unreadable: too much of its sound is damaged to decode", "This file holds no sound Mivo can read."],
        // The wait on a file's judgement, or on a video's copy, stopped on a fault of the program's own.
        ["the sound could not be waited on: it stopped on a fault inside Mivo", "The file could not be imported. Try again."],
        ["the sound track could not be waited on: it stopped on a fault inside Mivo", "Mivo could not take the sound out of this video."],
        ["something the page has never seen", "The file could not be imported. Try again."],
    ])("a pick that fails with %j shows the page's sentence, boxed, until the screen is left", async (native, shown) => {
        const { p, root } = page({ pick_audio: { err: native } });
        const reported: unknown[] = [];
        p.report = (place: string, e: unknown) => void reported.push([place, e]);
        p.show("uploads");
        await p.import_audio();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".error-box")?.textContent).toBe(shown);
        expect(root.querySelector(".error-box")?.getAttribute("role")).toBe("alert");
        // The program's own text goes into the problem report.
        if (!native.startsWith("unreadable")) expect(reported).toContainEqual(["import_pick", native]);
        p.show("allday");
        p.show("uploads");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".error-box")).toBeNull();
    });

    it("an import whose meeting the service could not make says why in the page's words", async () => {
        const failing = (answer: () => Promise<Response>) => page({ pick_audio: { ok: { path: "/imp/a.wav", name: "a.wav", durationSec: 5, bytes: 10 } } }, true, (u) => (u.startsWith("POST http://svc/v1/recordings") ? answer() : Promise.resolve(new Response("{}"))));
        const offline = failing(() => Promise.reject(new TypeError("Failed to fetch")));
        await offline.p.import_audio();
        expect(offline.p.import_error).toBe("Mivo could not reach its service, so the file was not imported. Try again when you are online.");
        const busy = failing(() => Promise.resolve(new Response("<html>busy</html>", { status: 503 })));
        await busy.p.import_audio();
        expect(busy.p.import_error).toBe("Mivo's service is busy, so the file was not imported. Try again in a minute.");
    });

    it("an attachment goes with the owner's token and the recording second; a refusal says why in a sentence", async () => {
        let status = 201;
        const { p, transport } = page({ pick_file: { ok: { path: "/d/plan.PDF", name: "plan.PDF", bytes: 77 } }, upload_attachment: () => ({ ok: { status } }) });
        await p.attach_file("m1", 42);
        const req = transport.calls("upload_attachment")[0]!.args!.req as Record<string, unknown>;
        expect(req).toMatchObject({ apiBase: "http://svc", token: "tok", recordingId: "m1", path: "/d/plan.PDF", name: "plan.PDF", mime: "application/pdf", atSec: 42 });
        expect(req.attachmentId).toMatch(/^[0-9a-f-]{36}$/);
        expect(p.attachments[0]!.status).toBe("stored");
        status = 413;
        await p.attach_file("m1", null);
        expect(p.attachments[1]).toMatchObject({ status: "failed", error: "The file is too large for Mivo's service, so it was not attached." });
    });
});

describe("permissions on the account screen", () => {
    it("a check shows progress, then its verdict, and the missing permission follows the switch", async () => {
        const { p, transport } = page({ permissions_mic_switch: { ok: null }, permissions_mic_check: "hold" });
        const run = p.check_mic();
        expect(p.checking).toBe(true);
        await settle(0);
        transport.answer("permissions_mic_check", { ok: { switch: null, listened: true, device: "Mic", muted: false, sound: false } });
        await run;
        expect(p.checking).toBe(false);
        expect(p.mic_check?.kind).toBe("silent");
        expect(p.missing?.why).toBe("silent");
    });
});

describe("the Ask screen and accounts", () => {
    it("a held ask link switches to the account that owns the conversation, then shows it", async () => {
        store.setItem("mivo.account-keys", JSON.stringify({ b: "tok-b" }));
        const json = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
        const { p, posts } = page({ early_take: (a) => ({ ok: a.event === "mivo://ask" ? ["c9"] : [] }) }, true, (u) => {
            if (u === "GET http://svc/v1/accounts/for-ask/c9") return json({ account: "b" });
            if (u === "POST http://svc/v1/accounts/switch") return json({ token: "tok-b2", user: { id: "b" } });
            if (u === "GET http://svc/v1/ask/c9") return json({ question: "What did we promise?", answer: "A draft by Friday." });
            return json({});
        });
        await p.start();
        await settle(10);
        expect(p.screen).toBe("ask");
        expect(p.ask).toMatchObject({ conversation: "c9", asked: "What did we promise?", answer: "A draft by Friday.", busy: false });
        expect(JSON.parse(store.getItem("mivo.session")!)).toMatchObject({ token: "tok-b2", user: { id: "b" } });
        expect(JSON.parse(store.getItem("mivo.account-keys")!)).toEqual({ me: "tok" });
        const order = posts.map((x) => x.url).filter((u) => /accounts|\/ask\//.test(u));
        expect(order.slice(0, 3)).toEqual(["GET http://svc/v1/accounts/for-ask/c9", "POST http://svc/v1/accounts/switch", "POST http://svc/v1/accounts/opened"]);
    });

    it("the history shows this computer's dictations and the account's phone dictations, newest first", async () => {
        const { p } = page({ dictation_history: { ok: [{ id: "d1", at: 1000, text: "desk" }] } }, true, (u) =>
            u.startsWith("GET http://svc/v1/dictations") ? new Response(JSON.stringify({ dictations: [{ id: "ios-1", at: 2000, text: "phone" }, { id: "web-1", at: 3000 }], next: null })) : new Response("{}"),
        );
        await p.load_history();
        expect(p.history.map((r) => r.id)).toEqual(["ios-1", "d1"]);
        expect(p.history[0]!.phone).toBe(true);
    });
});

describe("report a problem", () => {
    it("the tray's report shows the window and the dialog; the report carries the screen, the recording, the build and the crumbs", async () => {
        const { p, transport, posts } = page({ tray_words: { err: "command tray_words not found" } });
        await p.start();
        await settle(10);
        p.show("dictation");
        transport.fire("mivo://tray", "report");
        await settle(10);
        expect(transport.calls("show_window")).toHaveLength(1);
        expect(p.problem).toMatchObject({ open: true, from: "dictation" });
        await p.send_problem(); // an empty note is not sent
        expect(posts.some((x) => x.url.endsWith("/v1/feedback"))).toBe(false);
        p.problem.note = "  The upload stopped at 40%.  ";
        await p.send_problem();
        const sent = posts.find((x) => x.url === "POST http://svc/v1/feedback")!.body as Record<string, unknown>;
        expect(sent).toMatchObject({ note: "The upload stopped at 40%.", screen: "dictation", recordingId: null, build: "0.2.253-b8d4a219", surface: "windows" });
        expect((sent.crumbs as string[]).some((c) => c.endsWith("failure tray_words"))).toBe(true);
        expect((sent.crumbs as string[]).some((c) => c.endsWith("screen dictation"))).toBe(true);
        expect(p.problem.open).toBe(false);
        expect(p.sent_note).toBe("Thank you — the report was sent.");
    });
});

describe("earlier questions", () => {
    it("are listed from the service, opened and deleted", async () => {
        const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });
        const { p, posts } = page({}, true, (u) => {
            if (u === "GET http://svc/v1/ask?limit=20") return json({ conversations: [{ id: "c2", question: "Who owns the budget?" }, { id: "c1", title: "Venue" }, { nope: 1 }] });
            if (u === "GET http://svc/v1/ask/c2") return json({ question: "Who owns the budget?", answer: "Ana." });
            if (u === "DELETE http://svc/v1/ask/c1") return json({ error: "already gone" }, 404);
            return json({});
        });
        await p.load_asks();
        expect(p.asks).toEqual([{ id: "c2", title: "Who owns the budget?" }, { id: "c1", title: "Venue" }]);
        await p.open_ask("c2");
        expect(p.ask).toMatchObject({ conversation: "c2", answer: "Ana." });
        await p.forget_ask("c2");
        expect(p.asks.map((a) => a.id)).toEqual(["c1"]);
        expect(p.ask.conversation).toBeNull();
        await p.forget_ask("c1");
        expect(p.ask.error).toBe("The question was not deleted. Mivo's service refused it. Try again, or report the problem.");
        expect(posts.filter((x) => x.url.startsWith("DELETE")).map((x) => x.url)).toEqual(["DELETE http://svc/v1/ask/c2", "DELETE http://svc/v1/ask/c1"]);
    });
});
