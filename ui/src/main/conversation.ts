// The spoken conversation with the assistant: started by the phrase, a double tap of the trigger, or
// the Ask door; one at a time; every step has its limit, and a step that overruns ends it as stuck.
// Tools run on this computer or on the service; the ones that send or delete ask first.
import type { Invoke } from "./recording";

export const GREETINGS = ["хей", "хеи", "хэй", "hey", "hei", "hej", "hay", "hé", "eh"];
export const SPELLINGS = ["mivo", "mivó", "mívo", "meevo", "miwo", "mievo", "mivou", "миво", "міво", "миво", "мајво"];

/// Lower-cased words, everything but letters, digits, spaces and hyphens read as a space, with where
/// each ends in the text.
function words_of(text: string): { word: string; end: number }[] {
    const out: { word: string; end: number }[] = [];
    const lower = text.toLowerCase();
    for (const m of lower.matchAll(/[\p{L}\p{N}-]+/gu)) out.push({ word: m[0], end: (m.index ?? 0) + m[0].length });
    return out;
}

/// The text after the conversation phrase (greeting and product word), or null without the phrase.
export function after_phrase(text: string): string | null {
    const w = words_of(text);
    if (w.length < 2 || !GREETINGS.includes(w[0]!.word) || !SPELLINGS.includes(w[1]!.word)) return null;
    return text.slice(w[1]!.end).replace(/^[\s\p{P}]+/u, "");
}

/// Whether a partial text is the phrase or its start: a greeting and a second word of at least two
/// letters that begins a listed spelling.
export function phrase_starts(text: string): boolean {
    const w = words_of(text);
    if (w.length < 2 || !GREETINGS.includes(w[0]!.word)) return false;
    const second = w[1]!.word;
    return second.length >= 2 && SPELLINGS.some((s) => s.startsWith(second));
}

export const LIMITS = {
    offer_state: 3000,
    microphone: 8000,
    offer: 3000,
    session: 15_000,
    answer: 3000,
    channel: 6000,
    started: 6000,
    first_word: 15_000,
} as const;

/// How often the assistant's voice level goes to the pill while it speaks.
export const LEVEL_EVERY_MS = 100;
/// Listening after the assistant has spoken, with nothing said for this long, ends the conversation.
export const SILENCE_MS = 15_000;

export const CONFIRM_FIRST = ["send_notes", "send_promise", "delete_meeting"];
const LOCAL_TOOLS = ["type_at_cursor", "start_recording", "open_ask", "ask_to_confirm", "end_conversation"];

export type Door = "phrase" | "tap" | "wake";
export type Talk = "hands_free" | "push_to_talk";
export type HeyState = "heard" | "off" | "connecting" | "listening" | "speaking" | "checking" | "confirm" | "failed";

export interface ChannelLike {
    readyState: string;
    send(text: string): void;
    close(): void;
    onopen: (() => void) | null;
    onmessage: ((e: { data: unknown }) => void) | null;
}

export interface PeerLike {
    createDataChannel(label: string, opts: { negotiated: boolean; id: number }): ChannelLike;
    addTrack(track: unknown, stream: unknown): void;
    createOffer(): Promise<{ type: string; sdp?: string }>;
    setLocalDescription(d: { type: string; sdp?: string }): Promise<void>;
    setRemoteDescription(d: { type: string; sdp: string }): Promise<void>;
    close(): void;
    /// The assistant's voice arrives as a remote track.
    ontrack?: ((e: { streams: readonly unknown[] }) => void) | null;
}

/// The loudness of a sound stream, read on demand (0 silent, about 0.2 loud speech).
export interface Meter {
    level(): number;
    close(): void;
}

export interface MicStream {
    getTracks(): { stop(): void }[];
}

export interface ConversationDeps {
    invoke: Invoke;
    emit(event: string, payload: unknown): void;
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }): Promise<T>;
    peer(): PeerLike;
    mic(): Promise<MicStream>;
    account(): string | null;
    lang: string;
    surface: string;
    build: string;
    /// The screen the page shows (sent with service tools).
    screen(): string;
    open_ask(): void;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    /// A meter on the assistant's voice; without one the pill gets no level.
    meter?(stream: unknown): Meter | null;
}

class Stuck extends Error {}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

export class Conversation {
    state: HeyState = "off";
    call = 0;
    ended: string | null = null;
    private talk: Talk = "hands_free";
    private account: string | null = null;
    private peer: PeerLike | null = null;
    private channel: ChannelLike | null = null;
    private stream: MicStream | null = null;
    private timers: ReturnType<typeof setTimeout>[] = [];
    private waiting = new Map<string, (data: Record<string, unknown>) => void>();
    private confirm: ((yes: boolean) => void) | null = null;
    private live = false;
    /// The assistant's voice meter and the timer that sends its level; the silence timer; whether the
    /// assistant has spoken yet and whether the person is speaking now.
    private meter: Meter | null = null;
    private level_timer: ReturnType<typeof setInterval> | null = null;
    private silence_timer: ReturnType<typeof setTimeout> | null = null;
    private spoken = false;
    private talking = false;
    /// Bumped at every start and end: answers of an ended conversation are dropped.
    private gen = 0;

    constructor(private readonly deps: ConversationDeps) {}

    get running(): boolean {
        return this.live;
    }

    private hey(state: HeyState, extra: Record<string, unknown> = {}): void {
        this.state = state;
        this.deps.emit("mivo://pill-hey", { state, talk: this.talk, ...extra });
        this.follow_level();
        this.follow_silence();
    }

    /// While the assistant speaks, its voice level goes to the pill every 100 ms.
    private follow_level(): void {
        const on = this.live && this.state === "speaking" && this.meter !== null;
        if (on && this.level_timer === null) {
            const send = () => {
                const level = this.meter?.level() ?? 0;
                this.deps.emit("mivo://pill-hey-level", { level: Number.isFinite(level) ? level : 0 });
            };
            send();
            this.level_timer = setInterval(send, LEVEL_EVERY_MS);
        } else if (!on && this.level_timer !== null) {
            clearInterval(this.level_timer);
            this.level_timer = null;
        }
    }

    /// Once the assistant has spoken, listening with nobody speaking for 15 s ends the conversation.
    private follow_silence(): void {
        const on = this.live && this.spoken && this.state === "listening" && !this.talking;
        if (!on) {
            if (this.silence_timer !== null) clearTimeout(this.silence_timer);
            this.silence_timer = null;
        } else if (this.silence_timer === null) {
            this.silence_timer = setTimeout(() => {
                this.silence_timer = null;
                void this.end("silence");
            }, SILENCE_MS);
        }
    }

    private voice(stream: unknown): void {
        if (!stream || this.meter || !this.deps.meter) return;
        try {
            this.meter = this.deps.meter(stream);
        } catch (e) {
            this.deps.report("conversation_level", e);
        }
        this.follow_level();
    }

    /// Waits for a step; past its limit the conversation ends as stuck with the step's name.
    private step<T>(name: keyof typeof LIMITS, p: Promise<T>): Promise<T> {
        const ms = LIMITS[name];
        let timer: ReturnType<typeof setTimeout> | undefined;
        return Promise.race([
            p,
            new Promise<never>((_ok, fail) => {
                timer = setTimeout(() => fail(new Stuck(`${name} took longer than ${ms} ms`)), ms);
            }),
        ]).finally(() => clearTimeout(timer));
    }

    private next(type: string): Promise<Record<string, unknown>> {
        return new Promise((ok) => this.waiting.set(type, ok));
    }

    async start(door: Door, talk: Talk, request: string): Promise<void> {
        if (this.live || !this.deps.account()) return;
        this.live = true;
        this.ended = null;
        this.spoken = false;
        this.talking = false;
        this.talk = talk;
        this.account = this.deps.account();
        const call = ++this.call;
        const gen = ++this.gen;
        this.hey("connecting");
        this.deps.invoke("dictate_conversation", { call, on: true }).catch((e) => this.deps.report("dictate_conversation", e));
        try {
            const offer = await this.step("offer_state", this.deps.invoke<{ recording?: boolean }>("offer_state").catch(() => ({ recording: true })));
            if (gen !== this.gen) return;
            if (offer?.recording !== false) {
                await this.end("recording");
                return;
            }
            this.stream = await this.step("microphone", this.deps.mic());
            if (gen !== this.gen) return;
            const pc = this.deps.peer();
            this.peer = pc;
            const played = pc.ontrack;
            pc.ontrack = (e) => {
                played?.call(pc, e);
                if (gen === this.gen) this.voice(e.streams[0]);
            };
            for (const t of this.stream.getTracks()) pc.addTrack(t, this.stream);
            const dc = pc.createDataChannel("oai-events", { negotiated: true, id: 4 });
            this.channel = dc;
            const opened = new Promise<void>((ok) => (dc.onopen = () => ok()));
            dc.onmessage = (e) => this.message(e.data);
            const started = this.next("session.started");
            const sdp = await this.step("offer", pc.createOffer().then(async (o) => (await pc.setLocalDescription(o), o)));
            const answer = await this.step("session", this.deps.request<{ sdp?: unknown; maxSeconds?: unknown }>("/v1/hey-mivo/session", { method: "POST", body: { sdp: sdp.sdp, request, language: this.deps.lang, talk } }));
            if (gen !== this.gen) return;
            if (typeof answer.sdp !== "string") throw new Error("the service answered the session without a description");
            await this.step("answer", pc.setRemoteDescription({ type: "answer", sdp: answer.sdp }));
            await this.step("channel", opened);
            await this.step("started", started);
            if (gen !== this.gen) return;
            const max = Number(answer.maxSeconds);
            if (max > 0) this.timers.push(setTimeout(() => void this.end("max"), max * 1000));
            this.hey("listening");
            await this.step("first_word", this.next("output_audio_buffer.started"));
        } catch (e) {
            if (gen !== this.gen) return;
            this.deps.report("conversation", e, { door, talk });
            await this.end(e instanceof Stuck ? "stuck" : "failed", text_of(e));
        }
    }

    private message(data: unknown): void {
        if (typeof data !== "string") return;
        let m: Record<string, unknown>;
        try {
            m = JSON.parse(data) as Record<string, unknown>;
        } catch {
            return;
        }
        const type = String(m.type ?? "");
        const waiter = this.waiting.get(type);
        if (waiter) {
            this.waiting.delete(type);
            waiter(m);
        }
        if (type === "input_audio_buffer.speech_started" || type === "input_audio_buffer.speech_stopped") {
            this.talking = type === "input_audio_buffer.speech_started";
            this.follow_silence();
        }
        if (type === "output_audio_buffer.started") {
            this.spoken = true;
            this.hey("speaking");
        }
        else if (type === "output_audio_buffer.stopped" && this.state === "speaking") this.hey("listening");
        else if (type === "response.function_call_arguments.done") void this.tool(String(m.name ?? ""), String(m.call_id ?? ""), m.arguments);
    }

    private send(m: unknown): void {
        if (this.channel?.readyState === "open") this.channel.send(JSON.stringify(m));
    }

    /// Asks the person on the pill; answers whether they said yes.
    private ask(question: string, destroys: boolean): Promise<boolean> {
        this.hey("confirm", { question, destroys });
        return new Promise((ok) => (this.confirm = ok));
    }

    /// The pill's answer to a confirmation, or its end button.
    pill_act(act: string): void {
        if (act === "hey_end") void this.end("pill");
        else if ((act === "hey_yes" || act === "hey_no") && this.confirm) {
            const c = this.confirm;
            this.confirm = null;
            this.hey("checking");
            c(act === "hey_yes");
        }
    }

    private async tool(name: string, call_id: string, raw: unknown): Promise<void> {
        let args: Record<string, unknown> = {};
        try {
            args = typeof raw === "string" ? (JSON.parse(raw) as Record<string, unknown>) : ((raw ?? {}) as Record<string, unknown>);
        } catch {
            args = {};
        }
        const gen = this.gen;
        this.hey("checking");
        let output: unknown;
        try {
            output = await this.run_tool(name, args);
        } catch (e) {
            output = { ok: false, error: text_of(e) };
        }
        if (gen !== this.gen || !this.live) return;
        this.send({ type: "conversation.item.create", item: { type: "function_call_output", call_id, output: JSON.stringify(output) } });
        this.send({ type: "response.create" });
        if (this.state === "checking") this.hey("listening");
    }

    private async run_tool(name: string, args: Record<string, unknown>): Promise<unknown> {
        if (LOCAL_TOOLS.includes(name)) {
            if (name === "type_at_cursor") {
                const text = String(args.text ?? "");
                const d = await this.deps.invoke<{ outcome?: string }>("dictation_deliver", { text, said: text, language: this.deps.lang, releasedAt: Date.now(), historyId: null });
                return { ok: true, output: d?.outcome ?? "pasted" };
            }
            if (name === "start_recording") {
                await this.deps.invoke("pill_record");
                queueMicrotask(() => void this.end("recording"));
                return { ok: true };
            }
            if (name === "open_ask") {
                await this.deps.invoke("pill_open").catch(() => undefined);
                this.deps.open_ask();
                return { ok: true };
            }
            if (name === "ask_to_confirm") return { ok: true, output: (await this.ask(String(args.question ?? ""), args.destroys === true)) ? "yes" : "no" };
            queueMicrotask(() => void this.end("done"));
            return { ok: true };
        }
        if (CONFIRM_FIRST.includes(name) && !(await this.ask(String(args.question ?? args.summary ?? name), name === "delete_meeting"))) return { ok: false, error: "the person said no" };
        return this.deps.request("/v1/hey-mivo/tool", { method: "POST", body: { name, arguments: args, surface: this.deps.surface, build: this.deps.build, screen: this.deps.screen() } });
    }

    /// The trigger key ends any conversation; its release ends only a push-to-talk one.
    key(release: boolean): void {
        if (!this.live || (release && this.talk !== "push_to_talk")) return;
        void this.end(release ? "release" : "key");
    }

    /// Another account signed in, or a recording started.
    account_changed(): void {
        if (this.live && this.account !== this.deps.account()) void this.end("account");
    }

    async end(why: string, detail?: string): Promise<void> {
        if (!this.live) return;
        this.live = false;
        this.ended = why;
        const call = this.call;
        this.gen++;
        for (const t of this.timers) clearTimeout(t);
        this.timers = [];
        this.follow_level();
        this.follow_silence();
        this.waiting.clear();
        this.confirm = null;
        try {
            this.channel?.close();
            this.peer?.close();
            for (const t of this.stream?.getTracks() ?? []) t.stop();
            this.meter?.close();
        } catch {
            /* closing what is already gone */
        }
        this.channel = null;
        this.peer = null;
        this.stream = null;
        this.meter = null;
        await this.deps.invoke("dictate_conversation", { call, on: false }).catch((e) => this.deps.report("dictate_conversation", e));
        this.hey(why === "stuck" || why === "failed" ? "failed" : "off", detail ? { why: detail } : {});
    }
}
