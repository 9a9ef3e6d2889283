// The all-day screen as a person uses it: the focus stays on its button as the day starts and stops,
// the time reached stays while it stops, the end says what the day recorded and kept; a day or a
// recording started or stopped from another page shows here as soon as the program tells of it (and
// nothing is asked on a timer meanwhile); the program's texts in
// another language read as the page's.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };

function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false, closed: [] } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root });
    return { p, transport, root };
}

const toggle = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('[data-key="allday-toggle"]')!;

describe("starting and stopping the day", () => {
    it("keeps the focus on its button, the time reached while it stops, and says what the day kept", async () => {
        const { p, transport, root } = page({
            "plugin:capture|start_all_day": { ok: { ...DAY, microphone: true, system: true } },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.3, writtenSec: 3725 } },
            "plugin:capture|stop_all_day": "hold",
        });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        const button = toggle(root);
        button.focus();
        button.click();
        await vi.advanceTimersByTimeAsync(3000);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("running");
        expect(toggle(root)).toBe(button);
        expect(document.activeElement).toBe(button);
        expect(root.querySelector(".day-card .clock")?.textContent).toBe("1:02:05");
        // While it runs, the time is said once (by the clock), the bar is named, and the card says
        // what the day records, as its start told.
        expect(root.querySelector('.day-card .state')?.textContent).toBe("Listening all day");
        expect(root.querySelector(".day-card")?.textContent?.split("1:02:05").length).toBe(2);
        expect(root.querySelector(".day-card .clock")?.getAttribute("aria-hidden")).toBeNull();
        const meter = root.querySelector<HTMLMeterElement>(".day-card meter.level")!;
        expect(root.querySelector(`.day-card label[for="${meter.id}"]`)?.textContent).toBe("Sound level");
        expect(root.querySelector('.day-card [data-line="records"]')?.textContent).toBe("Records the microphone and the computer's sound.");
        // While the day stops, the program's live answer says nothing runs: the time reached stays.
        transport.replies["plugin:capture|all_day_live"] = { ok: { running: false, level: 0, writtenSec: 0 } };
        button.click();
        await vi.advanceTimersByTimeAsync(3000);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("stopping");
        expect(root.querySelector(".day-card .clock")?.textContent).toBe("1:02:05");
        expect(toggle(root)).toBe(button);
        expect(button.disabled).toBe(false);
        expect(button.getAttribute("aria-disabled")).toBe("true");
        expect(document.activeElement).toBe(button);
        // A second press while it stops asks nothing more.
        button.click();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(1);
        transport.answer("plugin:capture|stop_all_day", { ok: { running: false, keptSec: 3600, silentSec: 100, meetingsClosed: 2, closed: [] } });
        await vi.advanceTimersByTimeAsync(0);
        // One state: the day has stopped (not "the mode is off" above it).
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("stopped");
        expect(root.querySelector('.day-card .state')?.textContent).toBe("All day has stopped.");
        expect(root.querySelector(".day-card")?.textContent).not.toContain("All-day mode is off.");
        // What was recorded, and what of it was kept once judged (the rest had no speech).
        expect([...root.querySelectorAll(".day-kept p")].map((x) => x.textContent)).toEqual([
            "Recorded: 1:02:05",
            "Kept, with speech: 1:00:00",
            "Not kept, no speech heard: 1:40",
            "Meetings kept: 2",
        ]);
        expect(document.activeElement).toBe(toggle(root));
    });
});

describe("a day started from another page", () => {
    it("Record shows the running day, as a freshly opened page does", async () => {
        const { p, transport } = page({});
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("uploads");
        // Another page starts the day now: this one's Record shows it and starts no meeting.
        transport.replies["plugin:capture|all_day_status"] = { ok: DAY };
        transport.replies["plugin:capture|capture_status"] = { ok: { recording: true, split: true } };
        transport.replies["plugin:capture|start_capture"] = { err: "a recording is already open" };
        await p.open_recording();
        expect(p.screen).toBe("allday");
        expect(p.allday.status?.running).toBe(true);
        expect(transport.calls("plugin:capture|start_capture")).toHaveLength(0);
    });

    it("Start all day on a page that had not seen it shows the running day", async () => {
        const { p, transport, root } = page({ "plugin:capture|start_all_day": { err: "Записът вече върви." } });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        transport.replies["plugin:capture|all_day_status"] = { ok: DAY };
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("running");
        expect(root.querySelector(".day-card .error")).toBeNull();
    });
});

describe("a page that shows nothing running follows the program as soon as it tells", () => {
    it("a day started on another page shows here, and its end and what it kept too", async () => {
        const { p, transport, root } = page({ "plugin:capture|all_day_live": { ok: { running: false, level: 0, writtenSec: 0 } } });
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("uploads");
        expect(root.querySelector(".empty-state")?.textContent).toBe("Every recording is uploaded.");
        // Another page starts the day (its start said the computer's sound could not be had).
        store.setItem("mivo.allday.sources", JSON.stringify({ day: DAY.startedAt, microphone: true, system: false }));
        transport.replies["plugin:capture|all_day_live"] = { ok: { running: true, level: 0.3, writtenSec: 38 } };
        transport.replies["plugin:capture|all_day_status"] = { ok: DAY };
        // Until the program tells, the page asks nothing on a timer.
        const asked = transport.calls("plugin:capture|capture_status").length;
        await vi.advanceTimersByTimeAsync(60_000);
        expect(p.screen).toBe("uploads");
        expect(transport.calls("plugin:capture|capture_status")).toHaveLength(asked);
        transport.fire("mivo://recording-changed", null);
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("allday");
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("running");
        expect(root.querySelector('nav [data-screen="allday"]')?.getAttribute("data-live")).toBe("yes");
        await vi.advanceTimersByTimeAsync(2000);
        expect(root.querySelector('.day-card .state')?.textContent).toBe("Listening all day");
        // This page did not start the day: it says what the day records as the starting page kept it.
        expect(root.querySelector('.day-card [data-line="records"]')?.textContent).toBe("Records the microphone only: the computer's sound is not recorded.");
        // The other page stops it: this one shows the end and what the day kept within a poll.
        transport.replies["plugin:capture|all_day_live"] = { ok: { running: false, level: 0, writtenSec: 0 } };
        transport.replies["plugin:capture|all_day_status"] = { ok: { running: false, startedAt: DAY.startedAt, keptSec: 0, silentSec: 38, meetingsClosed: 0, closed: [] } };
        await vi.advanceTimersByTimeAsync(3000);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("stopped");
        expect([...root.querySelectorAll(".day-kept p")].map((x) => x.textContent)).toEqual([
            "Recorded: 0:38",
            "Kept, with speech: 0:00",
            "Not kept, no speech heard: 0:38",
            "Meetings kept: 0",
        ]);
        expect(root.querySelector('nav [data-screen="allday"]')?.getAttribute("data-live")).toBeNull();
    });

    it("a closed meeting that another page of the same day queued or uploaded first is only acknowledged here", async () => {
        const closed = (id: string) => ({ id, path: `/day/${id}.ogg`, startedAt: DAY.startedAt, fileDurationSec: 600, wallClockSec: 610 });
        store.setItem("mivo.pending", JSON.stringify([{ recordingId: "d-queued", capture: { audio: "/day/d-queued.ogg", fileDurationSec: 600, wallClockSec: 610, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: {} }, at: 1, attempts: 0, startedAt: "x", user: "me" }]));
        store.setItem("mivo.uploaded.ids", JSON.stringify(["d-sent"]));
        const posted: string[] = [];
        const { p, transport } = page({
            "plugin:capture|all_day_status": { ok: { ...DAY, closed: [closed("d-queued"), closed("d-sent"), closed("d-new")] } },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.2, writtenSec: 700 } },
            upload_recording: "hold",
        });
        (p.api as unknown as { deps: { fetch: (u: string, i: RequestInit) => Promise<Response> } }).deps.fetch = async (u, i) => {
            if (i.method === "POST" && u.endsWith("/v1/recordings")) posted.push(JSON.parse(String(i.body)).id);
            return new Response("{}");
        };
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.queue.rows().map((r) => r.recordingId)).toEqual(["d-queued", "d-new"]);
        expect(posted).toEqual(["d-new"]);
        expect(transport.calls("plugin:capture|all_day_ack").map((c) => (c.args!.payload as { id: string }).id).sort()).toEqual(["d-new", "d-queued", "d-sent"]);
    });

    it("a meeting recording started elsewhere shows here, and its stop elsewhere is told", async () => {
        const { p, transport, root } = page({ "plugin:capture|all_day_live": { ok: { running: false } }, push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } } });
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        // A screen the person works on stays; its tab says what records.
        p.show("account");
        transport.replies["plugin:capture|capture_status"] = { ok: { recording: true, meetingId: "m-9", writtenSec: 42, path: "/rec/m-9.ogg" } };
        transport.fire("mivo://recording-changed", null);
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("account");
        expect(p.session?.id).toBe("m-9");
        expect(root.querySelector('nav [data-screen="record"]')?.getAttribute("data-live")).toBe("yes");
        p.show("record");
        await vi.advanceTimersByTimeAsync(300);
        expect(root.querySelector(".badge.state")?.getAttribute("data-state")).toBe("recording");
        // The other page stops it: nothing records and no stop waits for a page.
        transport.replies["plugin:capture|capture_status"] = { ok: { recording: false } };
        await vi.advanceTimersByTimeAsync(600);
        expect(p.session?.phase).toBe("ended");
        expect(root.querySelector(".ended-note")?.textContent).toBe("This recording was stopped in another Mivo window.");
        expect(transport.calls("plugin:capture|stop_capture")).toHaveLength(0);
        expect(root.querySelector('nav [data-screen="record"]')?.getAttribute("data-live")).toBeNull();
    });

    it("a stop that another page's stop beat to the recording is told, not offered again", async () => {
        const { p, transport, root } = page({
            "plugin:capture|all_day_live": { ok: { running: false } },
            "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m-8", writtenSec: 90, path: "/rec/m-8.ogg" } },
            push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } },
            "plugin:capture|stop_capture": { err: "nothing is recording" },
        });
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("record");
        transport.replies["plugin:capture|capture_status"] = { ok: { recording: false } };
        await p.session!.stop("button");
        await vi.advanceTimersByTimeAsync(0);
        expect(p.session?.phase).toBe("ended");
        expect(root.querySelector('[data-act="retry"]')).toBeNull();
        expect(root.querySelector(".rec-card .error")).toBeNull();
    });
});

describe("the program's texts in another language", () => {
    it.each([
        ["Предишният запис още се затваря.", "The previous day is still closing. Try again in a moment."],
        ["мив is installing an update", "Mivo is installing an update. Try again once it has finished."],
        ["a recording is already open", "A meeting is being recorded. Stop it before starting all day."],
        ["all-day capture has no recorder in this program", "Mivo ran into a fault of its own. Report the problem so that it can be looked into."],
    ])("%s reads as the page's sentence", async (native, shown) => {
        const { p, root } = page({ "plugin:capture|start_all_day": { err: native } });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".day-card .error")?.textContent).toBe(shown);
    });
});

describe("what went wrong with the day's files, in sentences", () => {
    const WAITS = "the disk is full: piece 0 waits in memory until there is room (No space left on device)";
    const FULL = "the disk was full: writing the recording failed 18 time(s) (No space left on device)";
    const UNWRITTEN = "the journal could not be written: could not write the temporary file /data/recordings/allday/day.json.tmp: No space left on device";
    const trouble = (root: HTMLElement) => [...root.querySelectorAll('.day-card [data-key^="day-trouble"]')].map((e) => e.textContent);
    const JOURNAL = "Since it started, Mivo could not always write its all-day journal to the disk; it keeps the day in memory and writes the journal again with each change.";
    const NOTHING_LOST = "The disk was full for a while; Mivo held the day's sound in memory until there was room, so nothing was lost.";

    it.each([
        ["sound waits in memory", { faults: [WAITS], unjournaled: Array(18).fill(UNWRITTEN) }, { writeError: FULL, writeWaitingSec: 18.4, writeLostSec: 0 },
            ["The disk is full: Mivo holds 0:18 of the day's sound in memory and writes it as soon as there is room.", JOURNAL]],
        ["room again", { faults: [WAITS], unjournaled: [UNWRITTEN] }, { writeError: FULL, writeWaitingSec: 0, writeLostSec: 0 }, [NOTHING_LOST, JOURNAL]],
        // What a piece handed on lacks and what the open piece gave up make the day's loss.
        ["sound given up", {
            faults: [WAITS, "more than five minutes of audio waited for the disk: piece 0 is losing audio until a write goes through (No space left on device)",
                "piece 0 holds 240.0 s of its 300.0 s: 60.0 s could not be written (No space left on device)"],
        }, { writeError: FULL, writeWaitingSec: 300, writeLostSec: 61.6 },
            ["The disk is full: Mivo holds 5:00 of the day's sound in memory and writes it as soon as there is room.", "2:02 of the day's sound could not be kept because the disk was full."]],
        ["another write failure", { faults: ["piece 2 could not be written for now; its audio waits in memory (Input/output error)"] },
            { writeError: "writing the recording failed 2 time(s): Input/output error", writeWaitingSec: 7, writeLostSec: 0 },
            ["Mivo cannot write the day's sound to the disk: it holds 0:07 of it in memory and tries again."]],
        // Known by how a text begins: the same words inside another text are another fault.
        ["a fault the page has no sentence of", { faults: [`closing the capture: ${WAITS}`], unjournaled: ["the disk said no: the journal could not be written: x"] }, {},
            ["Something else went wrong with the all-day files. Report the problem so that it can be looked into."]],
        // What waits is not known while the capture cannot be heard: nothing is said to be safe.
        ["the capture not heard", { faults: [WAITS] }, null, []],
        ["nothing went wrong", {}, {}, []],
    ])("while the day runs, %s", async (_name, day, writes, lines) => {
        const { p, root } = page({
            "plugin:capture|all_day_status": { ok: { ...DAY, faults: [], unjournaled: [], ...day } },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.2, writtenSec: 26 } },
            "plugin:capture|capture_status": writes ? { ok: { recording: true, split: true, writtenSec: 26, ...writes } } : { err: "command capture_status failed: the capture lock was poisoned" },
        });
        await p.start();
        await vi.advanceTimersByTimeAsync(2000);
        expect(p.screen).toBe("allday");
        expect(root.querySelector('.day-card .state')?.textContent).toBe("Listening all day");
        expect(trouble(root)).toEqual(lines);
        expect(root.textContent).not.toMatch(/No space|journal could not|piece \d/);
    });

    it.each([
        ["nothing was lost", [WAITS], [UNWRITTEN], [NOTHING_LOST, JOURNAL]],
        ["a piece lacks a fraction of a second", [WAITS, "piece 1 holds 299.6 s of its 300.0 s: 0.4 s could not be written (No space left on device)"], [],
            ["Less than a second of the day's sound could not be kept because the disk was full."]],
        ["pieces lack 12.5 s", [WAITS, "piece 1 holds 290.0 s of its 300.0 s: 10.0 s could not be written (No space left on device)", "piece 2 holds 297.5 s of its 300.0 s: 2.5 s could not be written (No space left on device)"], [],
            ["0:13 of the day's sound could not be kept because the disk was full."]],
        // The program keeps fifty faults: a full list may lack later losses, so no figure is given.
        ["a full list of faults", [WAITS, ...Array.from({ length: 49 }, (_, i) => `piece ${i + 1} holds 0.0 s of its 300.0 s: 300.0 s could not be written (No space left on device)`)], [],
            ["Some of the day's sound could not be kept because the disk was full."]],
        ["a journal that could not be read", [], ["the journal could not be read (at line 1 column 2: the text ends early) — kept as day.json.bad, its pieces recovered from the disk"],
            ["Mivo could not read its all-day journal; it set the journal aside and rebuilt the day from the files on the disk."]],
    ])("in the day's summary, %s", async (_name, faults, unjournaled, lines) => {
        const { p, transport, root } = page({
            "plugin:capture|start_all_day": { ok: DAY },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.3, writtenSec: 60 } },
            "plugin:capture|stop_all_day": { ok: { running: false, startedAt: DAY.startedAt, stoppedAt: DAY.startedAt + 60_000, keptSec: 60, silentSec: 0, meetingsClosed: 0, faults, unjournaled, closed: [] } },
        });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(2000);
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(1);
        expect(root.querySelector(".day-kept")).not.toBeNull();
        expect(trouble(root)).toEqual(lines);
        expect(root.textContent).not.toMatch(/No space|journal could not|piece \d/);
    });
});

describe("the meetings of the day on every page", () => {
    const STOPPED = { running: false, startedAt: DAY.startedAt, stoppedAt: DAY.startedAt + 700_000, keptSec: 329, silentSec: 300, meetingsClosed: 1, faults: [], unjournaled: [] };
    const MEETING = { id: "d-1", path: "/day/meetings/d-1.ogg", startedAt: DAY.startedAt + 300_000, fileDurationSec: 329, wallClockSec: 330, pieces: 2, rate: 48000 };
    const listed = (root: HTMLElement) => [...root.querySelectorAll(".day-meetings li")].map((li) => `${li.getAttribute("data-id")} ${li.querySelector(".meta")?.textContent}`);

    it("the page that stopped the day, a page that saw it stop and a page opened afterwards list the same meetings", async () => {
        vi.setSystemTime(STOPPED.stoppedAt - 60_000);
        // Two pages follow the running day; the first stops it.
        const one = page({
            "plugin:capture|all_day_status": { ok: DAY },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.2, writtenSec: 630 } },
            "plugin:capture|stop_all_day": { ok: { ...STOPPED, closed: [MEETING] } },
            upload_recording: "hold",
        });
        await one.p.start();
        const two = page({
            "plugin:capture|all_day_status": { ok: DAY },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.2, writtenSec: 630 } },
            upload_recording: "hold",
        });
        await two.p.start();
        await vi.advanceTimersByTimeAsync(2000);
        expect(two.p.screen).toBe("allday");
        await one.p.allday.stop();
        await vi.advanceTimersByTimeAsync(0);
        expect(listed(one.root)).toEqual(["d-1 5:29"]);
        // The program has handed the meeting over: its status lists it no more.
        two.transport.replies["plugin:capture|all_day_live"] = { ok: { running: false, level: 0, writtenSec: 0 } };
        two.transport.replies["plugin:capture|all_day_status"] = { ok: { ...STOPPED, closed: [] } };
        await vi.advanceTimersByTimeAsync(3000);
        expect(two.root.querySelector(".day-kept [data-line=meetings]")?.textContent).toBe("Meetings kept: 1");
        expect(listed(two.root)).toEqual(["d-1 5:29"]);
        // A page opened after the stop shows what the day kept and its meetings too.
        const three = page({ "plugin:capture|all_day_status": { ok: { ...STOPPED, closed: [] } } });
        await three.p.start();
        three.p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        expect(three.root.querySelector(".day-kept [data-line=meetings]")?.textContent).toBe("Meetings kept: 1");
        expect(listed(three.root)).toEqual(["d-1 5:29"]);
        // The meeting was taken over once.
        expect([one, two, three].map((x) => x.p.queue.rows().length)).toEqual([1, 1, 1]);
        expect(two.transport.calls("plugin:capture|all_day_ack")).toHaveLength(0);
    });

    it("the meetings kept for another day are not listed for this one, and a day stopped on an earlier date is not shown", async () => {
        vi.setSystemTime(STOPPED.stoppedAt + 60_000);
        store.setItem("mivo.allday.meetings", JSON.stringify({ day: DAY.startedAt - 86_400_000, meetings: [{ id: "old", startedAt: DAY.startedAt - 80_000_000, fileDurationSec: 60 }] }));
        const { p, root } = page({ "plugin:capture|all_day_status": { ok: { ...STOPPED, meetingsClosed: 0, closed: [] } } });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".day-kept [data-line=meetings]")?.textContent).toBe("Meetings kept: 0");
        expect(listed(root)).toEqual([]);
        // Opened the next day, the page shows the mode off, not the day before.
        vi.setSystemTime(STOPPED.stoppedAt + 86_400_000);
        const later = page({ "plugin:capture|all_day_status": { ok: { ...STOPPED, closed: [] } } });
        await later.p.start();
        later.p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        expect(later.root.querySelector(".day-kept")).toBeNull();
        expect(later.root.querySelector(".day-card .state")?.textContent).toBe("All-day mode is off.");
    });
});

describe("a half that goes while the day runs", () => {
    it("says so on the All day screen as the Record screen does, and clears once the half is back", async () => {
        const live = { sources: { mic: true, sys: true, micLive: true, sysLive: true, micEverHeard: true, sysEverHeard: true } };
        const { p, transport, root } = page({
            "plugin:capture|start_all_day": { ok: { ...DAY, microphone: true, system: true } },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.3, writtenSec: 60 } },
            "plugin:capture|capture_status": { ok: { recording: true, split: true, ...live } },
        });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(3000);
        const heard = () => [...root.querySelectorAll(".day-card .heard")].map((x) => x.textContent);
        expect(root.querySelector(".day-card .state")?.getAttribute("data-state")).toBe("running");
        expect(heard()).toEqual([]);
        const cases: [string, Record<string, boolean>, string][] = [
            ["the microphone", { micLive: false }, "The microphone stopped delivering sound"],
            ["the computer's sound", { sysLive: false }, "The computer's sound stopped being recorded"],
        ];
        for (const [what, down, sentence] of cases) {
            transport.replies["plugin:capture|capture_status"] = { ok: { recording: true, split: true, sources: { ...live.sources, ...down } } };
            await vi.advanceTimersByTimeAsync(2000);
            expect(heard(), what).toEqual([sentence]);
            // The day goes on: its state and its level stay.
            expect(root.querySelector(".day-card .state")?.textContent).toBe("Listening all day");
            expect(root.querySelector(".day-card meter.level")).not.toBeNull();
            transport.replies["plugin:capture|capture_status"] = { ok: { recording: true, split: true, ...live } };
            await vi.advanceTimersByTimeAsync(2000);
            expect(heard(), what).toEqual([]);
        }
    });
});
