import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { use_store } from "../../src/core/storage";
import { after_phrase, Conversation, phrase_starts, type ChannelLike, type PeerLike } from "../../src/main/conversation";
import { Dictation } from "../../src/main/dictation";
import { MemoryStore, scripted, type Reply } from "../support/fake_bridge";

beforeEach(() => {
    use_store(new MemoryStore());
    vi.useFakeTimers();
});
afterEach(() => {
    vi.useRealTimers();
    use_store(null);
});

describe("the conversation phrase", () => {
    it.each([
        ["Hey Mivo, what did we promise Ana?", "what did we promise Ana?"],
        ["hej mivo", ""],
        ["Хей миво, открой заметки", "открой заметки"],
        ["HEY-MIVO send it", null], // one hyphenated word
        ["Hey Milo, hi", null],
        ["Mivo hey", null],
    ])("%j leaves %j", (text, rest) => {
        expect(after_phrase(text)).toBe(rest);
    });

    it.each([
        ["hey mi", true],
        ["hey mee", true],
        ["hey m", false],
        ["hey", false],
        ["hello mivo", false],
        ["eh, миво", true],
    ])("%j starts the phrase: %s", (text, yes) => {
        expect(phrase_starts(text)).toBe(yes);
    });
});

class FakeChannel implements ChannelLike {
    readyState = "connecting";
    sent: unknown[] = [];
    onopen: (() => void) | null = null;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    closed = false;
    send(text: string): void {
        this.sent.push(JSON.parse(text));
    }
    close(): void {
        this.closed = true;
    }
    open(): void {
        this.readyState = "open";
        this.onopen?.();
    }
    say(m: unknown): void {
        this.onmessage?.({ data: JSON.stringify(m) });
    }
}

function rig(replies: Record<string, Reply> = {}, service: (path: string, body: unknown) => unknown = () => ({ sdp: "v=0 answer", maxSeconds: 120 })) {
    const { transport, bridge } = scripted({ offer_state: { ok: { front: false, recording: false } }, ...replies });
    const channel = new FakeChannel();
    const closed: string[] = [];
    const peer: PeerLike = {
        createDataChannel: (label, opts) => {
            expect([label, opts]).toEqual(["oai-events", { negotiated: true, id: 4 }]);
            return channel;
        },
        addTrack: () => undefined,
        createOffer: async () => ({ type: "offer", sdp: "v=0 offer" }),
        setLocalDescription: async () => undefined,
        setRemoteDescription: async () => undefined,
        close: () => void closed.push("peer"),
    };
    const emitted: [string, Record<string, unknown>][] = [];
    const requests: { path: string; body: unknown }[] = [];
    let account: string | null = "u1";
    const opened: string[] = [];
    const c = new Conversation({
        invoke: (cmd, a = {}) => bridge.invoke(cmd, a),
        emit: (e, p) => void emitted.push([e, p as Record<string, unknown>]),
        request: (async (path: string, o: { body?: unknown } = {}) => {
            requests.push({ path, body: o.body ?? null });
            return service(path, o.body);
        }) as never,
        peer: () => peer,
        mic: async () => ({ getTracks: () => [{ stop: () => void closed.push("track") }] }),
        account: () => account,
        lang: "en",
        surface: "windows",
        build: "b",
        screen: () => "record",
        open_ask: () => void opened.push("ask"),
        report: () => undefined,
    });
    const states = () => emitted.filter(([e]) => e === "mivo://pill-hey").map(([, p]) => p.state);
    return { c, transport, channel, emitted, requests, closed, states, opened, sign_out: () => (account = null) };
}

async function connected(r: ReturnType<typeof rig>, talk: "hands_free" | "push_to_talk" = "hands_free") {
    const going = r.c.start("phrase", talk, "what is next");
    await vi.advanceTimersByTimeAsync(0);
    r.channel.open();
    r.channel.say({ type: "session.started" });
    await vi.advanceTimersByTimeAsync(0);
    r.channel.say({ type: "output_audio_buffer.started" });
    await going;
}

describe("a conversation", () => {
    it("connects step by step, holds the microphone natively, and ends after maxSeconds", async () => {
        const r = rig();
        await connected(r);
        expect(r.requests[0]).toEqual({ path: "/v1/hey-mivo/session", body: { sdp: "v=0 offer", request: "what is next", language: "en", talk: "hands_free" } });
        expect(r.transport.calls("dictate_conversation").map((c) => c.args)).toEqual([{ call: 1, on: true }]);
        expect(r.states()).toEqual(["connecting", "listening", "speaking"]);
        r.channel.say({ type: "output_audio_buffer.stopped" });
        expect(r.c.state).toBe("listening");
        // The person keeps talking, so silence does not end it first.
        r.channel.say({ type: "input_audio_buffer.speech_started" });
        await vi.advanceTimersByTimeAsync(120_000);
        expect(r.c.ended).toBe("max");
        expect(r.transport.calls("dictate_conversation").map((c) => c.args)).toEqual([{ call: 1, on: true }, { call: 1, on: false }]);
        expect(r.closed).toEqual(["peer", "track"]);
        expect(r.states().at(-1)).toBe("off");
    });

    it.each([
        ["a running recording", { offer_state: { ok: { recording: true } } as Reply }, 0, "recording", "off"],
        ["an offer_state failure", { offer_state: { err: "no window" } as Reply }, 0, "recording", "off"],
        ["a session that never starts", {}, 6000, "stuck", "failed"],
    ])("%s ends the start", async (_name, replies, wait, ended, state) => {
        const r = rig(replies);
        const going = r.c.start("tap", "hands_free", "");
        await vi.advanceTimersByTimeAsync(0);
        r.channel.open();
        await vi.advanceTimersByTimeAsync(wait);
        await going;
        expect(r.c.ended).toBe(ended);
        expect(r.states().at(-1)).toBe(state);
        expect(r.c.running).toBe(false);
    });

    it("service tools that send or delete run only after a yes; others go straight to the service", async () => {
        const r = rig({}, (path, body) => (path === "/v1/hey-mivo/tool" ? { ok: true, output: `ran ${(body as { name: string }).name}` } : { sdp: "a", maxSeconds: 0 }));
        await connected(r);
        r.channel.say({ type: "response.function_call_arguments.done", name: "delete_meeting", call_id: "c1", arguments: JSON.stringify({ question: "Delete Monday's meeting?" }) });
        await vi.advanceTimersByTimeAsync(0);
        expect(r.emitted.at(-1)).toEqual(["mivo://pill-hey", { state: "confirm", talk: "hands_free", question: "Delete Monday's meeting?", destroys: true }]);
        r.c.pill_act("hey_no");
        await vi.advanceTimersByTimeAsync(0);
        expect(r.requests.filter((q) => q.path === "/v1/hey-mivo/tool")).toHaveLength(0);
        expect(r.channel.sent.slice(-2)).toEqual([{ type: "conversation.item.create", item: { type: "function_call_output", call_id: "c1", output: JSON.stringify({ ok: false, error: "the person said no" }) } }, { type: "response.create" }]);
        r.channel.say({ type: "response.function_call_arguments.done", name: "send_notes", call_id: "c2", arguments: "{}" });
        await vi.advanceTimersByTimeAsync(0);
        r.c.pill_act("hey_yes");
        await vi.advanceTimersByTimeAsync(0);
        r.channel.say({ type: "response.function_call_arguments.done", name: "find_meetings", call_id: "c3", arguments: '{"q":"Ana"}' });
        await vi.advanceTimersByTimeAsync(0);
        expect(r.requests.filter((q) => q.path === "/v1/hey-mivo/tool").map((q) => q.body)).toEqual([
            { name: "send_notes", arguments: {}, surface: "windows", build: "b", screen: "record" },
            { name: "find_meetings", arguments: { q: "Ana" }, surface: "windows", build: "b", screen: "record" },
        ]);
    });

    it("tools on this computer: typing through the delivery, opening Ask, and a recording that ends the conversation", async () => {
        const r = rig({ dictation_deliver: { ok: { outcome: "pasted" } } });
        await connected(r);
        r.channel.say({ type: "response.function_call_arguments.done", name: "type_at_cursor", call_id: "t1", arguments: '{"text":"See you at 5."}' });
        await vi.advanceTimersByTimeAsync(0);
        expect(r.transport.calls("dictation_deliver")[0]!.args).toMatchObject({ text: "See you at 5.", said: "See you at 5.", historyId: null });
        r.channel.say({ type: "response.function_call_arguments.done", name: "open_ask", call_id: "t2", arguments: "{}" });
        await vi.advanceTimersByTimeAsync(0);
        expect(r.transport.calls("pill_open")).toHaveLength(1);
        expect(r.opened).toEqual(["ask"]);
        r.channel.say({ type: "response.function_call_arguments.done", name: "start_recording", call_id: "t3", arguments: "{}" });
        await vi.advanceTimersByTimeAsync(0);
        expect(r.transport.calls("pill_record")).toHaveLength(1);
        expect(r.c.ended).toBe("recording");
    });

    it("the key ends any conversation, its release only a push-to-talk one; another account ends it", async () => {
        const a = rig();
        await connected(a);
        a.c.key(true);
        expect(a.c.running).toBe(true);
        a.c.key(false);
        await vi.advanceTimersByTimeAsync(0);
        expect(a.c.ended).toBe("key");
        const b = rig();
        await connected(b, "push_to_talk");
        b.c.key(true);
        await vi.advanceTimersByTimeAsync(0);
        expect(b.c.ended).toBe("release");
        const c = rig();
        await connected(c);
        c.sign_out();
        c.c.account_changed();
        await vi.advanceTimersByTimeAsync(0);
        expect(c.c.ended).toBe("account");
    });
});

describe("the phrase in dictation", () => {
    it("early text shows the heard state; the final starts a conversation with the rest instead of pasting", async () => {
        const { transport, bridge } = scripted({ dictate_arm: { ok: true } });
        const emitted: [string, unknown][] = [];
        const starts: unknown[][] = [];
        const conv = { running: false, start: async (...a: unknown[]) => void starts.push(a) };
        const d = new Dictation({
            invoke: (c, a = {}) => bridge.invoke(c, a),
            emit: (e, p) => void emitted.push([e, p]),
            request: (async (path: string) => (path === "/v1/dictation/key" ? { url: "u", key: "k" } : {})) as never,
            account: () => "u1",
            lang: "en",
            build: "b",
            surface: "windows",
            report: () => undefined,
            conversation: conv as never,
        });
        d.wire((event, handler) => bridge.listen(event, (e) => handler(e.payload)));
        await d.set_wanted(true);
        transport.fire("dictate-pressed", { id: 1 });
        await vi.advanceTimersByTimeAsync(0);
        transport.fire("dictate-early", { id: 1, text: "hey miv" });
        expect(emitted).toContainEqual(["mivo://pill-hey", { state: "heard" }]);
        await d.final({ id: 1, text: "Hey Mivo, when is the review?", releasedAt: Date.now() });
        expect(starts).toEqual([["phrase", "hands_free", "when is the review?"]]);
        expect(d.outcomes).toEqual(["conversation"]);
        expect(transport.calls("dictation_deliver")).toHaveLength(0);
        // Heard early but the final lost the phrase: nothing is pasted either.
        transport.fire("dictate-pressed", { id: 2 });
        await vi.advanceTimersByTimeAsync(0);
        transport.fire("dictate-early", { id: 2, text: "hey mi" });
        await d.final({ id: 2, text: "hey my notes", releasedAt: Date.now() });
        expect(d.outcomes).toEqual(["conversation", "conversation-ended"]);
        // A recording's press is never a conversation.
        transport.fire("dictate-pressed", { id: 3, recording: true });
        await vi.advanceTimersByTimeAsync(0);
        await d.final({ id: 3, text: "hey mivo stop", releasedAt: Date.now() });
        expect(d.outcomes.at(-1)).not.toMatch(/conversation/);
    });
});
