// Every screen's failures in a sentence of the page's language, never the program's text: the All day
// screen's start and stop; the account screen's links, pairings, switches and removals (and what went
// well); a file attached to a recording and the other microphones' meters; the Dictation screen's
// history, its sounds, its trigger and its microphones; the device lists and the microphone check; the
// update bar. Each table holds texts as the program (or the service) gives them; the page is loaded
// afresh in English and in German.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fill, type StringKey, type UiLanguage } from "../../src/core/strings";
import { wait_text } from "../../src/main/service_failure";
import { scripted, type Reply } from "../support/fake_bridge";
import { TABLES } from "../support/tables";

type Replies = Record<string, Reply | ((a: Record<string, unknown>) => Reply)>;
/// A command's answer that comes.
type Done = Exclude<Reply, "hold">;
type Answer = (method: string, path: string) => Response | Promise<Response>;
/// A sentence by its key (and values), or a sentence made of several.
type Said = StringKey | [StringKey, Record<string, string | number>] | Said[];

const RUNNING = { recording: true, paused: false, meetingId: "m-1", writtenSec: 60, path: "/rec/m-1.ogg", devices: { micUid: "a" } };
const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };

describe.each<UiLanguage>(["en", "de"])("the page in %s", (lang) => {
    const table = TABLES[lang];
    const said = (s: Said): string => {
        if (typeof s === "string") return table[s];
        const [key, values] = s;
        if (s.length === 2 && typeof key === "string" && typeof values === "object" && !Array.isArray(values)) return fill(table[key], values as Record<string, string | number>);
        return (s as Said[]).map(said).join(" ");
    };
    let mod: typeof import("../../src/main/page");
    let updates: typeof import("../../src/main/updates");
    let api: typeof import("../../src/main/api");
    let history: typeof import("../../src/main/history_actions");

    // The page chooses its language once at load, so its modules load afresh over a stored "lang".
    beforeAll(async () => {
        localStorage.clear();
        localStorage.setItem("lang", lang);
        vi.resetModules();
        mod = await import("../../src/main/page");
        updates = await import("../../src/main/updates");
        api = await import("../../src/main/api");
        history = await import("../../src/main/history_actions");
    }, 30_000);
    afterAll(() => {
        localStorage.clear();
        vi.resetModules();
    });
    beforeEach(() => {
        localStorage.clear();
        localStorage.setItem("lang", lang);
        localStorage.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        vi.useFakeTimers();
    });
    afterEach(() => {
        vi.useRealTimers();
        document.body.replaceChildren();
    });
    const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

    /// A signed-in page over a native side scripted by `replies` and a service answered by `answer`.
    function page(replies: Replies, answer: Answer = () => new Response("{}"), extra: Partial<ConstructorParameters<typeof mod.MainPage>[0]> = {}) {
        const { transport, bridge } = scripted({
            "plugin:capture|all_day_status": { ok: { running: false, closed: [] } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            "plugin:capture|capture_status": { ok: { recording: false } },
            push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } },
            ...replies,
        });
        const root = document.createElement("div");
        document.body.replaceChildren(root);
        const fetch = async (url: string | URL | Request, init?: RequestInit) => answer((init?.method ?? "GET").toUpperCase(), new URL(String(url)).pathname);
        const p = new mod.MainPage({ bridge, api_base: "http://svc", lang, ua: "test", fetch, root, ...extra });
        const reported: string[] = [];
        const report = p.report.bind(p);
        p.report = (place, e, props, handled) => {
            reported.push(`${place}: ${typeof e === "string" ? e : e instanceof Error ? e.message : String(e)}`);
            report(place, e, props, handled);
        };
        return { p, transport, root, reported };
    }

    /// The sentence shown, and that nothing of the program's text shows anywhere on the page (but the
    /// service's own words, which a sentence quotes).
    function shows(root: HTMLElement, where: string, native: string, want: Said): void {
        const sentence = said(want);
        expect(root.querySelector(where)?.textContent).toBe(sentence);
        if (!sentence.includes(native)) expect(root.textContent).not.toContain(native);
    }

    describe("the All day screen", () => {
        it.each<[string, Said]>([
            ["permission denied: windows-no-mic \u2014 Mivo finds no microphone on this computer.", "allDayNoMic"],
            ["permission denied: windows-mic \u2014 Mivo has no microphone access: Settings \u2192 Privacy & security \u2192 Microphone.", "allDayMicDenied"],
            ["the disk is full: the recording's file could not be made (No space left on device)", "allDayDiskFull"],
            ["the disk is full: the day's folder could not be made (could not create the folder \"/d/recordings\": No space left on device)", "allDayDiskFull"],
            ["the day's folder could not be made: /d/recordings/allday/pieces: Permission denied", "allDayFolderFailed"],
            ["the recording's file could not be made: Permission denied", "allDayFileFailed"],
            ["the microphone stopped before it opened", "allDaySoundFailed"],
            ["a recording is already open", "meetingRecordingOpen"],
            ["Предишният запис още се затваря.", "allDayStillClosing"],
            ["мив is installing an update", "installingUpdate"],
            ["all-day capture is not part of this build", "allDayMissing"],
            ["command start_all_day could not be run: the program is ending", "allDayStartQuitting"],
            ["invalid args `payload` for command `start_all_day`: expected an object", "recordFault"],
        ])("a start answered %s", async (native, want) => {
            const r = page({ "plugin:capture|start_all_day": { err: native } });
            await r.p.start();
            r.p.show("allday");
            await r.p.allday.start();
            await settle(0);
            shows(r.root, ".day-card .error", native, want);
            expect(r.reported).toContain(`all_day_start: ${native}`);
        });

        it.each<[string, Said]>([
            ["the all-day worker did not finish stopping the day in time", "allDayStopSlow"],
            ["the all-day worker is not running, so the day could not be stopped", "allDayStopBroken"],
            ["the all-day worker ended before it stopped the day", "allDayStopBroken"],
            ["command stop_all_day could not be run: the program is ending", "allDayStopQuitting"],
            ["capture state lock was poisoned", "recordFault"],
        ])("a stop answered %s", async (native, want) => {
            const replies: Replies = { "plugin:capture|start_all_day": { ok: DAY }, "plugin:capture|all_day_live": { ok: { running: true, level: 0.2, writtenSec: 90 } }, "plugin:capture|stop_all_day": { err: native } };
            const r = page(replies);
            await r.p.start();
            r.p.show("allday");
            await r.p.allday.start();
            await r.p.allday.stop();
            await settle(0);
            shows(r.root, ".day-card .error", native, want);
            expect(r.reported).toContain(`all_day_stop: ${native}`);
            // The page goes on asking: a day that ended after all is shown as ended, without the failure.
            replies["plugin:capture|all_day_status"] = { ok: { running: false, keptSec: 60, silentSec: 30, meetingsClosed: 1, closed: [] } };
            await settle(1000);
            expect(r.root.querySelector(".day-kept")).not.toBeNull();
            expect(r.root.querySelector(".day-card .error")).toBeNull();
        });
    });

    describe("the account screen", () => {
        const lead = (kind: "link" | "calendar"): Said => (kind === "link" ? ["linkNotMade", { name: "Google" }] : ["pairNotMade", { name: "Google" }]);
        it.each<["link" | "calendar", string, Said]>([
            ["link", "could not reach the server: could not connect: the service could not be reached", "reasonOffline"],
            ["link", "adding a way to sign in timed out \u2014 try again", "reasonTimedOut"],
            ["calendar", "connecting the calendar timed out \u2014 try again", "reasonTimedOut"],
            ["link", "could not open a browser to add a way to sign in: xdg-open is not on PATH", "reasonNoBrowser"],
            ["calendar", "Mivo could not open a port to finish (tried 53170, 53171, 53172, 53173, 53174). Another copy of Mivo may already be waiting.", "reasonBrowserBusy"],
            ["link", "stale-return|door=link state=other", "reasonStale"],
            // A status goes into the problem report, not into the sentence.
            ["calendar", "the server answered 503", "reasonServiceDown"],
            ["link", "the server answered 403", "reasonServiceRefused"],
            // The service's answer to the start of a link is said as the page's own requests' answers are:
            // busy with the wait it asked for, a refusal by its status (its words go into the report).
            ["link", "the server answered 429, asking to wait 45 s: slow down", ["reasonServiceBusyWhen", { when: wait_text(45, lang) }]],
            ["calendar", "the server answered 503, asking to wait 600 s", ["reasonServiceBusyWhen", { when: wait_text(600, lang) }]],
            ["calendar", "the server answered 503, asking to wait 0 s", "reasonServiceBusy"],
            ["link", "the server answered 403: linking is off for this account", "reasonServiceRefused"],
            ["link", "the server answered 409: already_linked", "linkAlreadyLinked"],
            // The service's words are not the page's language: the page says it in its own sentence.
            ["link", "linking is off for this account", "reasonServiceSaid"],
            // A code is not the service's words: a known one is said in the page's language.
            ["link", "already_linked", "linkAlreadyLinked"],
            ["link", "identity_conflict", "reasonServiceUnusable"],
            ["calendar", "<html><body>Bad Gateway</body></html>", "reasonServiceUnusable"],
            ["link", "the service address must use https (plain http only to this computer): ftp", "recordFault"],
            ["calendar", "command calendar_authorize could not be run: the program is ending", "mivoQuitting"],
        ])("a %s answered %s", async (kind, native, reason) => {
            const r = page({ link_authorize: { err: native }, calendar_authorize: { err: native } });
            r.p.show("account");
            await r.p.connect(kind, "google");
            await settle(0);
            // Said where the person pressed: under the calendars for a calendar, under the sign-ins for a link.
            shows(r.root, kind === "link" ? '[data-key="sign-ins"] p.error' : '[data-key="calendars"] p.error', native, [lead(kind), reason]);
            expect(r.root.querySelector(kind === "link" ? '[data-key="calendars"] p.error' : '[data-key="sign-ins"] p.error')).toBeNull();
            expect(r.root.textContent).not.toMatch(/\b[45]0[0-9]\b/);
            expect(r.reported).toContain(`${kind === "link" ? "link_identity" : "calendar_pair"}: ${native}`);
        });

        it.each<"link" | "calendar">(["link", "calendar"])("a %s whose start the service answered 401 ends the session as the page's own requests do", async (kind) => {
            const r = page({ link_authorize: { err: "the server answered 401: unauthorized" }, calendar_authorize: { err: "the server answered 401: unauthorized" } });
            r.p.show("account");
            await r.p.connect(kind, "google");
            await settle(0);
            expect(localStorage.getItem("mivo.session")).toBeNull();
            expect(r.p.screen).toBe("signin");
            expect(r.root.textContent).toContain(table.signInEnded);
            expect(r.root.textContent).not.toContain(table.reasonServiceUnusable);
            expect(r.reported.filter((x) => x.startsWith(kind === "link" ? "link_identity" : "calendar_pair"))).toEqual([]);
        });

        // The provider refused, though a code came back too: the page says so, as the browser tab does.
        it.each<["link" | "calendar", string]>([
            ["link", "link_claim=c1&state=s&error=access_denied"],
            ["calendar", "calendar_claim=k&calendar_account=ana%40acme.example&error=access_denied"],
        ])("a %s that came back with %s is refused and claims nothing", async (kind, query) => {
            const claims: string[] = [];
            const r = page({ link_authorize: { ok: { query } }, calendar_authorize: { ok: { query } } }, (method, path) => {
                if (path.endsWith("/claim")) claims.push(path);
                return new Response("{}");
            });
            r.p.show("account");
            await r.p.connect(kind, "google");
            await settle(0);
            shows(r.root, kind === "link" ? '[data-key="sign-ins"] p.error' : '[data-key="calendars"] p.error', query, [lead(kind), "reasonDenied"]);
            expect(claims).toEqual([]);
        });

        it.each<["link" | "calendar", string, string]>([
            ["link", "error=server_error&error_description=Account+locked+by+the+administrator", "Account locked by the administrator"],
            ["link", "link_error=Linking+is+closed+for+your+organisation&link_error_code=org_closed", "Linking is closed for your organisation"],
            ["calendar", "calendar_error=The+calendar+refused+this+account&calendar_error_kind=scope", "The calendar refused this account"],
        ])("a %s that came back refused with %s says the page's own sentence, and the words go into the report's crumbs", async (kind, query, words) => {
            const r = page({ link_authorize: { ok: { query } }, calendar_authorize: { ok: { query } } });
            r.p.show("account");
            await r.p.connect(kind, "google");
            await settle(0);
            shows(r.root, kind === "link" ? '[data-key="sign-ins"] p.error' : '[data-key="calendars"] p.error', words, [lead(kind), "reasonServiceSaid"]);
            expect(r.p.crumbs.filter((c) => c.endsWith(`failure ${kind === "link" ? "link_identity" : "calendar_pair"}: ${words}`))).toHaveLength(1);
        });

        it("a claim, a switch and a removal the service refused say why; a link and a pairing that went through say so", async () => {
            const answers: Record<string, () => Response | Promise<Response>> = {
                "POST /v1/identities/claim": () => new Response(JSON.stringify({ error: "this sign-in is in use" }), { status: 409 }),
                "POST /v1/calendars/claim": () => new Response("<html>busy</html>", { status: 502 }),
                "POST /v1/accounts/switch": () => new Response("{}", { status: 403 }),
                "DELETE /v1/calendars/c-1": () => Promise.reject(new TypeError("Failed to fetch")),
            };
            const r = page(
                { link_authorize: { ok: { query: "link_claim=c1" } }, calendar_authorize: { ok: { query: "calendar_claim=k&calendar_account=ana%40acme.example" } } },
                (method, path) => answers[`${method} ${path}`]?.() ?? new Response("{}"),
            );
            r.p.show("account");
            const note = () => r.root.querySelector("#app p.error, #app p.ok, p.error, p.ok")?.textContent;
            await r.p.connect("link", "google");
            await settle(0);
            expect(note()).toBe(said([["linkNotMade", { name: "Google" }], "reasonIdentityElsewhere"]));
            await r.p.connect("calendar", "google");
            await settle(0);
            expect(note()).toBe(said([["pairNotMade", { name: "Google" }], "reasonServiceDown"]));
            expect(r.root.textContent).not.toContain("<html>");
            await r.p.switch_to("u2");
            await settle(0);
            expect(note()).toBe(said(["switchNotMade", "reasonServiceRefused"]));
            await r.p.forget_calendar("c-1");
            await settle(0);
            expect(note()).toBe(said(["calendarNotRemoved", "reasonOffline"]));
            expect(r.root.textContent).not.toContain("Failed to fetch");

            answers["POST /v1/identities/claim"] = () => new Response("{}");
            const cal = { id: "cal-9", provider: "Google", email: "ana@acme.example" };
            answers["POST /v1/calendars/claim"] = () => new Response(JSON.stringify({ calendar: cal }));
            answers["GET /v1/calendars"] = () => new Response(JSON.stringify({ calendars: [cal] }));
            await r.p.connect("link", "google");
            await settle(0);
            expect(r.root.querySelector('[data-key="sign-ins"] p.ok')?.textContent).toBe(said(["linkDone", { name: "Google" }]));
            await r.p.connect("calendar", "google");
            await settle(0);
            // The calendar connected is listed beside the sentence that says so, never "no calendar".
            expect(r.root.querySelector('[data-key="calendars"] p.ok')?.textContent).toBe(said(["pairDoneAs", { account: "ana@acme.example" }]));
            expect(r.root.querySelector('[data-key="calendars"] li[data-calendar="cal-9"]')?.textContent).toContain("ana@acme.example");
            expect(r.root.querySelector('[data-key="calendars"]')?.textContent).not.toContain(said("noCalendar"));
            expect(r.root.querySelector('[data-key="sign-ins"] p.ok')).toBeNull();
        });

        it("the device lists and the microphone check the program could not give say so in a sentence", async () => {
            const r = page({ "plugin:capture|list_devices": { err: "Windows did not say what devices it has within two seconds" }, permissions_mic_check: { err: "The command permissions_mic_check failed inside Mivo; the details are in Mivo's log." } });
            r.p.show("account");
            await settle(0);
            expect(r.root.textContent).toContain(said("devicesNotListed"));
            await r.p.check_mic();
            await settle(0);
            shows(r.root, '[data-check="failed"]', "The command permissions_mic_check", ["checkFailed", { text: table.recordFault }]);
            expect(r.root.textContent).not.toContain("within two seconds");
        });
    });

    describe("the Record screen", () => {
        async function recording(replies: Replies) {
            const r = page({ "plugin:capture|capture_status": { ok: RUNNING }, ...replies });
            await r.p.start();
            await settle(300);
            expect(r.root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("recording");
            return r;
        }

        it.each<[string, Done, Done, Said]>([
            ["a chooser without a display", { err: "the open panel could not be waited on: no panel can be shown without a display" }, { ok: { status: 201 } }, "attachNoDisplay"],
            ["the browser shell's missing chooser", { err: "the open panel could not be waited on: the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)" }, { ok: { status: 201 } }, ["attachBrowserShell", { shell: "GTK", setting: "MIVO_SHELL=gtk" }]],
            ["a chooser that failed", { err: "the open panel could not be waited on: the blocking pool is stopped" }, { ok: { status: 201 } }, "importPanelFailed"],
            ["a folder", { err: "the chosen item is a folder, not a file" }, { ok: { status: 201 } }, "attachFolder"],
            ["a file gone", { err: "the chosen file could not be read (entity not found)" }, { ok: { status: 201 } }, "importFileUnreadable"],
            ["a file Mivo may not read", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { err: "refused: /home/ana/x.pdf is neither inside Mivo's data folder nor a file picked in this run" }, "attachNotAllowed"],
            ["a file that went away", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { err: "cannot read /home/ana/x.pdf: No such file or directory" }, "importFileUnreadable"],
            ["the service out of reach", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { err: "attachment upload failed: could not connect: the service could not be reached" }, "attachOffline"],
            ["Mivo quitting", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { err: "command upload_attachment could not be run: the program is ending" }, "mivoQuitting"],
            ["a file too large", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { ok: { status: 413 } }, "attachTooLarge"],
            ["the service busy", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { ok: { status: 503 } }, "attachServiceBusy"],
            ["the service refusing", { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } }, { ok: { status: 403 } }, ["attachRefused", { status: 403 }]],
        ])("an attachment that failed with %s", async (_what, picked, sent, want) => {
            const r = await recording({ pick_file: picked, upload_attachment: sent });
            await r.p.attach_file("m-1", 60);
            await settle(0);
            const native = "err" in picked ? picked.err : "err" in sent ? sent.err : "HTTP";
            shows(r.root, '.attachments li[data-state="failed"] .error', native, want);
            expect(r.reported.some((x) => x.startsWith("attach_pick: ") || x.startsWith("upload_attachment: "))).toBe(true);
        });

        it("a meeting of an account whose key this computer does not hold is not sent, and says why", async () => {
            localStorage.setItem("mivo.parked-owner", JSON.stringify({ "m-1": "other" }));
            const r = await recording({ pick_file: { ok: { path: "/home/ana/x.pdf", name: "x.pdf", bytes: 9 } } });
            await r.p.attach_file("m-1", 60);
            await settle(0);
            shows(r.root, '.attachments li[data-state="failed"] .error', "this device holds no key", "attachNoKey");
            expect(r.transport.calls("upload_attachment")).toHaveLength(0);
        });

        it("the other microphones' meters that would not open say why", async () => {
            const devices = { inputs: [{ uid: "a", name: "Desk" }, { uid: "b", name: "USB" }, { uid: "c", name: "Webcam" }], outputs: [], defaultInput: "a", defaultOutput: null };
            const r = await recording({
                "plugin:capture|list_devices": { ok: devices },
                "plugin:capture|mic_levels": { ok: { levels: {}, refused: { b: "permission denied: windows-mic \u2014 Mivo has no microphone access", c: "the device <device> is busy" }, shut: 0 } },
            });
            r.p.devicewatch.open_menu();
            await settle(1000);
            const refusals = [...r.root.querySelectorAll(".mic-meters li .error")].map((e) => e.textContent);
            expect(refusals).toEqual([said("meterDenied"), said("meterFailed")]);
            expect(r.root.textContent).not.toContain("<device>");
        });
    });

    describe("the Dictation screen", () => {
        const ROW = { id: "18bcfe56800-d7", at: "2026-03-01T10:00:00.000Z", text: "Book the room.", heard: "book the room", audio: "18bcfe56800-d7.ogg" };

        it.each<[string, Said]>([
            ["history read: Permission denied (os error 13)", "historyUnreadable"],
            ["no local data folder: no home folder was found for the data folder (HOME is not set)", "historyUnreadable"],
            ["history read: the journal is not valid UTF-8 text", "historyUnreadable"],
        ])("a history read answered %s", async (native, want) => {
            const r = page({ dictation_history: { err: native } });
            r.p.show("dictation");
            await r.p.load_history(false);
            await settle(0);
            shows(r.root, '[data-key="history-top"] + p.error', native, want);
            expect(r.reported).toContain(`dictation_history_read: ${native}`);
        });

        it.each<["play" | "save", Done, Said]>([
            ["play", { err: "this dictation has no kept audio" }, "soundGone"],
            ["play", { err: "audio read: No such file or directory (os error 2)" }, "soundUnreadable"],
            // The sound came, but the web view would not play it.
            ["play", { bytes: "T2dnUw==" }, "soundNoPlay"],
            ["save", { err: "the save panel could not be waited on: no panel can be shown without a display" }, "saveNoDisplay"],
            ["save", { err: "the save panel could not be waited on: the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)" }, ["saveBrowserShell", { shell: "GTK", setting: "MIVO_SHELL=gtk" }]],
            ["save", { err: "the save panel gave back somewhere unusable" }, "savePanelFailed"],
            ["save", { err: "the disk is full: the file could not be written (No space left on device)" }, "saveDiskFull"],
            ["save", { err: "the file could not be written: Permission denied" }, "saveFailed"],
            ["save", { err: "this dictation has no kept audio" }, "soundGone"],
            ["save", { err: "audio thread: the dictation history is not available" }, "recordFault"],
        ])("a %s answered %j", async (step, reply, want) => {
            const r = page({ dictation_history: { ok: { total: 1, newest: [ROW] } }, dictation_audio: reply, dictation_save_audio: reply });
            r.p.show("dictation");
            await r.p.load_history(false);
            if (step === "play") await r.p.play(ROW.id);
            else await r.p.save_audio({ id: ROW.id, at: Date.parse(ROW.at) });
            await settle(0);
            shows(r.root, '[data-key="history-top"] + p.error', "err" in reply ? reply.err : "is not a function", want);
        });

        it("a trigger wait and a microphone list the program could not give say so in a sentence", async () => {
            const r = page({ dictate_choose: { err: "the bridge could not send the command dictate_choose: InvalidStateError" }, dictate_mics: { err: "The command dictate_mics failed inside Mivo; the details are in Mivo's log." } });
            r.p.show("dictation");
            await r.p.dictation.choose(true);
            await r.p.dictation.choice.list_mics();
            await settle(0);
            shows(r.root, '[data-choose="message"]', "InvalidStateError", ["chooseFailed", "goneText"]);
            shows(r.root, '[data-choice="error"]', "The command dictate_mics", ["micsNotListed", { text: table.recordFault }]);
        });
    });

    describe("the update bar", () => {
        function updater(replies: Replies) {
            const { transport, bridge } = scripted({ "plugin:updater|check": { ok: { version: "0.2.254" } }, update_blocked: { ok: null }, ...replies });
            const u = new updates.Updates({ invoke: (cmd, args = {}) => bridge.invoke(cmd, args), recording: async () => false, report: () => undefined, changed: () => undefined });
            return { u, transport };
        }

        it.each<[string, Said]>([
            ["the update could not be downloaded: could not connect: the service could not be reached", "updateNotDownloaded"],
            ["the update could not be downloaded: no answer: the connection closed before the whole answer arrived", "updateNotDownloaded"],
            ["the update could not be downloaded: the server answered 404", "updateNotDownloaded"],
            ["the update was signed with another key", "updateNotTrusted"],
            ["the update's signature does not match the package", "updateNotTrusted"],
            ["the update's signature is for version 0.2.250, not the 0.2.254 the update server offered, so it is not installed", "updateWrongVersion"],
            ["the update's version 0.2.1 is not newer than this copy's 0.2.253, so it is not installed", "updateWrongVersion"],
            ["no update was found to download", "updateNoneReady"],
            ["the signature library would not start", ["updateFailed", { text: table.recordFault }]],
        ])("a download answered %s", async (native, want) => {
            const t = updater({ "plugin:updater|download": { err: native } });
            await t.u.menu_check(true);
            expect(t.u.bar?.text).toBe(said(want));
        });

        it.each<[string, Said]>([
            ["the new program file could not take the old one's place: Permission denied", "updateNotWritten"],
            ["this copy of Mivo is installed by the system's package manager, which installs its updates", "updatePackageManager"],
            ["no verified update is ready to install", "updateNoneReady"],
        ])("an install answered %s", async (native, want) => {
            const t = updater({ "plugin:updater|install": { err: native } });
            await t.u.menu_check(true);
            expect(t.u.armed).not.toBeNull();
            await t.u.install("press");
            expect(t.u.bar?.text).toBe(said(want));
        });
    });
    describe("the Ask screen", () => {
        /// A speech socket the test opens, answers and closes.
        class Socket {
            readyState = 0;
            sent: unknown[] = [];
            onopen: ((e: unknown) => void) | null = null;
            onmessage: ((e: { data: unknown }) => void) | null = null;
            onclose: ((e: { code?: number }) => void) | null = null;
            onerror: ((e: unknown) => void) | null = null;
            send(data: unknown): void {
                this.sent.push(data);
            }
            close(): void {
                this.readyState = 3;
            }
            open(): void {
                this.readyState = 1;
                this.onopen?.({});
            }
        }
        type Rig = { sockets: Socket[]; sound(): void; p: InstanceType<typeof mod.MainPage> };
        const ticket = { engine: "soniox", url: "wss://stt.example/ws", key: "k", model: "m" };
        const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });
        const opened = (r: Rig) => r.sockets[0]!.open();

        it.each<[string, (() => Response | Promise<Response>) | null, ((r: Rig) => void) | null, string, Said]>([
            ["a ticket the service refused", () => json({ error: "ticket store down" }, 503), null, "ticket store down", ["failUnknown", "failServiceRefused"]],
            ["a ticket out of reach", () => Promise.reject(new TypeError("Failed to fetch")), null, "the service did not answer: Failed to fetch", ["failUnknown", "failOffline"]],
            ["an engine this build does not speak", () => json({ ...ticket, engine: "whisper" }), null, "the server named an engine this build does not speak: whisper", ["failUnknown", "askEngineUnknown"]],
            ["a socket that never opens", null, (r) => void r.sound(), "no connection to the speech service within 8 s", ["failUnknown", "failUnreachable"]],
            ["a socket the engine closes", null, (r) => (opened(r), r.sound(), r.sockets[0]!.onclose?.({ code: 1011 })), "the speech service closed the connection", ["failUnknown", "failClosed"]],
            ["the engine's own failure", null, (r) => (opened(r), r.sound(), r.sockets[0]!.onmessage?.({ data: JSON.stringify({ error_code: 401, error_message: "invalid api key" }) })), "the speech service failed: invalid api key", ["failUnknown", "failRefused"]],
            ["a microphone that gives no sound", null, (r) => opened(r), "the microphone gave no sound within 5 s", ["failUnknown", "askMicSilent"]],
            ["an engine that does not finish", null, (r) => (opened(r), r.sound(), r.p.ask_dictate()), "the speech service did not finish within 5 s", ["failUnknown", "failSilent"]],
        ])("%s", async (_name, key, run, native, want) => {
            const sockets: Socket[] = [];
            let block: (b: Float32Array) => void = () => undefined;
            const mic = { rate: 16_000, on_block: (f: (b: Float32Array) => void) => (block = f), state: () => "running", resume: () => undefined, close: () => undefined };
            const r = page({}, (method, path) => (method === "POST" && path === "/v1/dictate/key" ? (key ?? (() => json(ticket)))() : new Response("{}")), {
                mic: async () => mic,
                stt_socket: () => {
                    const s = new Socket();
                    sockets.push(s);
                    return s;
                },
            });
            await r.p.start();
            r.p.show("ask");
            r.p.ask_dictate();
            await settle(0);
            run?.({ sockets, sound: () => block(new Float32Array(1600).fill(0.1)), p: r.p });
            await settle(9000);
            shows(r.root, "p.error", native, want);
            expect(r.reported).toContain(`ask_dictation: ${native}`);
        });

        it.each<[string, unknown, Said]>([
            ["a refusal", new DOMException("Permission denied", "NotAllowedError"), ["failUnknown", "askMicDenied"]],
            ["no microphone", new DOMException("Requested device not found", "NotFoundError"), ["failUnknown", "failNoMicrophone"]],
            ["another failure", new Error("AudioContext construction failed"), ["failUnknown", "failMicrophone"]],
        ])("a microphone that would not open: %s", async (_name, refusal, want) => {
            const r = page({}, () => json(ticket), { mic: () => Promise.reject(refusal), stt_socket: () => new Socket() });
            await r.p.start();
            r.p.show("ask");
            r.p.ask_dictate();
            await settle(0);
            shows(r.root, "p.error", (refusal as Error).message, want);
            expect(r.reported.some((x) => x.startsWith("ask_dictation: the microphone would not open: "))).toBe(true);
        });

        it.each<["ask" | "open" | "delete", () => Response | Promise<Response>, string, Said]>([
            ["ask", () => new Response("<html><body>Service Unavailable</body></html>", { status: 503 }), "<html>", ["askNotAnswered", ["reasonServiceDown", { status: 503 }]]],
            ["ask", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch", ["askNotAnswered", "reasonOffline"]],
            ["ask", () => new Response(new ReadableStream({ start: (c) => (c.enqueue(new TextEncoder().encode("Ana ")), c.error(new TypeError("network error"))) })), "network error", "askAnswerBroken"],
            ["open", () => json({ error: "There is no such question." }, 404), "There is no such question.", ["askNotOpened", "reasonServiceRefused"]],
            ["open", () => json({}, 500), "500", ["askNotOpened", ["reasonServiceDown", { status: 500 }]]],
            ["delete", () => json({}, 403), "403", ["askNotDeleted", ["reasonServiceRefused", { status: 403 }]]],
            ["delete", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch", ["askNotDeleted", "reasonOffline"]],
        ])("a question to %s: failure %#", async (step, failure, native, want) => {
            const target: Record<typeof step, string> = { ask: "POST /v1/ask", open: "GET /v1/ask/c9", delete: "DELETE /v1/ask/c9" };
            const r = page({}, (method, path) => (`${method} ${path}` === target[step] ? failure() : path === "/v1/ask" ? json({ conversations: [{ id: "c9", title: "Venue" }] }) : json({})));
            await r.p.start();
            r.p.show("ask");
            if (step === "ask") {
                r.p.ask.question = "Who owns the budget?";
                await r.p.ask_question();
            } else if (step === "open") await r.p.open_ask("c9");
            else await r.p.forget_ask("c9");
            await settle(0);
            shows(r.root, "p.error", native, want);
            expect(r.reported.some((x) => x.startsWith(`ask${step === "ask" ? "" : `_${step}`}: `))).toBe(true);
        });
    });

    describe("the problem report dialog", () => {
        it("a picture of the screen that could not be made says so", async () => {
            const r = page({}, undefined, { shot: () => Promise.reject(new Error("tainted canvas")) });
            await r.p.start();
            r.p.open_problem();
            await settle(0);
            shows(r.root, '[data-shot="failed"]', "tainted canvas", "pictureFailed");
            expect(r.reported).toContain("report_shot: tainted canvas");
        });

        it.each<[() => Response | Promise<Response>, string, Said]>([
            [() => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch", ["reportNotSent", "reasonOffline"]],
            // Too large: what to leave out, never "report the problem" of the report itself.
            [() => new Response(JSON.stringify({ error: "The note is too long." }), { status: 413 }), "The note is too long.", ["reportNotSent", "reportTooLarge"]],
            [() => new Response("<html>Request Entity Too Large</html>", { status: 413 }), "Request Entity Too Large", ["reportNotSent", "reportTooLarge"]],
            [() => new Response("<html>Bad Gateway</html>", { status: 502 }), "Bad Gateway", ["reportNotSent", "reasonServiceDown"]],
        ])("a report the service answered %#", async (failure, native, want) => {
            const r = page({}, (method, path) => (method === "POST" && path === "/v1/feedback" ? failure() : new Response("{}")), { shot: async () => new Blob(["x"]) });
            await r.p.start();
            r.p.open_problem();
            await settle(0);
            r.p.problem.note = "The list is empty.";
            await r.p.send_problem();
            await settle(0);
            shows(r.root, '[data-sent="no"]', native, want);
            expect(r.reported.some((x) => x.startsWith("report_send: "))).toBe(true);
        });
    });

    describe("the invitation to join", () => {
        it.each<["send" | "join", () => Response | Promise<Response>, string, string, Said]>([
            ["send", () => new Response(JSON.stringify({ code: "too_many", error: "Too many codes were sent. Wait an hour." }), { status: 429 }), "too_many", "Too many codes were sent. Wait an hour.", ["joinCodeNotSent", "reasonServiceBusy"]],
            ["send", () => Promise.reject(new TypeError("Failed to fetch")), "unanswered", "Failed to fetch", ["joinCodeNotSent", "reasonOffline"]],
            // The service's known codes in the page's language, whatever language its words are in.
            ["join", () => new Response(JSON.stringify({ code: "bad_code", error: "That code is not right." }), { status: 400 }), "bad_code", "That code is not right.", ["joinNotMade", "joinBadCode"]],
            ["send", () => new Response(JSON.stringify({ code: "no_invitation", error: "This invitation cannot be used." }), { status: 400 }), "no_invitation", "This invitation cannot be used.", ["joinCodeNotSent", "joinNoInvitation"]],
            ["join", () => new Response("oops", { status: 502 }), "http_502", "http_502", ["joinNotMade", "reasonServiceDown"]],
            ["join", () => new Response("{}", { status: 404 }), "http_404", "http_404", ["joinNotMade", "reasonServiceRefused"]],
        ])("a %s: failure %#", async (step, failure, code, native, want) => {
            const r = page({ sign_in: { err: "invited|join needed\u001fjoin=inv-1&join_to=Acme&join_door=google" } }, (method, path) => {
                if (path === (step === "send" ? "/v1/auth/join/send" : "/v1/auth/join")) return failure();
                return new Response("{}");
            });
            await r.p.start();
            r.p.show("signin");
            await r.p.sign_in("google");
            await settle(0);
            const j = r.p.joining!;
            if (step === "join") await j.send_code();
            if (step === "send") await j.send_code();
            else await r.p.join("123456");
            await settle(0);
            expect(r.root.querySelector("[data-join-error]")?.getAttribute("data-join-error")).toBe(code);
            shows(r.root, "[data-join-error]", native, want);
            expect(r.reported.some((x) => x.startsWith(`${step === "send" ? "join_send" : "join"}: `))).toBe(true);
        });

        it("recordings taken over at sign-in are told in the page's language", async () => {
            const joins = await import("../../src/main/joins");
            expect(joins.adopted_text(1)).toBe(said("adoptedOne"));
            expect(joins.adopted_text(4)).toBe(said(["adoptedMany", { n: 4 }]));
        });
    });

    describe("a dictation transcribed again or corrected", () => {
        type Failure = [message: string, status: number, detail: unknown, unanswered?: boolean];
        it.each<[Failure, Said]>([
            [["strange", 422, { code: "something_new" }], ["againNotDone", ["reasonServiceRefused", { status: 422 }]]],
            [["the service did not answer: Failed to fetch", 0, null, true], ["againNotDone", "reasonOffline"]],
            [["busy", 503, { error: "Transcription is paused." }], ["againNotDone", "reasonServiceDown"]],
            [["gone", 410, { code: "audio_removed" }], "againAudioRemoved"],
        ])("an again that failed with %j", (f, want) => {
            expect(history.again_failure_text(new api.ApiError(...f))).toBe(said(want));
        });

        it("a service that does not answer in time, and a word that was not saved, say so", async () => {
            const h = history;
            const actions = new h.HistoryActions({
                request: (path) => (path.endsWith("/again") ? new Promise(() => undefined) : Promise.reject(new api.ApiError("the service did not answer: Failed to fetch", 0, null, true))),
                upload: async () => undefined,
                changed: () => undefined,
                report: () => undefined,
            });
            const again = actions.again({ id: "h-1" });
            await settle(h.AGAIN_LIMIT_MS);
            await again;
            expect(actions.outcome.get("h-1")?.text).toBe(said("againSlow"));
            await actions.correct("h-1", "sadar", "Zadar");
            expect(actions.outcome.get("h-1")?.text).toBe(said(["wordNotSaved", "reasonOffline"]));
        });
    });
});
