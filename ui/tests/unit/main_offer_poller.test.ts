// The call offers of a program that tells of changes to the sound: asked at the start and at each
// word of the program, never on a timer; an application whose card was shown and that is missing
// from one look is looked for once more 4 s later, and its card is withdrawn once it is missing
// twice. A program that cannot tell is asked every 4 s.
import { describe, expect, it, vi } from "vitest";
import { OfferPoller } from "../../src/main/offer_poller";
import { MemoryStore, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const ZOOM = { id: "zoom-1", name: "Zoom", meetingApp: true, inCall: true, micOpen: true };

function rig(watched: boolean, surface: "windows" | "macos" = "macos") {
    void store;
    let sources: unknown[] = [ZOOM];
    const asked: string[] = [];
    const listeners = new Map<string, () => void>();
    const poller = new OfferPoller({
        invoke: (async (cmd: string) => {
            asked.push(cmd);
            if (cmd === "plugin:capture|list_sources") return sources;
            if (cmd === "plugin:capture|list_devices") return { inputs: [], outputs: [], watched };
            if (cmd === "offer_state") return { front: false, recording: false };
            return null;
        }) as never,
        listen: (event, fn) => {
            listeners.set(event, fn);
            return () => void listeners.delete(event);
        },
        surface,
        account: () => "me",
        report: () => undefined,
        changed: () => undefined,
    });
    return {
        poller,
        looks: () => asked.filter((c) => c === "plugin:capture|list_sources").length,
        asked: (cmd: string) => asked.filter((c) => c === cmd).length,
        tell: (event = "mivo://sound-changed") => listeners.get(event)!(),
        set_sources: (s: unknown[]) => (sources = s),
        listening: () => listeners.size,
    };
}

describe("the call offers", () => {
    it("are looked for at the start and at each word of the program, not on a timer", async () => {
        const r = rig(true);
        r.poller.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(r.looks()).toBe(1);
        expect(r.poller.bar).toEqual({ id: "zoom-1", app: "Zoom" });
        await vi.advanceTimersByTimeAsync(120_000);
        expect(r.looks()).toBe(1);
        expect(r.poller.call_app()).toBe("Zoom");
        expect(r.asked("show_call_card")).toBe(1);
        // The call ends: the program tells; one look misses Zoom, the one 4 s later settles it and
        // the card goes.
        r.set_sources([]);
        r.tell();
        await vi.advanceTimersByTimeAsync(0);
        expect(r.looks()).toBe(2);
        expect(r.poller.bar).toBeNull();
        expect(r.asked("hide_call_card")).toBe(0);
        await vi.advanceTimersByTimeAsync(4000);
        expect(r.looks()).toBe(3);
        expect(r.asked("hide_call_card")).toBe(1);
        await vi.advanceTimersByTimeAsync(60_000);
        expect(r.looks()).toBe(3);
        r.tell("mivo://recording-changed");
        await vi.advanceTimersByTimeAsync(0);
        expect(r.looks()).toBe(4);
        r.poller.stop();
        expect(r.listening()).toBe(0);
    });

    it("are asked every 4 s of a program that cannot tell", async () => {
        const r = rig(false, "windows");
        r.poller.start();
        await vi.advanceTimersByTimeAsync(12_100);
        expect(r.looks()).toBe(4);
        r.poller.stop();
        await vi.advanceTimersByTimeAsync(12_000);
        expect(r.looks()).toBe(4);
    });
});
