// The live change channel: one WebSocket to "/v1/live" while signed in, checked every 25 s with
// "ping"/"pong", reconnected with a growing pause; "changed" messages make the page refresh.

export const CHECK_EVERY_MS = 25_000;
export const LATE_TICK_MS = 50_000;
export const PONG_WAIT_MS = 5000;

export interface SocketLike {
    readyState: number;
    protocol?: string;
    send(text: string): void;
    close(code?: number): void;
    onopen: ((e: unknown) => void) | null;
    onmessage: ((e: { data: unknown }) => void) | null;
    onclose: ((e: unknown) => void) | null;
}

export interface LiveDeps {
    base: string;
    token(): string | null;
    make(url: string, protocols: string[]): SocketLike;
    changed(kind: string): void;
    random?: () => number;
}

/// The pause before reconnect number `tries` (from 0).
export function reconnect_ms(tries: number, random: number): number {
    return Math.min(30_000, 1000 * 2 ** Math.min(tries, 5)) * (0.75 + random / 2);
}

export class LiveChannel {
    socket: SocketLike | null = null;
    offset_ms = 0;
    private token_used: string | null = null;
    private awaiting_pong = false;
    private tries = 0;
    private last_tick = 0;
    private timer: ReturnType<typeof setInterval> | null = null;
    private retry: ReturnType<typeof setTimeout> | null = null;
    private opened_at = 0;

    constructor(private readonly deps: LiveDeps) {}

    start(): void {
        this.last_tick = Date.now();
        this.check();
        this.timer ??= setInterval(() => this.tick(), CHECK_EVERY_MS);
    }

    /// Closes the channel for good (the program is gone).
    stop(): void {
        if (this.timer !== null) clearInterval(this.timer);
        if (this.retry !== null) clearTimeout(this.retry);
        this.timer = null;
        this.retry = null;
        const old = this.socket;
        this.socket = null;
        if (old) {
            old.onclose = null;
            old.close(1000);
        }
    }

    /// Every tick checks; a tick more than 50 s late (the machine slept) is no exception.
    private tick(): void {
        this.last_tick = Date.now();
        this.check();
    }

    /// Network return, focus and visibility: check now and give "pong" 5 s.
    nudge(): void {
        this.check();
        if (this.awaiting_pong)
            setTimeout(() => {
                if (this.awaiting_pong) this.socket?.close(4000);
            }, PONG_WAIT_MS);
    }

    check(): void {
        const token = this.deps.token();
        if (!token) {
            const old = this.socket;
            this.socket = null;
            if (old) {
                old.onclose = null;
                old.close(1000);
            }
            return;
        }
        if (this.socket && this.token_used !== token) {
            // Another token: this socket goes and a new one opens at once.
            const old = this.socket;
            this.socket = null;
            old.onclose = null;
            old.close(4002);
        }
        if (!this.socket) return this.connect(token);
        if (this.socket.readyState !== 1) return;
        if (this.awaiting_pong) {
            this.socket.close(4000);
            return;
        }
        this.awaiting_pong = true;
        this.socket.send("ping");
    }

    private connect(token: string): void {
        if (this.retry !== null) return;
        const url = `${this.deps.base.replace(/^http/, "ws")}/v1/live?surface=windows`;
        let s: SocketLike;
        try {
            s = this.deps.make(url, ["mivo-live", token]);
        } catch {
            return this.again();
        }
        this.socket = s;
        this.token_used = token;
        this.awaiting_pong = false;
        this.opened_at = Date.now();
        s.onopen = () => {
            this.tries = 0;
        };
        s.onmessage = (e) => {
            if (typeof e.data !== "string") return;
            if (e.data === "pong") {
                this.awaiting_pong = false;
                return;
            }
            let m: { t?: unknown; at?: unknown; kind?: unknown };
            try {
                m = JSON.parse(e.data) as typeof m;
            } catch {
                return;
            }
            if (m.t === "hello" && typeof m.at === "number") {
                const delay = (Date.now() - this.opened_at) / 2;
                this.offset_ms = m.at + delay - Date.now();
            } else if (m.t === "changed" && typeof m.kind === "string") this.deps.changed(m.kind);
        };
        s.onclose = () => {
            if (this.socket !== s) return;
            this.socket = null;
            this.again();
        };
    }

    private again(): void {
        if (this.retry !== null) return;
        const wait = reconnect_ms(this.tries++, (this.deps.random ?? Math.random)());
        this.retry = setTimeout(() => {
            this.retry = null;
            this.check();
        }, wait);
    }
}
