import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AskDictation, Downsampler, read_stream, to_pcm16, type Mic, type SocketLike } from "../../src/main/ask";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the Ask screen's audio", () => {
    it.each([
        [-1, -32768],
        [-2, -32768],
        [1, 32767],
        [3, 32767],
        [-0.5, -16384],
        [0.5, 16383],
        [0, 0],
        [Number.NaN, 0],
    ])("%s becomes %i", (x, want) => {
        expect(to_pcm16(Float32Array.of(x))[0]).toBe(want);
    });

    it("averages 48 kHz blocks of 2048 down to 16 kHz, carrying the partial bucket between blocks", () => {
        const d = new Downsampler(48_000);
        const ramp = Float32Array.from({ length: 2048 }, (_v, i) => i);
        const a = d.push(ramp);
        const b = d.push(ramp);
        expect(a.length + b.length).toBe(Math.floor(4096 / 3));
        expect(a[0]).toBe(1); // (0 + 1 + 2) / 3
        expect(a[1]).toBe(4);
        // 2048 = 682 × 3 + 2: the first bucket of the next block holds two old samples and one new.
        expect(b[0]).toBeCloseTo((2046 + 2047 + 0) / 3);
        const odd = new Downsampler(44_100);
        expect(odd.push(new Float32Array(44_100)).length).toBe(16_000);
    });
});

class FakeSocket implements SocketLike {
    readyState = 0;
    binaryType?: string;
    sent: (string | ArrayBuffer)[] = [];
    closed = false;
    onopen: ((e: unknown) => void) | null = null;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onclose: ((e: { code?: number }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    constructor(
        readonly url: string,
        readonly protocols: string[],
    ) {}
    send(data: string | ArrayBuffer): void {
        this.sent.push(data);
    }
    close(): void {
        this.closed = true;
    }
    open(): void {
        this.readyState = 1;
        this.onopen?.({});
    }
    say(m: unknown): void {
        this.onmessage?.({ data: JSON.stringify(m) });
    }
    audio(): number[] {
        return this.sent.filter((x): x is ArrayBuffer => typeof x !== "string").map((b) => b.byteLength / 2);
    }
}

interface Rig {
    d: AskDictation;
    sockets: FakeSocket[];
    requests: { path: string; body: unknown }[];
    outcome: Promise<string>;
    blocks(n: number): void;
    suspend(): void;
    resumes: number[];
}

function rig(ticket: Record<string, unknown> = { engine: "soniox", url: "wss://stt.example/ws", key: "tk", model: "stt-rt", terms: ["Mivo"] }): Rig {
    const sockets: FakeSocket[] = [];
    let cb: (b: Float32Array) => void = () => undefined;
    let state = "running";
    const resumes: number[] = [];
    const mic: Mic = { rate: 48_000, on_block: (f) => (cb = f), state: () => state, resume: () => void resumes.push(Date.now()), close: () => undefined };
    const requests: { path: string; body: unknown }[] = [];
    const d = new AskDictation({
        request: (async (path: string, o: { body?: unknown } = {}) => {
            requests.push({ path, body: o.body ?? null });
            if (path === "/v1/dictate/key") return ticket;
            return { text: "What did we decide?" };
        }) as never,
        socket: (url, protocols) => {
            const s = new FakeSocket(url, protocols);
            sockets.push(s);
            return s;
        },
        mic: async () => mic,
        lang: "pt-br",
        update: () => undefined,
    });
    const outcome = d.done.then((t) => t, (e: Error) => `failed: ${e.message}`);
    const blocks = (n: number): void => {
        for (let i = 0; i < n; i++) cb(new Float32Array(2048).fill(0.1));
    };
    return { d, sockets, requests, outcome, blocks, suspend: () => void (state = "suspended"), resumes };
}

describe("the Ask screen's dictation", () => {
    it("holds audio until the socket opens, sends the configuration first, 1600-sample chunks, then finalizes and cleans the text", async () => {
        const r = rig();
        r.d.start();
        await vi.advanceTimersByTimeAsync(0);
        const s = r.sockets[0]!;
        expect(s.url).toBe("wss://stt.example/ws");
        expect(s.protocols).toEqual(["soniox-api-key", "tk"]);
        r.blocks(6); // 6 × 2048 at 48 kHz = 4096 samples at 16 kHz
        expect(s.sent).toHaveLength(0);
        s.open();
        expect(JSON.parse(s.sent[0] as string)).toEqual({ model: "stt-rt", audio_format: "pcm_s16le", sample_rate: 16000, num_channels: 1, language_hints: ["pt"], enable_language_identification: true, context: { terms: ["Mivo"] } });
        expect(s.audio()).toEqual([1600, 1600]);
        s.say({ tokens: [{ text: "what did", is_final: true }, { text: " we dec", is_final: false }] });
        expect(r.d.final).toBe("what did");
        expect(r.d.guess).toBe(" we dec");
        r.d.stop();
        expect(s.audio()).toEqual([1600, 1600, 896]);
        expect(JSON.parse(s.sent.at(-1) as string)).toEqual({ type: "finalize" });
        s.say({ tokens: [{ text: " we decide", is_final: true }, { text: "<fin>", is_final: true }] });
        expect(await r.outcome).toBe("What did we decide?");
        expect(r.requests.at(-1)).toEqual({ path: "/v1/dictate/clean", body: { text: "what did we decide", language: "pt-br" } });
        expect(s.closed).toBe(true);
    });

    it.each([
        ["another engine", { engine: "whisper", url: "wss://x", key: "k" }, (_r: Rig): void => undefined, 0, "the server named an engine this build does not speak: whisper"],
        ["no socket in 8 s", undefined, (_r: Rig): void => undefined, 8000, "no connection to the speech service within 8 s"],
        ["more than 10 s held", undefined, (r: Rig): void => r.blocks(235), 0, "more audio than can be held before the socket opened"],
        ["an engine error", undefined, (r: Rig): void => (r.sockets[0]!.open(), r.sockets[0]!.say({ error_code: 401, error_message: "bad key" })), 0, "the speech service failed: bad key"],
    ])("%s fails the dictation", async (_name, ticket, act, wait, text) => {
        const r = rig(ticket as Record<string, unknown> | undefined);
        r.d.start();
        await vi.advanceTimersByTimeAsync(0);
        r.blocks(1);
        act(r);
        await vi.advanceTimersByTimeAsync(wait);
        expect(await r.outcome).toBe(`failed: ${text}`);
        expect(r.d.state).toBe("failed");
    });

    it("a silent microphone is nudged every second after 2 s and fails at 5 s", async () => {
        const r = rig();
        r.suspend();
        r.d.start();
        await vi.advanceTimersByTimeAsync(0);
        r.sockets[0]!.open();
        await vi.advanceTimersByTimeAsync(1999);
        expect(r.resumes).toHaveLength(0);
        await vi.advanceTimersByTimeAsync(3001);
        expect(r.resumes.length).toBeGreaterThanOrEqual(3);
        expect(await r.outcome).toBe("failed: the microphone gave no sound within 5 s");
    });

    it("no final marker 5 s after the stop fails it", async () => {
        const r = rig();
        r.d.start();
        await vi.advanceTimersByTimeAsync(0);
        r.sockets[0]!.open();
        r.blocks(2);
        r.d.stop();
        await vi.advanceTimersByTimeAsync(4999);
        expect(r.d.state).toBe("finishing");
        await vi.advanceTimersByTimeAsync(1);
        expect(await r.outcome).toBe("failed: the speech service did not finish within 5 s");
    });
});

describe("the streamed answer", () => {
    it("hands each piece over as it arrives and answers the whole text", async () => {
        vi.useRealTimers();
        const enc = new TextEncoder();
        const body = new ReadableStream<Uint8Array>({
            start(c) {
                c.enqueue(enc.encode("We decided "));
                const euro = enc.encode("€");
                c.enqueue(euro.slice(0, 1)); // a character split between two pieces
                c.enqueue(Uint8Array.of(...euro.slice(1), ...enc.encode(" 40 for the venue.")));
                c.close();
            },
        });
        const pieces: string[] = [];
        const all = await read_stream(new Response(body), (p) => void pieces.push(p));
        expect(all).toBe("We decided € 40 for the venue.");
        expect(pieces.length).toBeGreaterThan(1);
        expect(pieces.join("")).toBe(all);
    });
});
