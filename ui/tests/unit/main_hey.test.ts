// The conversation's voice level and silence, the conversation tip after a pasted dictation, and the
// dictation language and microphone choice, on the fake clock.
import { describe, expect, it, vi } from "vitest";
import { Conversation, SILENCE_MS, type ChannelLike, type PeerLike } from "../../src/main/conversation";
import { Dictation } from "../../src/main/dictation";
import { DictationChoice, render_choice } from "../../src/main/dictation_choice";
import { rms } from "../../src/main/hey_level";
import { TIP_EVERY_MS, TIP_KEY, tip_memory } from "../../src/main/hey_tip";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

class Channel implements ChannelLike {
    readyState = "connecting";
    onopen: (() => void) | null = null;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    send(): void {}
    close(): void {}
    open(): void {
        this.readyState = "open";
        this.onopen?.();
    }
    say(type: string, more: Record<string, unknown> = {}): void {
        this.onmessage?.({ data: JSON.stringify({ type, ...more }) });
    }
}

/// A conversation whose peer delivers the assistant's voice as a track, metered by `levels`.
function talk(levels: number[] | null) {
    const { transport, bridge } = scripted({ offer_state: { ok: { recording: false } } });
    const channel = new Channel();
    const played: unknown[] = [];
    const peer: PeerLike = {
        createDataChannel: () => channel,
        addTrack: () => undefined,
        createOffer: async () => ({ type: "offer", sdp: "o" }),
        setLocalDescription: async () => undefined,
        setRemoteDescription: async () => {
            peer.ontrack?.({ streams: ["voice"] });
        },
        close: () => undefined,
        ontrack: (e) => void played.push(e.streams[0]),
    };
    const emitted: [string, Record<string, unknown>][] = [];
    let metered: unknown = null;
    let closed = 0;
    let i = 0;
    const c = new Conversation({
        invoke: (cmd, a = {}) => bridge.invoke(cmd, a),
        emit: (e, p) => void emitted.push([e, p as Record<string, unknown>]),
        request: (async () => ({ sdp: "a", maxSeconds: 600 })) as never,
        peer: () => peer,
        mic: async () => ({ getTracks: () => [] }),
        account: () => "u1",
        lang: "en",
        surface: "windows",
        build: "b",
        screen: () => "record",
        open_ask: () => undefined,
        report: () => undefined,
        meter: levels
            ? (stream) => {
                  metered = stream;
                  return { level: () => levels[Math.min(i++, levels.length - 1)]!, close: () => void closed++ };
              }
            : undefined,
    });
    const connect = async () => {
        const going = c.start("tap", "hands_free", "");
        await settle(0);
        channel.open();
        channel.say("session.started");
        await settle(0);
        channel.say("output_audio_buffer.started");
        await going;
    };
    const sent_levels = () => emitted.filter(([e]) => e === "mivo://pill-hey-level").map(([, p]) => p.level);
    return { c, channel, emitted, transport, connect, played, sent_levels, metered: () => metered, closed: () => closed };
}

describe("the conversation on the pill", () => {
    it("sends the assistant's voice level every 100 ms while it speaks, and stops when it stops", async () => {
        const t = talk([0.05, 0.3, Number.NaN, 0.1]);
        await t.connect();
        expect(t.played).toEqual(["voice"]);
        expect(t.metered()).toBe("voice");
        expect(t.sent_levels()).toEqual([0.05]);
        await settle(99);
        expect(t.sent_levels()).toEqual([0.05]);
        await settle(1);
        await settle(200);
        expect(t.sent_levels()).toEqual([0.05, 0.3, 0, 0.1]);
        t.channel.say("output_audio_buffer.stopped");
        await settle(1000);
        expect(t.sent_levels()).toHaveLength(4);
        t.channel.say("output_audio_buffer.started");
        expect(t.sent_levels()).toHaveLength(5);
        await t.c.end("pill");
        await settle(1000);
        expect(t.sent_levels()).toHaveLength(5);
        expect(t.closed()).toBe(1);
    });

    it("without a meter the pill gets no level", async () => {
        const t = talk(null);
        await t.connect();
        await settle(500);
        expect(t.sent_levels()).toEqual([]);
    });

    it("ends on 15 s of silence after the assistant spoke; the person speaking or a tool holds it off", async () => {
        const t = talk([0.1]);
        await t.connect();
        t.channel.say("output_audio_buffer.stopped");
        await settle(SILENCE_MS - 1);
        expect(t.c.running).toBe(true);
        // The person starts speaking at the last moment, and goes on for a long while.
        t.channel.say("input_audio_buffer.speech_started");
        await settle(60_000);
        expect(t.c.running).toBe(true);
        t.channel.say("input_audio_buffer.speech_stopped");
        // The assistant calls a tool: checking is not silence.
        t.channel.say("response.function_call_arguments.done", { name: "ask_to_confirm", call_id: "c1", arguments: '{"question":"Send?"}' });
        await settle(0);
        expect(t.c.state).toBe("confirm");
        await settle(60_000);
        expect(t.c.running).toBe(true);
        t.c.pill_act("hey_no");
        await settle(0);
        expect(t.c.state).toBe("listening");
        await settle(SILENCE_MS - 1);
        expect(t.c.running).toBe(true);
        await settle(1);
        expect(t.c.ended).toBe("silence");
        expect(t.emitted.at(-1)).toEqual(["mivo://pill-hey", { state: "off", talk: "hands_free" }]);
        expect(t.transport.calls("dictate_conversation").map((c) => c.args)).toEqual([{ call: 1, on: true }, { call: 1, on: false }]);
    });

    it("silence before the assistant's first word is the first-word limit's business, not the silence rule", async () => {
        const t = talk([0.1]);
        const going = t.c.start("tap", "hands_free", "");
        await settle(0);
        t.channel.open();
        t.channel.say("session.started");
        await settle(SILENCE_MS - 1);
        expect(t.c.running).toBe(true);
        await settle(1);
        await going;
        expect(t.c.ended).toBe("stuck");
    });

    it.each([
        [[], 0],
        [[0.5, -0.5, 0.5, -0.5], 0.5],
        [[1, Number.NaN, 1, 1], Math.sqrt(3 / 4)],
    ])("the level of %j is %f", (block, want) => {
        expect(rms(block)).toBeCloseTo(want, 9);
    });
});

function dictation(replies: Record<string, Reply> = {}, meetings: () => Promise<unknown> = async () => ({ recordings: [{ title: "" }, { title: "Budget review" }, { title: "Standup" }] })) {
    const { transport, bridge } = scripted({ dictate_arm: { ok: true }, dictation_deliver: { ok: { outcome: "pasted" } }, ...replies });
    const emitted: [string, unknown][] = [];
    const asked: string[] = [];
    const reports: Record<string, unknown>[] = [];
    const counted: [string, unknown][] = [];
    let account: string | null = "u1";
    const d = new Dictation({
        invoke: (c, a = {}) => bridge.invoke(c, a),
        emit: (e, p) => void emitted.push([e, p]),
        request: (async (path: string, o: { method?: string; body?: unknown } = {}) => {
            asked.push(`${o.method ?? "GET"} ${path}`);
            if (path === "/v1/me/dictation/device" && o.method === "PUT") reports.push(o.body as Record<string, unknown>);
            if (path === "/v1/recordings") return meetings();
            if (path === "/v1/dictation/clean") return { text: "Hello there." };
            return {};
        }) as never,
        account: () => account,
        lang: "en",
        build: "b",
        surface: "windows",
        report: () => undefined,
        count: (e, p) => void counted.push([e, p]),
        conversation: { running: false, start: async () => undefined },
    });
    d.wire((event, handler) => bridge.listen(event, (e) => handler(e.payload)));
    let n = 0;
    const paste = async (text = "hello there") => {
        await d.final({ id: ++n, text, releasedAt: Date.now() });
    };
    const tips = () => emitted.filter(([e]) => e === "mivo://pill-tip").map(([, p]) => p);
    return { d, transport, emitted, asked, reports, counted, paste, tips, sign_out: () => (account = null) };
}

describe("the conversation tip", () => {
    it("goes to the pill 1000 ms after a pasted dictation, with a request about a recent meeting and the trigger key", async () => {
        const t = dictation();
        await t.paste();
        await settle(999);
        expect(t.tips()).toEqual([]);
        await settle(1);
        expect(t.tips()).toEqual([{ say: "“Hey Mivo, what did we agree in Budget review?”", key: "Ctrl + Win" }]);
        expect(t.asked.filter((a) => a === "GET /v1/recordings")).toHaveLength(1);
    });

    it("shown three times at most, a day apart; never after its close button or once the phrase was used", async () => {
        const t = dictation();
        const shown = async () => {
            await t.paste();
            await settle(1000);
            if (t.tips().length > count) t.d.tip.pill_act("tip_shown", undefined);
            count = t.tips().length;
        };
        let count = 0;
        await shown();
        expect(count).toBe(1);
        expect(tip_memory()).toMatchObject({ shown: 1, at: Date.now() });
        // Within the day: not again.
        await settle(TIP_EVERY_MS - 2000);
        await shown();
        expect(count).toBe(1);
        await settle(1000);
        await shown();
        expect(count).toBe(2);
        await settle(TIP_EVERY_MS);
        await shown();
        await settle(TIP_EVERY_MS);
        await shown();
        expect(count).toBe(3);

        store.map.delete(TIP_KEY);
        t.d.tip.pill_act("tip_gone", "x");
        await settle(TIP_EVERY_MS);
        await shown();
        expect(count).toBe(3);
        expect(t.counted).toContainEqual(["tip_gone", { why: "x" }]);

        store.map.delete(TIP_KEY);
        t.d.tip.pill_act("tip_gone", "timeout");
        t.transport.fire("dictate-pressed", { id: 99 });
        await settle(0);
        await t.d.final({ id: 99, text: "hey Mivo, what is next?", releasedAt: Date.now() });
        expect(tip_memory().used).toBe(true);
        await shown();
        expect(count).toBe(3);
    });

    it("the meetings are asked again only after 10 minutes; without them, or signed out by then, a general request or nothing", async () => {
        let fail = false;
        const t = dictation({}, async () => {
            if (fail) throw new Error("offline");
            return [{ title: "Standup" }];
        });
        await t.paste();
        await settle(1000);
        store.map.delete(TIP_KEY);
        await t.paste();
        await settle(1000);
        expect(t.asked.filter((a) => a === "GET /v1/recordings")).toHaveLength(1);
        await settle(10 * 60_000);
        store.map.delete(TIP_KEY);
        fail = true;
        await t.paste();
        await settle(1000);
        expect(t.asked.filter((a) => a === "GET /v1/recordings")).toHaveLength(2);
        expect(t.tips().map((p) => (p as { say: string }).say)).toEqual([
            "“Hey Mivo, what did we agree in Standup?”",
            "“Hey Mivo, what did we agree in Standup?”",
            "“Hey Mivo, what did I promise in my last meeting?”",
        ]);
        store.map.delete(TIP_KEY);
        await t.paste();
        t.sign_out();
        await settle(1000);
        expect(t.tips()).toHaveLength(3);
    });

    it("a text on the pill's card instead of a paste offers no tip", async () => {
        const t = dictation({ dictation_deliver: { ok: { outcome: "card" } } });
        await t.paste();
        await settle(2000);
        expect(t.tips()).toEqual([]);
    });
});

describe("the dictation language and microphone", () => {
    function choice(mics: Reply = { ok: { default: "Desk microphone", devices: ["Desk microphone", "Headset"] } }) {
        const { transport, bridge } = scripted({ dictate_mics: mics });
        const emitted: [string, unknown][] = [];
        let reported = 0;
        const c = new DictationChoice({ invoke: (cmd, a = {}) => bridge.invoke(cmd, a), emit: (e, p) => void emitted.push([e, p]), report: () => undefined, settings_changed: () => void reported++ });
        return { c, transport, emitted, reported: () => reported };
    }

    it("a chosen microphone and language are stored, told to the pill and the native side, and reported", async () => {
        const t = choice();
        const body = document.createElement("div");
        render_choice(t.c, body);
        expect(body.querySelector('[data-mics="listing"]')?.textContent).toBe("Looking for microphones…");
        await settle(0);
        body.replaceChildren();
        render_choice(t.c, body);
        // Each microphone is a choice of its own, its name in full; the default's own name on a line below.
        const mics = [...body.querySelectorAll<HTMLInputElement>('input[data-setting="mic"]')];
        expect(mics.map((o) => [o.value, o.checked, o.closest("label")!.querySelector(".mic-name")!.textContent, o.closest("label")!.querySelector(".mic-note")?.textContent ?? null])).toEqual([
            ["", true, "System default", "Desk microphone"],
            ["Desk microphone", false, "Desk microphone", null],
            ["Headset", false, "Headset", null],
        ]);
        mics[2]!.checked = true;
        mics[2]!.dispatchEvent(new Event("change"));
        expect(store.map.get("mivo.dictation.mic")).toBe("Headset");
        const lang = body.querySelector<HTMLSelectElement>('select[data-setting="language"]')!;
        expect(lang.value).toBe("en");
        lang.value = "auto";
        lang.dispatchEvent(new Event("change"));
        expect(store.map.get("mivo.dictation.lang")).toBe("auto");
        t.c.choose_mic(null);
        expect(store.map.has("mivo.dictation.mic")).toBe(false);
        expect(t.emitted).toEqual([
            ["mivo://pill-mic", { name: "Headset" }],
            ["mivo://pill-language", { code: "auto" }],
            ["mivo://pill-mic", { name: null }],
        ]);
        expect(t.reported()).toBe(3);
        expect(t.transport.calls("dictate_mics")).toHaveLength(1);
    });

    it("a microphone that is not connected stays chosen and says so; a listing failure and a storage failure say so in a sentence", async () => {
        store.setItem("mivo.dictation.mic", "USB mic");
        const t = choice({ err: "the audio system did not answer" });
        await t.c.list_mics();
        const body = document.createElement("div");
        render_choice(t.c, body);
        const mic = body.querySelector<HTMLInputElement>('input[data-setting="mic"]:checked')!;
        expect(mic.value).toBe("USB mic");
        expect(mic.closest("label")!.textContent).toBe("USB mic (not connected)");
        // The listing answers whatever it finds: a failure is the program's own, said in the page's words.
        expect(body.querySelector('[data-choice="error"]')?.textContent).toBe("The microphones could not be listed: Mivo ran into a fault of its own. Report the problem so that it can be looked into.");
        store.fail = true;
        t.c.choose_language("de");
        expect(t.c.error).toBe("The dictation language could not be stored.");
        expect(t.emitted).toEqual([]);
        expect(t.reported()).toBe(0);
    });

    it("a choice made while armed goes into the device report", async () => {
        const t = dictation({ dictate_mics: { ok: { default: "Desk microphone", devices: ["Desk microphone", "Headset"] } } });
        await t.d.set_wanted(true);
        await settle(0);
        const before = t.reports.length;
        t.d.choice.choose_mic("Headset");
        await settle(0);
        expect(t.reports).toHaveLength(before + 1);
        expect(t.reports.at(-1)).toMatchObject({ mic: "Headset", lang: "en", mics: ["Desk microphone", "Headset"] });
    });
});

describe("a paste that is not allowed", () => {
    it("opens the accessibility settings at most once a minute", async () => {
        const t = dictation({ dictation_deliver: { ok: { outcome: "card", notAllowed: true } } });
        const opened = () => t.transport.calls("permissions_open").map((c) => c.args);
        await t.paste();
        expect(opened()).toEqual([{ key: "accessibility" }]);
        await settle(59_000);
        await t.paste();
        expect(opened()).toHaveLength(1);
        await settle(1000);
        await t.paste();
        expect(opened()).toHaveLength(2);
    });
});
