import { describe, expect, it, vi } from "vitest";
import { audio_type, decayed, DeviceWatch, file_type, labels_for, meter_fill, Permissions, pick_audio, pick_file, read_mic_check, SETTINGS_LABELS } from "../../src/main/machine";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

function bridge(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>) {
    const { transport, bridge } = scripted(replies);
    const invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) => bridge.invoke_any<T>(cmd, args);
    return { transport, invoke };
}

describe("the microphone check", () => {
    it.each([
        [{ switch: "desktopApps", listened: true, device: "Mic", muted: false, sound: true }, "switch"],
        [{ switch: null, listened: false, device: "Mic", muted: false, sound: false }, "busy"],
        [{ switch: null, listened: true, device: null, muted: false, sound: false }, "no-device"],
        [{ switch: null, listened: true, device: "Mic", muted: true, sound: true }, "muted"],
        [{ switch: null, listened: true, device: "Mic", muted: false, sound: false }, "silent"],
        [{ switch: null, listened: true, device: "Mic", muted: false, sound: true }, "works"],
        [null, "failed"],
        [{ switch: "someOther", listened: true, device: "Mic", sound: true }, "works"],
    ])("%j reads as %s", (answer, kind) => {
        expect(read_mic_check(answer).kind).toBe(kind);
    });

    it("a working check marks the microphone granted; a failed one does not", async () => {
        const ok = bridge({ permissions_mic_check: { ok: { switch: null, listened: true, device: "Mic", muted: false, sound: true } } });
        const p = new Permissions(ok.invoke, SETTINGS_LABELS.en!, () => undefined);
        expect((await p.check("usb-1")).kind).toBe("works");
        expect(ok.transport.calls("permissions_mic_check")[0]!.args).toEqual({ micUid: "usb-1" });
        expect(store.getItem("mivo.desktop.permission.mic")).toBe("granted");

        store.map.clear();
        // The check answers whatever it finds: a failure is the program's own or its ending, in a sentence.
        for (const [native, text] of [
            ["The command permissions_mic_check failed inside Mivo; the details are in Mivo's log.", "Mivo ran into a fault of its own. Report the problem so that it can be looked into."],
            ["the program is ending", "Mivo is quitting."],
        ]) {
            const bad = bridge({ permissions_mic_check: { err: native! } });
            const q = new Permissions(bad.invoke, SETTINGS_LABELS.en!, () => undefined);
            expect(await q.check(null)).toEqual({ kind: "failed", text });
        }
        expect(store.getItem("mivo.desktop.permission.mic")).toBeNull();
    });
});

describe("the Windows permission", () => {
    it("names the switch that is off, stores it, and clears it once the switch is on", async () => {
        let off: unknown = "thisApp";
        const b = bridge({ permissions_mic_switch: () => ({ ok: off }) });
        const p = new Permissions(b.invoke, SETTINGS_LABELS.en!, () => undefined);
        const m = await p.read();
        expect(m?.why).toBe("thisApp");
        expect(m?.steps.join(" ")).toContain("Privacy & security");
        expect(store.getItem("mivo.desktop.permission.micSwitch")).toBe("thisApp");
        off = null;
        expect(await p.read()).toBeNull();
        expect(store.getItem("mivo.desktop.permission.micSwitch")).toBeNull();
    });

    it("without a switch off, reports what the last check found", async () => {
        const b = bridge({ permissions_mic_switch: { ok: null }, permissions_mic_check: { ok: { switch: null, listened: true, device: "Mic", muted: true, sound: true } } });
        const p = new Permissions(b.invoke, SETTINGS_LABELS.en!, () => undefined);
        expect(await p.read()).toBeNull();
        await p.check(null);
        const m = await p.read();
        expect(m?.why).toBe("muted");
        expect(m?.steps.join(" ")).toContain("Settings › System › Sound");
    });

    it.each([
        // switch off, last check, stored mark → the page that opens
        ["device", "silent", null, "mic"],
        [null, "silent", null, "sound"],
        [null, "works", "denied", "sound"],
        [null, "works", null, "mic"],
    ])("opening the microphone settings with switch %s and check %s opens %s", async (off, check, mark, page) => {
        if (mark) store.setItem("mivo.desktop.permission.mic", mark);
        const answers: Record<string, unknown> = {
            silent: { listened: true, device: "Mic", muted: false, sound: false },
            works: { listened: true, device: "Mic", muted: false, sound: true },
        };
        const b = bridge({ permissions_mic_switch: { ok: off }, permissions_mic_check: { ok: answers[check as string] }, permissions_open: { ok: "settings" } });
        const p = new Permissions(b.invoke, SETTINGS_LABELS.en!, () => undefined);
        await p.check(null);
        if (check === "works" && mark) store.setItem("mivo.desktop.permission.mic", mark);
        await p.mic_switch();
        expect(await p.open("mic")).toBe(true);
        expect(b.transport.calls("permissions_open")[0]!.args).toEqual({ key: page });
    });

    it("chooses the labels by the preferred languages, English otherwise", () => {
        expect(labels_for(["de_AT", "en"]).settings).toBe("Einstellungen");
        expect(labels_for(["fr-FR", "ja"]).settings).toBe("Settings");
    });
});

describe("the microphone meters", () => {
    it.each([
        [0, 0],
        [-1, 0],
        [1, 1],
        [4, 1],
        [0.001, 0],
        [0.01, 1 / 3],
        [0.1, 2 / 3],
    ])("a level of %s fills %s", (level, fill) => {
        expect(meter_fill(level)).toBeCloseTo(fill, 6);
    });

    it("a shown level falls by 0.55 each answer unless the new one is larger", () => {
        expect(decayed(0.1, 1)).toBeCloseTo(0.55);
        expect(decayed(0.9, 1)).toBe(0.9);
        expect(decayed(Number.NaN, 0.5)).toBeCloseTo(0.275);
    });

    it("meters the other inputs after each status answer, one call at a time, and stops with an empty list", async () => {
        const b = bridge({
            "plugin:capture|list_devices": { ok: { inputs: [{ uid: "a", name: "A" }, { uid: "b", name: "B" }, { uid: "c", name: "C" }], outputs: [], defaultInput: "a", defaultOutput: null } },
            offer_state: { ok: { front: true, recording: true } },
            "plugin:capture|mic_levels": (a) => ((a.uids as string[]).length ? "hold" : { ok: { levels: {}, refused: {}, shut: 2 } }),
        });
        const w = new DeviceWatch(b.invoke, () => undefined, () => undefined);
        await w.refresh();
        w.status_seen("a"); // the menu is closed: nothing
        expect(b.transport.calls("plugin:capture|mic_levels")).toHaveLength(0);
        w.open_menu();
        const first = w.status_seen("a");
        void w.status_seen("a"); // the first is still in flight
        await vi.advanceTimersByTimeAsync(0);
        expect(b.transport.calls("plugin:capture|mic_levels").map((c) => c.args!.uids)).toEqual([["b", "c"]]);
        b.transport.answer("plugin:capture|mic_levels", { ok: { levels: { b: 0.5, c: 0 }, refused: { c: "the device is busy", d: "permission denied: windows-mic — Mivo has no microphone access" }, shut: 0 } });
        await first;
        expect(w.levels.get("b")).toBe(0.5);
        // A refusal reads as the page's sentence, never the program's text.
        expect(w.refused.get("c")).toBe("This microphone could not be opened.");
        expect(w.refused.get("d")).toBe("Mivo may not use this microphone.");
        const second = w.status_seen("a");
        await vi.advanceTimersByTimeAsync(0);
        b.transport.answer("plugin:capture|mic_levels", { ok: { levels: { b: 0.1 } } });
        await second;
        expect(w.levels.get("b")).toBeCloseTo(0.275);
        await w.close_menu();
        expect(b.transport.calls("plugin:capture|mic_levels").at(-1)!.args).toEqual({ uids: [] });
    });

    it("asks the devices every 2000 ms while shown and redraws only on a change", async () => {
        let inputs = [{ uid: "a", name: "A" }];
        const b = bridge({ "plugin:capture|list_devices": () => ({ ok: { inputs, outputs: [], defaultInput: "a" } }), offer_state: { ok: { front: true, recording: false } } });
        let draws = 0;
        const w = new DeviceWatch(b.invoke, () => draws++, () => undefined);
        w.show();
        await vi.advanceTimersByTimeAsync(4100);
        expect(b.transport.calls("plugin:capture|list_devices")).toHaveLength(3);
        expect(b.transport.calls("offer_state")).toHaveLength(3);
        expect(draws).toBe(1);
        inputs = [...inputs, { uid: "b", name: "B" }];
        await vi.advanceTimersByTimeAsync(2000);
        expect(draws).toBe(2);
        w.hide();
        await vi.advanceTimersByTimeAsync(10_000);
        expect(b.transport.calls("plugin:capture|list_devices")).toHaveLength(4);
    });
});

describe("the device lists of a program that tells of changes", () => {
    it("are asked when shown and at each word of the program, never on a timer, and not once hidden", async () => {
        let inputs = [{ uid: "a", name: "A" }];
        let watched = true;
        const b = bridge({
            "plugin:capture|list_devices": () => ({ ok: { inputs, outputs: [], defaultInput: "a", watched } }),
            offer_state: { ok: { front: true, recording: false } },
        });
        const listeners = new Map<string, () => void>();
        const listen = (event: string, fn: () => void) => {
            listeners.set(event, fn);
            return () => void listeners.delete(event);
        };
        let draws = 0;
        const w = new DeviceWatch(b.invoke, () => draws++, () => undefined, listen);
        w.show();
        await vi.advanceTimersByTimeAsync(60_000);
        expect(b.transport.calls("plugin:capture|list_devices")).toHaveLength(1);
        expect(draws).toBe(1);
        // A headset is plugged in: the program says so, the list is asked and drawn at once.
        inputs = [...inputs, { uid: "b", name: "B" }];
        listeners.get("mivo://sound-changed")!();
        await vi.advanceTimersByTimeAsync(0);
        expect(w.devices?.inputs.map((d) => d.uid)).toEqual(["a", "b"]);
        expect(draws).toBe(2);
        // What records changed (the recording flag of the list's screen).
        listeners.get("mivo://recording-changed")!();
        await vi.advanceTimersByTimeAsync(0);
        expect(b.transport.calls("offer_state")).toHaveLength(3);
        w.hide();
        expect(listeners.size).toBe(0);
        // A program whose sound layer can no longer tell is asked every 2000 ms again while shown.
        watched = false;
        w.show();
        await vi.advanceTimersByTimeAsync(4100);
        expect(b.transport.calls("plugin:capture|list_devices")).toHaveLength(6);
        w.hide();
        await vi.advanceTimersByTimeAsync(10_000);
        expect(b.transport.calls("plugin:capture|list_devices")).toHaveLength(6);
    });
});

describe("imports and attachments", () => {
    it.each([
        ["talk.M4A", "audio/mp4"],
        ["call.mp4", "audio/mp4"],
        ["a.opus", "audio/ogg"],
        ["b.mp3", "audio/mpeg"],
        ["c.webm", "audio/webm"],
        ["d.txt", null],
        ["noext", null],
    ])("an import named %s is typed %s", (name, type) => {
        expect(audio_type(name)).toBe(type);
    });

    it.each([
        ["Slide.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"],
        ["photo.jpeg", "image/jpeg"],
        ["clip.mov", "video/quicktime"],
        ["weird.xyz", "application/octet-stream"],
    ])("an attachment named %s is typed %s", (name, type) => {
        expect(file_type(name)).toBe(type);
    });

    it.each([
        [{ err: "nosound" }, "nosound"],
        [{ err: "unreadable: the decoder gave up" }, "nosound"],
        [{ err: "the open panel could not be waited on" }, "the open panel could not be waited on"],
        [{ ok: { path: "/x/notes.txt", name: "notes.txt", durationSec: 3, bytes: 9 } }, "badtype"],
    ])("pick_audio answering %j fails as %s", async (reply, text) => {
        const b = bridge({ pick_audio: reply as Reply });
        await expect(pick_audio(b.invoke)).rejects.toThrow(text);
    });

    it("pick_audio passes the lists, types a file without a type, and reads a cancel as null", async () => {
        const b = bridge({ pick_audio: { ok: { path: "/x/Talk.FLAC", name: "Talk.FLAC", durationSec: 61.5, bytes: 1234 } } });
        expect(await pick_audio(b.invoke)).toEqual({ path: "/x/Talk.FLAC", name: "Talk.FLAC", mime: "audio/flac", durationSec: 61.5, bytes: 1234 });
        // Titled as the button that opens it (Uploads' "Import a sound file"), in the page's language.
        expect(b.transport.calls("pick_audio")[0]!.args).toEqual({ extensions: ["m4a", "aac", "mp3", "wav", "flac", "ogg", "opus", "webm"], videos: ["mp4", "m4v", "mov"], title: "Import a sound file" });
        const c = bridge({ pick_audio: { ok: null }, pick_file: { ok: { path: "/y/z", name: "", bytes: 5 } } });
        expect(await pick_audio(c.invoke)).toBeNull();
        expect(await pick_file(c.invoke)).toEqual({ path: "/y/z", name: "file", bytes: 5, mime: "application/octet-stream" });
    });
});
