// The recording screen as a person uses it: quick presses on the hold button, the two halves'
// meters while both halves sound, and the length the card shows once the recording is stopped.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { half_levels } from "../../src/main/view/record";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

/// A page attached to a running recording on a native side that pauses and resumes at once; the
/// status tells the native state as it stands when asked.
function recording(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)> = {}) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const native = { paused: false, changes: 0 };
    const status = () => ({ recording: true, paused: native.paused, meetingId: "m-1", writtenSec: 60, path: "/rec/m-1.ogg" });
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": () => ({ ok: status() }),
        "plugin:capture|pause_capture": () => {
            if (!native.paused) native.changes++;
            native.paused = true;
            return { ok: null };
        },
        "plugin:capture|resume_capture": () => {
            if (native.paused) native.changes++;
            native.paused = false;
            return { ok: null };
        },
        push_live: { ok: { sent: 0, held: 0, before: 0, reach: 0 } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root });
    const shown = () => root.querySelector(".badge.state")?.getAttribute("data-state");
    const press = () => root.querySelector<HTMLButtonElement>('[data-act="pause"]')!.click();
    return { p, native, transport, root, shown, press, status };
}

describe("the hold button", () => {
    it("twenty presses 180 ms apart give twenty changes and end where they began", async () => {
        const r = recording();
        await r.p.start();
        await settle(300);
        expect(r.shown()).toBe("recording");
        for (let i = 0; i < 20; i++) {
            r.press();
            await settle(180);
        }
        await settle(600);
        expect(r.native.changes).toBe(20);
        expect(r.native.paused).toBe(false);
        expect(r.shown()).toBe("recording");
        const holds = r.transport.calls().filter((c) => c.cmd === "plugin:capture|pause_capture" || c.cmd === "plugin:capture|resume_capture").map((c) => c.cmd!.slice(15));
        expect(holds).toEqual(Array.from({ length: 20 }, (_, i) => (i % 2 === 0 ? "pause_capture" : "resume_capture")));
    });

    it("shows the command's answer at once, and a status asked before that answer does not undo it", async () => {
        const r = recording();
        await r.p.start();
        await settle(300);
        // The next status is asked and held; the press is answered meanwhile.
        r.transport.replies["plugin:capture|capture_status"] = "hold";
        await settle(300);
        const before = r.status();
        r.press();
        await settle(0);
        expect(r.native.paused).toBe(true);
        expect(r.shown()).toBe("paused");
        r.transport.answer("plugin:capture|capture_status", { ok: before });
        await settle(0);
        expect(r.shown()).toBe("paused");
        expect(r.root.querySelector('[data-act="pause"]')!.getAttribute("aria-label")).toBe("Resume");
        // Later statuses confirm it.
        r.transport.replies["plugin:capture|capture_status"] = () => ({ ok: r.status() });
        await settle(600);
        expect(r.shown()).toBe("paused");
    });

    it("a refused press shows the refusal in a sentence and the state the program reports", async () => {
        const r = recording({ "plugin:capture|pause_capture": { err: "nothing is recording" } });
        await r.p.start();
        await settle(300);
        r.press();
        await settle(0);
        expect(r.shown()).toBe("recording");
        expect(r.root.querySelector(".rec-card .error")?.textContent).toBe("The recording could not be paused because it has already ended.");
    });
});

describe("the two halves' meters", () => {
    const both = { sysLive: true, micLive: true, sys: true, mic: true };
    // The status has the microphone's own peak, and of both halves together only: the meeting's half
    // shows whether it is heard, never a level copied from the microphone.
    it.each([
        ["the computer's sound louder than the microphone is heard", { level: 0.5, micLevel: 0.1, writtenSec: 30, sources: { ...both, sysHeardSec: 12 } }, { mic: 0.1, sys_heard: true }],
        ["a meeting quieter than the microphone, heard a moment ago, is heard", { level: 0.3, micLevel: 0.3, writtenSec: 30, sources: { ...both, sysHeardSec: 29.8 } }, { mic: 0.3, sys_heard: true }],
        ["a loud microphone alone does not light the meeting's half", { level: 0.6, micLevel: 0.6, writtenSec: 30, sources: { ...both, sysHeardSec: 12 } }, { mic: 0.6, sys_heard: false }],
        ["a silent half is not heard", { level: 0.5, micLevel: 0.1, writtenSec: 30, sources: { ...both, sysSilent: true, sysHeardSec: 29.9 } }, { mic: 0.1, sys_heard: false }],
        ["a half that is not live is not heard", { level: 0.5, micLevel: 0.1, writtenSec: 30, sources: { ...both, sysLive: false, sysHeardSec: 29.9 } }, { mic: 0.1, sys_heard: false }],
        ["a half whose sound plays elsewhere is not heard", { level: 0.5, micLevel: 0.1, writtenSec: 30, sources: { ...both, sysElsewhere: { kind: "app", name: "Zoom" }, sysHeardSec: 29.9 } }, { mic: 0.1, sys_heard: false }],
        ["a half not asked for is not heard", { level: 0.5, micLevel: 0.1, writtenSec: 30, sources: { ...both, sys: false, sysHeardSec: 29.9 } }, { mic: 0.1, sys_heard: false }],
        ["no status rests", null, { mic: 0, sys_heard: false }],
    ])("%s", (_name, status, levels) => {
        expect(half_levels(status)).toEqual(levels);
    });

    it("both rest while paused, the meeting's half saying so, and come back on resume", async () => {
        const r = recording();
        r.transport.replies["plugin:capture|capture_status"] = () => ({ ok: { ...r.status(), level: 0.5, micLevel: 0.4, sources: { ...both, sysHeardSec: 59.9 } } });
        await r.p.start();
        await settle(300);
        const meter = () => Number(r.root.querySelector("meter.level-mic")!.getAttribute("value"));
        const heard = () => r.root.querySelector(".half-sys .heard-level")!.getAttribute("data-heard");
        expect(meter()).toBeGreaterThan(0.8);
        expect(heard()).toBe("yes");
        expect(r.root.querySelector(".half-sys meter")).toBeNull();
        r.press();
        await settle(600);
        expect(r.shown()).toBe("paused");
        expect(meter()).toBe(0);
        expect(heard()).toBe("no");
        expect(r.root.querySelector(".half-sys .heard-word")?.textContent).toBe("paused");
        r.press();
        await settle(600);
        expect(meter()).toBeGreaterThan(0.8);
        expect(heard()).toBe("yes");
    });
});

describe("the length after the stop", () => {
    // The last status before the stop lags the file by what the mix still held (about a second):
    // the finished card shows the length of the file that is uploaded, as the Uploads row does.
    it.each([
        ["the file holds the last second too", 61.4, "1:01"],
        ["the disk kept less than was recorded", 5.1, "0:05"],
    ])("%s: the card shows the file's length", async (_name, file, shown) => {
        const r = recording({
            "plugin:capture|stop_capture": { ok: { path: "/rec/m-1.ogg", fileDurationSec: file, wallClockSec: 61.5, lostSec: 0, lastRestartError: "" } },
            upload_recording: "hold",
        });
        await r.p.start();
        await settle(300);
        expect(r.root.querySelector(".rec-card .clock")?.textContent).toBe("1:00");
        r.root.querySelector<HTMLButtonElement>('[data-act="stop"]')!.click();
        await settle(300);
        expect(r.shown()).toBe("finished");
        expect(r.root.querySelector(".rec-card .clock")?.textContent).toBe(shown);
        expect(r.root.querySelector(".rec-card .clock")?.getAttribute("data-written")).toBe(String(Math.floor(file)));
    });
});

describe("a program started again", () => {
    it("a new token after the '#' loads the page afresh; the same token or none does not", async () => {
        const { reload_on_new_token } = await import("../../src/main/page");
        const win = { location: { hash: "#token=aa11" }, fire: () => undefined as void, addEventListener(_t: "hashchange", fn: () => void) { this.fire = fn; } };
        let reloads = 0;
        reload_on_new_token(win, () => void reloads++);
        win.location.hash = "#token=aa11&x=1";
        win.fire();
        win.location.hash = "";
        win.fire();
        expect(reloads).toBe(0);
        win.location.hash = "#token=bb22";
        win.fire();
        expect(reloads).toBe(1);
    });
});

describe("a disk that fills up", () => {
    const FULL = "the disk was full: writing the recording failed 3 time(s) (No space left on device)";
    const trouble = (root: HTMLElement) => [...root.querySelectorAll('.rec-card [data-key^="write-trouble"]')].map((e) => e.textContent);

    it.each([
        ["pages wait in memory", { writeError: FULL, writeWaitingSec: 18.4, writeLostSec: 0 }, ["The disk is full: Mivo holds 0:18 of this recording in memory and writes it as soon as there is room."]],
        ["audio is being lost", { writeError: FULL, writeWaitingSec: 300, writeLostSec: 61.6 },
            ["The disk is full: Mivo holds 5:00 of this recording in memory and writes it as soon as there is room.", "1:02 of this recording could not be kept because the disk was full."]],
        ["the disk took it all again", { writeError: FULL, writeWaitingSec: 0, writeLostSec: 0 }, ["The disk was full for a while; Mivo held the sound in memory until there was room, so nothing was lost."]],
        ["another write failure", { writeError: "writing the recording failed 1 time(s): Input/output error", writeWaitingSec: 5.1, writeLostSec: 0 },
            ["Mivo cannot write this recording to the disk: it holds 0:05 of it in memory and tries again."]],
        // A loss under a second is said as such, never rounded up to a second.
        ["a fraction of a second was given up", { writeError: FULL, writeWaitingSec: 300, writeLostSec: 0.3 },
            ["The disk is full: Mivo holds 5:00 of this recording in memory and writes it as soon as there is room.", "Less than a second of this recording could not be kept because the disk was full."]],
        ["the disk is slow now", { diskSlowSec: 2.5, diskSlowNow: true, writeWaitingSec: 7.6, writeLostSec: 0 },
            ["The disk is slow: Mivo holds 0:07 of this recording in memory and writes it as fast as the disk takes it."]],
        ["the disk was slow and took it all", { diskSlowSec: 15.2, writeWaitingSec: 0, writeLostSec: 0 },
            ["The disk was slow for a while; Mivo held the sound in memory until it was written, so nothing was lost."]],
        ["a disk slow for minutes", { diskSlowSec: 420, diskSlowNow: true, writeWaitingSec: 300, writeLostSec: 12 },
            ["The disk is slow: Mivo holds 5:00 of this recording in memory and writes it as fast as the disk takes it.", "0:12 of this recording could not be kept because the disk was too slow."]],
        ["every write went through", {}, []],
    ])("while recording, %s: the page says it in a sentence, never the program's line", async (_name, write, lines) => {
        const r = recording({ "plugin:capture|capture_status": () => ({ ok: { ...r.status(), ...write } }) });
        await r.p.start();
        await settle(600);
        expect(trouble(r.root)).toEqual(lines);
        expect(r.root.textContent).not.toContain("writing the recording failed");
    });

    // The disk's loss is the stop's writeLostSec; lostSec counts besides what a half lacked (the
    // microphone's start and end), which the disk did not lose.
    it.each([
        ["some of it was lost at the stop", { lostSec: 12.47, writeLostSec: 12.4, gaps: 1, lastRestartError: FULL }, "0:12 of this recording could not be kept because the disk was full.", "error"],
        ["nothing was lost", { lostSec: 0.01, writeLostSec: 0, lastRestartError: FULL }, "The disk was full for a while; Mivo held the sound in memory until there was room, so nothing was lost.", "dim"],
        ["nothing was lost, the microphone's start and end trimmed", { lostSec: 0.0663, writeLostSec: 0, gaps: 0, micLost: "start 0.06s · end 0.01s", lastRestartError: FULL },
            "The disk was full for a while; Mivo held the sound in memory until there was room, so nothing was lost.", "dim"],
        ["a fraction of a second was lost", { lostSec: 0.45, writeLostSec: 0.38, gaps: 1, lastRestartError: FULL }, "Less than a second of this recording could not be kept because the disk was full.", "error"],
        ["a write failure beside a restart text", { lostSec: 3.2, writeLostSec: 3, lastRestartError: "the microphone stopped delivering | writing the recording failed 2 time(s): Input/output error" },
            "0:03 of this recording could not be kept because Mivo could not write it to the disk.", "error"],
        ["the disk was slow, nothing was lost", { lostSec: 0.02, writeLostSec: 0, diskSlowSec: 15.2, diskSlowestSec: 3.1, lastRestartError: "" },
            "The disk was slow for a while; Mivo held the sound in memory until it was written, so nothing was lost.", "dim"],
        ["the disk was too slow for minutes", { lostSec: 41.5, writeLostSec: 41.5, gaps: 1, diskSlowSec: 400, diskSlowestSec: 380, lastRestartError: "" },
            "0:42 of this recording could not be kept because the disk was too slow.", "error"],
    ])("after the stop, %s: the finished card says how much the disk lost and why", async (_name, summary, line, look) => {
        const r = recording({
            "plugin:capture|stop_capture": { ok: { path: "/rec/m-1.ogg", fileDurationSec: 60, wallClockSec: 60, ...summary } },
            upload_recording: "hold",
        });
        await r.p.start();
        await settle(300);
        r.root.querySelector<HTMLButtonElement>('[data-act="stop"]')!.click();
        await settle(300);
        expect(trouble(r.root)).toEqual([line]);
        expect(r.root.querySelector('[data-key="write-trouble-0"]')?.className).toBe(look);
        expect(r.root.textContent).not.toContain("writing the recording failed");
    });

    it("a stop after healthy writes says nothing of the disk", async () => {
        const r = recording({ "plugin:capture|stop_capture": { ok: { path: "/rec/m-1.ogg", fileDurationSec: 60, wallClockSec: 60, lostSec: 0.4, lastRestartError: "" } }, upload_recording: "hold" });
        await r.p.start();
        await settle(300);
        r.root.querySelector<HTMLButtonElement>('[data-act="stop"]')!.click();
        await settle(300);
        expect(trouble(r.root)).toEqual([]);
    });
});
