// The Ask screen: a question sent to the service with the answer read as it streams in, and the
// screen's own dictation with the web view's microphone, straight to the speech-to-text engine the
// service names in its ticket.

export const SOCKET_LIMIT_MS = 8000;
export const SOUND_LIMIT_MS = 5000;
export const NUDGE_AFTER_MS = 2000;
export const NUDGE_EVERY_MS = 1000;
export const FIN_LIMIT_MS = 5000;
export const RATE = 16_000;
export const CHUNK_SAMPLES = 1600;
export const HOLD_SAMPLES = 10 * RATE;
export const BLOCK_SAMPLES = 2048;

/// Averages a stream of blocks at `rate` down to 16 kHz; keeps the partial bucket between blocks.
export class Downsampler {
    private readonly step: number;
    private sum = 0;
    private count = 0;
    /// Input samples seen, and the input position where the current bucket ends.
    private seen = 0;
    private edge: number;

    constructor(rate: number) {
        this.step = rate / RATE;
        this.edge = this.step;
    }

    push(block: Float32Array): Float32Array {
        if (this.step <= 1) return Float32Array.from(block);
        const out: number[] = [];
        for (let i = 0; i < block.length; i++) {
            this.sum += block[i]!;
            this.count++;
            this.seen++;
            if (this.seen >= this.edge) {
                out.push(this.sum / this.count);
                this.sum = 0;
                this.count = 0;
                this.edge += this.step;
            }
        }
        return Float32Array.from(out);
    }
}

/// Samples as 16-bit integers: clamped, × 32768 below zero and × 32767 above.
export function to_pcm16(samples: Float32Array): Int16Array {
    const out = new Int16Array(samples.length);
    for (let i = 0; i < samples.length; i++) {
        const s = Math.max(-1, Math.min(1, Number.isFinite(samples[i]!) ? samples[i]! : 0));
        out[i] = s < 0 ? s * 32768 : s * 32767;
    }
    return out;
}

export interface SocketLike {
    readyState: number;
    binaryType?: string;
    send(data: string | ArrayBuffer): void;
    close(code?: number): void;
    onopen: ((e: unknown) => void) | null;
    onmessage: ((e: { data: unknown }) => void) | null;
    onclose: ((e: { code?: number }) => void) | null;
    onerror: ((e: unknown) => void) | null;
}

export interface Mic {
    rate: number;
    /// Blocks of samples as they come.
    on_block(cb: (block: Float32Array) => void): void;
    state(): string;
    resume(): void;
    close(): void;
}

export interface AskDictationDeps {
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }): Promise<T>;
    socket(url: string, protocols: string[]): SocketLike;
    mic(): Promise<Mic>;
    /// The page language's primary subtag.
    lang: string;
    /// The live text: what is final and the engine's current guess.
    update(final: string, guess: string): void;
}

type Ticket = { engine?: unknown; url?: unknown; key?: unknown; model?: unknown; terms?: unknown };

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// One dictation of the Ask screen, from press to the cleaned text.
export class AskDictation {
    final = "";
    guess = "";
    state: "connecting" | "listening" | "finishing" | "done" | "failed" = "connecting";
    error: string | null = null;
    private socket: SocketLike | null = null;
    private open = false;
    private stopping = false;
    private held: Int16Array[] = [];
    private held_samples = 0;
    private pending = new Int16Array(0);
    private mic: Mic | null = null;
    private down: Downsampler | null = null;
    private heard = false;
    private timers: ReturnType<typeof setTimeout>[] = [];
    private nudge: ReturnType<typeof setInterval> | null = null;
    private settle!: (text: string) => void;
    private fail_with!: (e: Error) => void;
    /// The cleaned text, or the failure.
    readonly done: Promise<string>;

    constructor(private readonly deps: AskDictationDeps) {
        this.done = new Promise<string>((ok, fail) => {
            this.settle = ok;
            this.fail_with = fail;
        });
        this.done.catch(() => undefined);
    }

    /// The press: the ticket and the socket, and the microphone, side by side.
    start(): void {
        this.later(SOCKET_LIMIT_MS, () => {
            if (!this.open) this.fail(`no connection to the speech service within ${SOCKET_LIMIT_MS / 1000} s`);
        });
        void this.connect();
        void this.listen();
    }

    private later(ms: number, run: () => void): void {
        this.timers.push(setTimeout(run, ms));
    }

    private async connect(): Promise<void> {
        let t: Ticket;
        try {
            t = await this.deps.request<Ticket>("/v1/dictate/key", { method: "POST" });
        } catch (e) {
            this.fail(text_of(e), e);
            return;
        }
        if (this.over()) return;
        if (t.engine !== "soniox") {
            this.fail(`the server named an engine this build does not speak: ${String(t.engine)}`);
            return;
        }
        const s = this.deps.socket(String(t.url), ["soniox-api-key", String(t.key)]);
        s.binaryType = "arraybuffer";
        this.socket = s;
        s.onopen = () => {
            if (this.over()) return;
            const config: Record<string, unknown> = {
                model: t.model,
                audio_format: "pcm_s16le",
                sample_rate: RATE,
                num_channels: 1,
                language_hints: [this.deps.lang.split("-")[0]],
                enable_language_identification: true,
            };
            if (Array.isArray(t.terms) && t.terms.length) config.context = { terms: t.terms };
            s.send(JSON.stringify(config));
            this.open = true;
            for (const h of this.held) this.feed(h);
            this.held = [];
            this.held_samples = 0;
            if (this.stopping) this.finalize();
        };
        s.onmessage = (e) => this.message(e.data);
        s.onerror = () => undefined;
        s.onclose = () => {
            if (!this.over()) this.fail("the speech service closed the connection");
        };
    }

    private async listen(): Promise<void> {
        let mic: Mic;
        try {
            mic = await this.deps.mic();
        } catch (e) {
            this.fail(`the microphone would not open: ${text_of(e)}`, e);
            return;
        }
        if (this.over()) {
            mic.close();
            return;
        }
        this.mic = mic;
        this.down = new Downsampler(mic.rate);
        if (this.state === "connecting") this.state = "listening";
        const opened = Date.now();
        this.later(SOUND_LIMIT_MS, () => {
            if (!this.heard) this.fail(`the microphone gave no sound within ${SOUND_LIMIT_MS / 1000} s`);
        });
        this.later(NUDGE_AFTER_MS, () => {
            if (this.heard || this.over()) return;
            this.nudge = setInterval(() => {
                if (this.heard || this.over() || Date.now() - opened > SOUND_LIMIT_MS) return;
                if (mic.state() === "suspended") mic.resume();
            }, NUDGE_EVERY_MS);
            if (mic.state() === "suspended") mic.resume();
        });
        mic.on_block((block) => this.block(block));
    }

    private block(block: Float32Array): void {
        if (this.over() || this.stopping || !this.down) return;
        this.heard = true;
        const pcm = to_pcm16(this.down.push(block));
        if (this.open) {
            this.feed(pcm);
            return;
        }
        this.held.push(pcm);
        this.held_samples += pcm.length;
        if (this.held_samples > HOLD_SAMPLES) this.fail("more audio than can be held before the socket opened");
    }

    /// Sends whole chunks of 1600 samples; the rest waits for more (or for the stop).
    private feed(pcm: Int16Array, flush = false): void {
        const all = new Int16Array(this.pending.length + pcm.length);
        all.set(this.pending);
        all.set(pcm, this.pending.length);
        let at = 0;
        while (all.length - at >= CHUNK_SAMPLES || (flush && all.length - at > 0)) {
            const n = Math.min(CHUNK_SAMPLES, all.length - at);
            this.socket!.send(all.slice(at, at + n).buffer);
            at += n;
        }
        this.pending = all.slice(at);
    }

    private message(data: unknown): void {
        if (this.over() || typeof data !== "string") return;
        let m: { tokens?: { text?: unknown; is_final?: unknown }[]; error_code?: unknown; error_message?: unknown };
        try {
            m = JSON.parse(data) as typeof m;
        } catch {
            return;
        }
        if (m.error_code !== undefined && m.error_code !== null) {
            this.fail(`the speech service failed: ${String(m.error_message ?? m.error_code)}`);
            return;
        }
        let guess = "";
        let fin = false;
        for (const t of m.tokens ?? []) {
            const text = typeof t.text === "string" ? t.text : "";
            if (text === "<fin>") {
                fin = true;
                continue;
            }
            if (t.is_final === true) this.final += text;
            else guess += text;
        }
        this.guess = guess;
        this.deps.update(this.final, this.guess);
        if (fin) void this.finish();
    }

    /// The release: the microphone closes, the rest of the audio goes, then the engine finalizes.
    stop(): void {
        if (this.over() || this.stopping) return;
        this.stopping = true;
        this.state = "finishing";
        this.close_mic();
        this.later(FIN_LIMIT_MS, () => {
            if (!this.over()) this.fail(`the speech service did not finish within ${FIN_LIMIT_MS / 1000} s`);
        });
        if (this.open) this.finalize();
    }

    private finalize(): void {
        this.feed(new Int16Array(0), true);
        this.socket!.send(JSON.stringify({ type: "finalize" }));
    }

    private async finish(): Promise<void> {
        const raw = this.final.trim();
        this.end();
        let text = raw;
        if (raw) {
            try {
                const a = await this.deps.request<{ text?: unknown }>("/v1/dictate/clean", { method: "POST", body: { text: raw, language: this.deps.lang } });
                if (typeof a?.text === "string" && a.text.trim()) text = a.text;
            } catch {
                text = raw;
            }
        }
        this.state = "done";
        this.settle(text);
    }

    private over(): boolean {
        return this.state === "done" || this.state === "failed";
    }

    private close_mic(): void {
        this.mic?.close();
        this.mic = null;
        if (this.nudge !== null) clearInterval(this.nudge);
        this.nudge = null;
    }

    private end(): void {
        for (const t of this.timers) clearTimeout(t);
        this.timers = [];
        this.close_mic();
        const s = this.socket;
        this.socket = null;
        if (s) {
            s.onclose = null;
            s.close();
        }
    }

    /// Ends the dictation with `text`; `cause` is the failure of the ticket or the microphone it
    /// comes from, kept for the screen's sentence.
    fail(text: string, cause?: unknown): void {
        if (this.over()) return;
        this.state = "failed";
        this.error = text;
        this.end();
        this.fail_with(cause === undefined ? new Error(text) : new Error(text, { cause }));
    }
}

/// The web view's microphone as blocks of 2048 samples.
export async function web_mic(): Promise<Mic> {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    const ctx = new AudioContext();
    const source = ctx.createMediaStreamSource(stream);
    const node = ctx.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
    let cb: (b: Float32Array) => void = () => undefined;
    node.onaudioprocess = (e) => cb(Float32Array.from(e.inputBuffer.getChannelData(0)));
    source.connect(node);
    node.connect(ctx.destination);
    return {
        rate: ctx.sampleRate,
        on_block: (f) => (cb = f),
        state: () => ctx.state,
        resume: () => void ctx.resume(),
        close: () => {
            node.disconnect();
            source.disconnect();
            for (const t of stream.getTracks()) t.stop();
            void ctx.close();
        },
    };
}

/// Reads a streamed answer as text, handing each new piece over as it arrives.
export async function read_stream(res: Response, piece: (text: string) => void): Promise<string> {
    const reader = res.body?.getReader();
    if (!reader) {
        const all = await res.text();
        piece(all);
        return all;
    }
    const dec = new TextDecoder();
    let all = "";
    for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const text = dec.decode(value, { stream: true });
        if (text) {
            all += text;
            piece(text);
        }
    }
    const tail = dec.decode();
    if (tail) {
        all += tail;
        piece(tail);
    }
    return all;
}
