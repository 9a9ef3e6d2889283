import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { use_store } from "../../src/core/storage";
import { PillController } from "../../src/pill/controller";
import { draw } from "../../src/pill/draw";
import { meter_bars, pill_clock } from "../../src/pill/state";
import { MemoryStore, scripted, type ScriptedTransport, type Reply } from "../support/fake_bridge";

// Sizes by drawn kind stand in for the layout, which jsdom does not do.
const SIZES: Record<string, [number, number]> = {
    rest: [44, 8],
    hover: [260.2, 40],
    listening: [150.5, 32],
    opening: [150.5, 32],
    writing: [60, 26],
    card: [300, 120],
    deaf: [300, 90],
    trouble: [300, 90],
    hey: [220, 40],
    "hey-confirm": [300, 140],
};

let store: MemoryStore;
let transport: ScriptedTransport;
let pill: PillController;
let frames: (() => void)[];

async function load(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)> = {}): Promise<void> {
    const s = scripted(replies);
    transport = s.transport;
    frames = [];
    pill = new PillController({
        bridge: s.bridge,
        draw: (view, state, actions, tip) => draw(document.body, view, state, actions, tip, "Ctrl + Win"),
        measure: () => {
            const kind = document.querySelector<HTMLElement>(".shape")?.dataset.kind ?? "rest";
            const [width, height] = SIZES[kind] ?? [0, 0];
            const tip = document.querySelector(".tip-card") ? 100 : 0;
            return { width, height: height + tip };
        },
        locate: () => null,
        frame: (fn) => frames.push(fn),
    });
    await pill.start();
    await settle();
}

async function settle(): Promise<void> {
    for (let i = 0; i < 5; i++) await Promise.resolve();
}

async function fire(event: string, payload: unknown = null): Promise<void> {
    transport.fire(event, payload);
    await settle();
}

const kind = (): string | undefined => document.querySelector<HTMLElement>(".shape")?.dataset.kind;
const acts = (): unknown[] => transport.emits("mivo://pill-act").map((m) => m.payload);

beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    store = new MemoryStore();
    use_store(store);
});
afterEach(() => {
    vi.useRealTimers();
    use_store(null);
    document.body.replaceChildren();
});

describe("pill at load", () => {
    it("emits its language and microphone, asks for 44 × 8, then calls pill_fresh", async () => {
        store.map.set("mivo.dictation.lang", "auto");
        store.map.set("mivo.dictation.mic", "USB mic");
        await load();
        const wire = transport.sent.filter((m) => m.emit !== undefined || m.cmd !== undefined).map((m) => m.emit ?? [m.cmd, m.args]);
        expect(wire).toEqual(["mivo://pill-language", "mivo://pill-mic", ["pill_size", { width: 44, height: 8 }], ["pill_fresh", {}]]);
        expect(transport.emits("mivo://pill-language")[0]!.payload).toEqual({ code: "auto" });
        expect(transport.emits("mivo://pill-mic")[0]!.payload).toEqual({ name: "USB mic" });
        expect(kind()).toBe("rest");
    });

    it("sends a size only when it changed (each side rounded up), and a failed send is not retried for the same size", async () => {
        await load({ pill_size: { err: "no pill window" } });
        await fire("dictate-state", { state: "listening", id: 1 });
        await fire("dictate-level", { level: 0.5 });
        await fire("dictate-level", { level: 0.7 });
        expect(transport.calls("pill_size").map((c) => c.args)).toEqual([
            { width: 44, height: 8 },
            { width: 151, height: 32 },
        ]);
    });
});

describe("dictation phases", () => {
    type Step = [string, Record<string, unknown>];
    it.each<[string, Step[], string]>([
        ["opening shows the waiting meter", [["dictate-state", { state: "opening", id: 5, at: 999_000 }]], "opening"],
        ["listening", [["dictate-state", { state: "opening", id: 5 }], ["dictate-state", { state: "listening", id: 5 }]], "listening"],
        [
            "an idle of an older press leaves listening alone",
            [["dictate-state", { state: "opening", id: 5 }], ["dictate-state", { state: "listening", id: 5 }], ["dictate-state", { state: "idle", id: 4 }]],
            "listening",
        ],
        ["an idle of the same press returns to rest", [["dictate-state", { state: "opening", id: 5 }], ["dictate-state", { state: "idle", id: 5 }]], "rest"],
        ["an idle without an id always returns to rest", [["dictate-state", { state: "opening", id: 5 }], ["dictate-state", { state: "idle" }]], "rest"],
        ["writing after listening", [["dictate-state", { state: "listening" }], ["dictate-state", { state: "writing" }]], "writing"],
        ["failed returns to rest", [["dictate-state", { state: "listening" }], ["dictate-state", { state: "failed" }]], "rest"],
        ["an unknown state changes nothing", [["dictate-state", { state: "listening" }], ["dictate-state", { state: "paused" }]], "listening"],
    ])("%s", async (_what, steps, expected) => {
        await load();
        for (const [event, payload] of steps) await fire(event, payload);
        expect(kind()).toBe(expected);
    });

    it("emits pill-shown in the frame after the opening size was sent, with the time since the press", async () => {
        await load();
        await fire("dictate-state", { state: "opening", id: 7, at: Date.now() - 40 });
        expect(transport.emits("mivo://pill-shown")).toEqual([]);
        expect(transport.calls("pill_size").at(-1)!.args).toEqual({ width: 151, height: 32 });
        vi.advanceTimersByTime(25);
        frames.shift()!();
        expect(transport.emits("mivo://pill-shown").map((m) => m.payload)).toEqual([{ id: 7, ms: 65 }]);
        await fire("dictate-state", { state: "opening", id: 8 });
        expect(frames).toEqual([]);
    });

    it("shows the newest 12 levels right-aligned, bars round(4 + 14·level), and a running clock", async () => {
        await load();
        await fire("dictate-state", { state: "listening", at: Date.now() });
        for (const l of [0.5, "loud", 2]) await fire("dictate-level", { level: l });
        const heights = () => [...document.querySelectorAll<HTMLElement>(".meter i")].map((i) => i.style.height);
        expect(heights()).toEqual([...Array(9).fill("4px"), "11px", "4px", "18px"]);
        for (let i = 0; i < 10; i++) await fire("dictate-level", { level: 1 });
        // 13 levels in all: the oldest (0.5) is gone, the "loud" one (0) is now first.
        expect(heights()).toEqual(["4px", ...Array(11).fill("18px")]);
        vi.advanceTimersByTime(61_000);
        await settle();
        expect(document.querySelector(".clock")?.textContent).toBe("1:01");
    });

    it.each([
        [[], [4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4]],
        [[0, 0.25, -1, NaN], [4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 4]],
        [Array.from({ length: 13 }, (_, i) => i / 12), [5, 6, 8, 9, 11, 12, 13, 15, 16, 17, 19, 18].map((_, i) => Math.round(4 + 14 * Math.min(1, (i + 1) / 12)))],
    ])("meter bars of %j", (levels, bars) => {
        expect(meter_bars(levels)).toEqual(bars);
    });

    it.each([
        [0, "0:00"],
        [59.9, "0:59"],
        [600, "10:00"],
    ])("clock %s", (s, text) => {
        expect(pill_clock(s)).toBe(text);
    });
});

describe("cards", () => {
    it("keeps a card that arrives while listening and shows it once listening ends; a new listening closes it", async () => {
        await load();
        await fire("dictate-state", { state: "listening", id: 1 });
        await fire("mivo://pill-card", { text: "hello world", id: "d1" });
        expect(kind()).toBe("listening");
        await fire("dictate-state", { state: "writing", id: 1 });
        expect(kind()).toBe("card");
        expect(document.querySelector(".text")?.textContent).toBe("hello world");
        await fire("dictate-state", { state: "listening", id: 2 });
        expect(transport.emits("mivo://pill-card-closed").map((m) => m.payload)).toEqual([{ id: "d1" }]);
        expect(kind()).toBe("listening");
    });

    it("a card that was never shown is dropped by a new listening phase without a closed notice", async () => {
        await load();
        await fire("dictate-state", { state: "listening", id: 1 });
        await fire("mivo://pill-card", { text: "unseen", id: "d2" });
        await fire("dictate-state", { state: "listening", id: 2 });
        await fire("dictate-state", { state: "writing", id: 2 });
        expect(kind()).toBe("writing");
        expect(transport.emits("mivo://pill-card-closed")).toEqual([]);
    });

    it.each([[{ text: "" }], [{ text: 5 }], [null], [{ id: "x" }]])("ignores the card payload %j", async (payload) => {
        await load();
        await fire("mivo://pill-card", payload);
        expect(kind()).toBe("rest");
    });

    it("copy emits the text once, shows Copied and removes the card 900 ms later", async () => {
        await load();
        await fire("mivo://pill-card", { text: "abc" });
        document.querySelector<HTMLElement>("button.copy")!.click();
        document.querySelector<HTMLElement>("button.copy")!.click();
        await settle();
        expect(transport.emits("mivo://pill-copy").map((m) => m.payload)).toEqual([{ id: null, text: "abc" }]);
        expect(document.querySelector("button.copy")?.textContent?.trim()).toBe("Copied");
        vi.advanceTimersByTime(900);
        await settle();
        expect(kind()).toBe("rest");
        expect(acts()).toContainEqual({ act: "copy" });
    });

    it("a failed relaunch switches the deaf card to its failed text and reports why", async () => {
        await load({ request_restart: { err: "could not restart" } });
        await fire("mivo://pill-deaf");
        document.querySelector<HTMLElement>('[data-point="relaunch"]')!.click();
        await settle();
        expect(document.querySelector('[data-card="deaf"] p')?.textContent).toMatch(/could not restart itself/);
        expect(acts()).toEqual([{ act: "restart" }, { act: "restart_failed", why: "could not restart" }]);
    });

    it.each<[Record<string, unknown>, string | null]>([
        [{ why: "unheard", device: "Desk mic" }, "Mivo heard no words through Desk mic."],
        [{ why: "unheard", device: "  " }, "Mivo heard no words through the microphone."],
        [{ why: "lost" }, "Mivo could not make out this dictation. Its sound is saved."],
        [{ why: "other" }, null],
    ])("trouble %j", async (payload, text) => {
        await load();
        await fire("mivo://pill-trouble", payload);
        expect(document.querySelector('[data-card="trouble"] p')?.textContent ?? null).toBe(text);
    });

    // A dictation that failed says what failed and what became of its sound, and offers what helps:
    // another microphone, the history where the sound is, or only its close button.
    it.each<[Record<string, unknown>, string[], string | null]>([
        [{ why: "failed", reason: "no-microphone", sound: "none" }, ["Mivo finds no microphone on this computer."], null],
        [{ why: "failed", reason: "microphone", sound: "none" }, ["Mivo could not open the microphone."], "Choose a microphone"],
        [{ why: "lost", reason: "silent" }, ["The speech service did not answer in time.", "Its sound is saved."], "Open history"],
        [{ why: "lost", reason: "closed" }, ["The speech service closed the connection before it answered.", "Its sound is saved."], "Open history"],
        [{ why: "lost", reason: "unreadable" }, ["The speech service sent an answer Mivo could not read.", "Its sound is saved."], "Open history"],
        [{ why: "lost", reason: "too-long" }, ["The speech service sent more than a dictation can hold.", "Its sound is saved."], "Open history"],
        [{ why: "lost", reason: "offline" }, ["Mivo could not reach its service.", "Its sound is saved."], "Open history"],
        [{ why: "failed", reason: "refused", sound: "unkept-full" }, ["The speech service refused this dictation.", "Its sound could not be kept: the disk is full."], null],
        [{ why: "failed", reason: "nonsense", sound: "none" }, ["This dictation failed."], null],
    ])("a failed dictation %j", async (payload, texts, action) => {
        await load();
        await fire("dictate-state", { state: "opening", id: 1, at: Date.now() });
        await fire("dictate-state", { state: "failed" });
        await fire("mivo://pill-trouble", payload);
        expect(kind()).toBe("trouble");
        expect([...document.querySelectorAll('[data-card="trouble"] p')].map((e) => e.textContent)).toEqual(texts);
        expect(document.querySelector('[data-card="trouble"] [data-point="trouble"]')?.textContent ?? null).toBe(action);
    });

    it("a trouble that comes after a card (a later press failed) shows first; the card comes back after it", async () => {
        await load();
        await fire("mivo://pill-card", { id: "h1", text: "earlier words" });
        expect(kind()).toBe("card");
        await fire("dictate-state", { state: "opening", id: 2, at: Date.now() });
        await fire("dictate-state", { state: "failed" });
        await fire("mivo://pill-trouble", { why: "failed", reason: "no-microphone", sound: "none" });
        expect(kind()).toBe("trouble");
        document.querySelector<HTMLElement>('[data-card="trouble"] [data-point="close"]')!.click();
        await settle();
        expect(kind()).toBe("card");
        expect(document.querySelector(".text")?.textContent).toBe("earlier words");
    });

    it("a card for a dictation that could not be kept says so, whichever of the two cards came first", async () => {
        await load();
        await fire("mivo://pill-card", { id: "h1", text: "keep me", unkept: "unkept-full" });
        expect(document.querySelector('[data-card="text"] .hint')?.textContent).toBe("The disk is full: Mivo could not keep this dictation — copy the text from here");
        // The delivery's own card for the same dictation keeps the word.
        await fire("mivo://pill-card", { id: "h1", text: "keep me" });
        expect(document.querySelector('[data-card="text"]')?.getAttribute("data-unkept")).toBe("unkept-full");
        await fire("mivo://pill-card", { id: "h2", text: "another", unkept: "unkept" });
        expect(document.querySelector('[data-card="text"] .hint')?.textContent).toBe("Mivo could not keep this dictation — copy the text from here");
        await fire("mivo://pill-card", { id: "h3", text: "pasted nowhere" });
        expect(document.querySelector('[data-card="text"] .hint')?.textContent).toBe("No text field to paste into — copy the text from here");
    });
});

describe("menus and choices", () => {
    it("ticks System default when the stored microphone is not among the devices", async () => {
        store.map.set("mivo.dictation.mic", "Gone mic");
        await load({ dictate_mics: { ok: { default: "Built-in", devices: ["Built-in", "USB"] } } });
        pill.toggle_menu("mic");
        await settle();
        const rows = [...document.querySelectorAll(".menu .row")].map((r) => [r.querySelector(".label")?.textContent, r.classList.contains("chosen")]);
        expect(rows).toEqual([["System default", true], ["Built-in", false], ["USB", false]]);
        expect(document.querySelector(".menu .row .note")?.textContent).toBe("Built-in");
    });

    it("choosing a microphone stores it, tells every window and reports the act", async () => {
        await load({ dictate_mics: { ok: { default: null, devices: ["USB"] } } });
        pill.toggle_menu("mic");
        await settle();
        document.querySelectorAll<HTMLElement>(".menu .row")[1]!.click();
        await settle();
        expect(store.map.get("mivo.dictation.mic")).toBe("USB");
        expect(transport.emits("mivo://pill-mic").at(-1)!.payload).toEqual({ name: "USB" });
        expect(acts()).toEqual([{ act: "mic" }, { act: "mic_pick", mic: "chosen" }]);
    });

    it("a failed dictate_mics leaves System default alone", async () => {
        await load({ dictate_mics: { err: "no devices" } });
        pill.toggle_menu("mic");
        await settle();
        expect([...document.querySelectorAll(".menu .row .label")].map((r) => r.textContent)).toEqual(["System default"]);
    });

    it("choosing a language stores it and emits it", async () => {
        await load();
        pill.toggle_menu("lang");
        await settle();
        const rows = [...document.querySelectorAll<HTMLElement>('.menu[data-menu="lang"] .row')];
        expect(rows.map((r) => r.querySelector(".note")?.textContent).slice(0, 4)).toEqual(["AUTO", "BG", "EN", "BS"]);
        rows.find((r) => r.querySelector(".note")?.textContent === "PT-BR")!.click();
        await settle();
        expect(store.map.get("mivo.dictation.lang")).toBe("pt-br");
        expect(transport.emits("mivo://pill-language").at(-1)!.payload).toEqual({ code: "pt-br" });
        expect(acts()).toEqual([{ act: "lang", lang: "pt-br" }]);
    });

    it("pointer null closes an open menu and points at the microphone again", async () => {
        await load();
        pill.point("record");
        pill.toggle_menu("lang");
        await fire("mivo://pill-pointer", null);
        expect(pill.state.menu).toBeNull();
        expect(pill.state.pointed).toBe("mic");
        expect(kind()).toBe("rest");
    });

    it("follows the main page's language and microphone through storage notices", async () => {
        await load();
        store.map.set("mivo.dictation.lang", "de");
        store.map.set("mivo.dictation.mic", "Headset");
        pill.on_storage("mivo.other");
        expect(pill.state.language).not.toBe("de");
        pill.on_storage("mivo.dictation.lang");
        expect([pill.state.language, pill.state.mic]).toEqual(["de", "Headset"]);
    });

    it("the next-style key wraps from the third style to the first", async () => {
        const record = {
            account: "a",
            defaultStyle: "s1",
            list: ["s1", "s2", "s3"].map((id) => ({ id, name: id.toUpperCase(), about: "", builtIn: true })),
        };
        store.map.set("mivo.dictation.styles", JSON.stringify(record));
        store.map.set("mivo.dictation.style", "s3");
        await load();
        await fire("dictate-next-style");
        expect(pill.state.chosen_style).toBe("s3");
        await fire("dictate-state", { state: "listening" });
        await fire("dictate-next-style");
        expect(pill.state.chosen_style).toBe("s1");
        expect(store.map.get("mivo.dictation.style")).toBe("s1");
        expect(acts()).toEqual([{ act: "style_pick", from: "s3", to: "s1", where: "pill-key", toDefault: true }]);
        expect(document.querySelector(".live .style-name")?.textContent).toBe("S1");
    });
});

describe("conversation and tips", () => {
    it("a failed conversation is forgotten after 6 s; unknown states are ignored", async () => {
        await load();
        await fire("mivo://pill-hey", { state: "failed", talk: "hands_free" });
        expect(document.querySelector(".words")?.textContent).toBe("Couldn’t connect. Try again.");
        await fire("mivo://pill-hey", { state: "dancing" });
        expect(kind()).toBe("hey");
        vi.advanceTimersByTime(6000);
        await settle();
        expect(kind()).toBe("rest");
    });

    it("ending a heard conversation while writing goes to rest, and the dictation's style is left out", async () => {
        await load();
        await fire("dictate-state", { state: "listening" });
        await fire("mivo://pill-hey", { state: "heard", talk: "push_to_talk" });
        expect(kind()).toBe("hey");
        pill.hey_end();
        await settle();
        expect(pill.state.ended_here).toBe(true);
        await fire("dictate-state", { state: "writing" });
        expect(kind()).toBe("rest");
        expect(acts()).toEqual([{ act: "hey_end" }]);
    });

    it("a tip counts down only at rest with the pointer away, and ends as dictated", async () => {
        await load();
        await fire("mivo://pill-tip", { say: "hey Mivo, what's next?", key: "Ctrl + Win" });
        expect(document.querySelector(".tip-card")).not.toBeNull();
        pill.state.pointer_in_tip = true;
        vi.advanceTimersByTime(20_000);
        expect(pill.state.tip?.left).toBe(10_000);
        pill.state.pointer_in_tip = false;
        vi.advanceTimersByTime(2_000);
        expect(pill.state.tip?.left).toBe(8_000);
        await fire("dictate-state", { state: "listening" });
        vi.advanceTimersByTime(20_000);
        expect(pill.state.tip?.left).toBe(8_000);
        await fire("dictate-state", { state: "writing" });
        expect(pill.state.tip).toBeNull();
        expect(acts()).toEqual([{ act: "tip_shown" }, { act: "tip_gone", why: "dictated" }]);
    });

    it("a tip times out after 10 s, and none is taken while dictating", async () => {
        await load();
        await fire("dictate-state", { state: "listening" });
        await fire("mivo://pill-tip", { say: "x", key: "k" });
        expect(pill.state.tip).toBeNull();
        await fire("dictate-state", { state: "idle" });
        await fire("mivo://pill-tip", { say: "x", key: "k" });
        vi.advanceTimersByTime(10_000);
        await settle();
        expect(acts()).toEqual([{ act: "tip_shown" }, { act: "tip_gone", why: "timeout" }]);
    });

    it("reset forgets everything and asks to be shown again", async () => {
        await load();
        await fire("mivo://pill-card", { text: "t" });
        await fire("mivo://pill-deaf");
        await fire("mivo://pill-reset");
        expect(kind()).toBe("rest");
        expect(pill.state.card).toBeNull();
        expect(transport.calls("pill_fresh")).toHaveLength(2);
    });
});
