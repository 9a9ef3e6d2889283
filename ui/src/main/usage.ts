// Usage events and error reports: events wait in local storage and go to "/v1/usage" in batches;
// a failure of a release build becomes an event, an "$exception" event and a "/v1/diag" report.
import { read, remove, write } from "../core/storage";
import { service_words } from "./service_words";

export const QUEUE_KEY = "mivo.ph.queue";
export const ANON_KEY = "mivo.ph.anon";
export const SESSION_KEY = "mivo.ph.session";
export const QUEUE_MAX = 100;
export const BATCH_AT = 10;
export const BATCH_AFTER_MS = 5000;
export const SESSION_IDLE_MS = 30 * 60_000;
export const BEACON_MAX_BYTES = 60_000;
export const DIAG_MAX = 4000;
/// How many bytes (UTF-8) of a failure's text a report keeps.
export const REPORT_WORDS_MAX = 2000;
const SURFACES = ["ios", "android", "web", "watch", "macos", "windows"];

export interface UsageEvent {
    event: string;
    properties: Record<string, unknown>;
    timestamp: string;
}

export interface UsageDeps {
    base: string;
    /// The project key; without it (or without a base) nothing is sent.
    key: string;
    build: string;
    surface: string;
    lang: string;
    theme(): string;
    /// The signed-in account id, or null.
    account(): string | null;
    post(path: string, body: unknown): Promise<{ status: number; text: string }>;
    /// Sends text at once as the page goes away; false when it could not be queued.
    beacon?(url: string, text: string): boolean;
    /// A keep-alive request for the same.
    keepalive?(url: string, text: string): void;
    uuid(): string;
    warn?(text: string): void;
}

/// An event property as sent: texts cut to 200 characters with "…", non-finite numbers as null.
function clean_value(v: unknown): unknown {
    if (typeof v === "string") return v.length > 200 ? `${v.slice(0, 200)}…` : v;
    if (typeof v === "number") return Number.isFinite(v) ? v : null;
    return v;
}

export function clean_props(props: Record<string, unknown>): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(props)) {
        if (v === undefined) continue;
        if (k === "surface" && !SURFACES.includes(String(v))) continue;
        out[k] = clean_value(v);
    }
    return out;
}

function read_queue(): UsageEvent[] {
    try {
        const v = JSON.parse(read(QUEUE_KEY) ?? "[]") as unknown;
        return Array.isArray(v) ? (v as UsageEvent[]) : [];
    } catch {
        return [];
    }
}

function save_queue(q: UsageEvent[]): void {
    write(QUEUE_KEY, JSON.stringify(q.slice(-QUEUE_MAX)));
}

export class Usage {
    private timer: ReturnType<typeof setTimeout> | null = null;
    private sending = false;
    private refused_told = false;

    constructor(private readonly deps: UsageDeps) {}

    get enabled(): boolean {
        return this.deps.key !== "" && this.deps.base !== "";
    }

    anon_id(): string {
        let id = read(ANON_KEY);
        if (!id) {
            id = `anon_${this.deps.uuid()}`;
            write(ANON_KEY, id);
        }
        return id;
    }

    /// The session id, renewed after 30 minutes without events.
    private session_id(now: number): string {
        type Held = { id?: string; at?: number } | null;
        let s = null as Held;
        try {
            s = JSON.parse(read(SESSION_KEY) ?? "null") as Held;
        } catch {
            s = null;
        }
        const id = s && typeof s.id === "string" && typeof s.at === "number" && now - s.at < SESSION_IDLE_MS ? s.id : this.deps.uuid();
        write(SESSION_KEY, JSON.stringify({ id, at: now }));
        return id;
    }

    capture(event: string, props: Record<string, unknown> = {}, distinct?: string): void {
        if (!this.enabled) return;
        const now = Date.now();
        const properties = {
            distinct_id: distinct ?? this.deps.account() ?? this.anon_id(),
            $session_id: this.session_id(now),
            $process_person_profiles: true,
            $lib: "mivo",
            $lib_version: this.deps.build,
            build: this.deps.build,
            surface: this.deps.surface,
            lang: this.deps.lang,
            theme: this.deps.theme(),
            ...clean_props(props),
        };
        const q = read_queue();
        q.push({ event, properties, timestamp: new Date(now).toISOString() });
        save_queue(q);
        if (q.length >= BATCH_AT) void this.flush();
        else if (this.timer === null) this.timer = setTimeout(() => void this.flush(), BATCH_AFTER_MS);
    }

    /// Links the anonymous id to the account that signed in.
    identify(account: string): void {
        this.capture("$identify", { $anon_distinct_id: this.anon_id(), $set: { surface: this.deps.surface, build: this.deps.build, lang: this.deps.lang, theme: this.deps.theme() } }, account);
    }

    /// A new anonymous id after signing out.
    signed_out(): void {
        remove(ANON_KEY);
        this.anon_id();
    }

    /// Sends what waits. A 4xx other than 408 and 429 drops the batch; other failures put it back.
    async flush(): Promise<void> {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
        if (!this.enabled || this.sending) return;
        const batch = read_queue();
        if (batch.length === 0) return;
        save_queue([]);
        this.sending = true;
        let put_back = false;
        try {
            const a = await this.deps.post("/v1/usage", { api_key: this.deps.key, batch });
            if (a.status >= 400 && a.status < 500 && a.status !== 408 && a.status !== 429) {
                if (!this.refused_told) this.deps.warn?.(`usage batch refused: ${a.status} ${a.text.slice(0, 300)}`);
                this.refused_told = true;
            } else if (a.status < 200 || a.status >= 300) put_back = true;
        } catch {
            put_back = true;
        } finally {
            this.sending = false;
        }
        if (put_back) {
            save_queue([...batch, ...read_queue()]);
            if (this.timer === null) this.timer = setTimeout(() => void this.flush(), BATCH_AFTER_MS);
        }
    }

    /// The page is hidden or closing: everything at once, with a beacon or a keep-alive request.
    flush_now(): void {
        if (!this.enabled) return;
        const batch = read_queue();
        if (batch.length === 0) return;
        const text = JSON.stringify({ api_key: this.deps.key, batch });
        const url = `${this.deps.base}/v1/usage`;
        if (this.deps.beacon?.(url, text)) {
            save_queue([]);
            return;
        }
        if (new TextEncoder().encode(text).length < BEACON_MAX_BYTES && this.deps.keepalive) {
            this.deps.keepalive(url, text);
            save_queue([]);
        }
    }
}

/// A release build: all digits, or the version, "-" and 7 to 40 hexadecimal digits.
export function is_release(build: string): boolean {
    return /^\d+$/.test(build) || /^\d+(\.\d+)*-[0-9a-f]{7,40}$/.test(build);
}

export interface Frame {
    platform: "web:javascript";
    lang: "javascript";
    function: string;
    filename: string;
    lineno: number;
    colno: number;
    in_app: true;
    resolved: false;
}

/// Stack frames from a script error's stack text ("at f (url:l:c)" and "f@url:l:c").
export function frames_of(stack: string | undefined): Frame[] {
    const out: Frame[] = [];
    for (const line of (stack ?? "").split("\n")) {
        const m = /^\s*at (?:(.*?) \()?(.+?):(\d+):(\d+)\)?\s*$/.exec(line) ?? /^\s*(.*?)@(.+?):(\d+):(\d+)\s*$/.exec(line);
        if (!m) continue;
        let filename = m[2]!;
        try {
            filename = new URL(filename).pathname;
        } catch {
            /* a path already */
        }
        out.push({ platform: "web:javascript", lang: "javascript", function: (m[1] || "?").slice(0, 200), filename, lineno: Number(m[3]), colno: Number(m[4]), in_app: true, resolved: false });
    }
    return out;
}

export interface ReporterDeps {
    usage: Usage;
    build: string;
    post(path: string, body: unknown): Promise<unknown>;
    /// Whether the signed-in account's region is the EU.
    eu(): boolean;
    random_hex(n: number): string;
    console(text: string, props: Record<string, unknown>): void;
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// Error reports: release builds report to the service, others write to the console.
export class Reporter {
    constructor(private readonly deps: ReporterDeps) {}

    report(place: string, e: unknown, props: Record<string, unknown> = {}, handled = true): string | null {
        // What a failure says may be the service's (or anyone's) words: it is kept and sent without
        // markup, escapes or control characters, and bounded.
        const text = service_words(text_of(e), REPORT_WORDS_MAX);
        const status = (e as { status?: unknown } | null)?.status;
        if (status === 401 || text === "not signed in") return null;
        if (!is_release(this.deps.build)) {
            this.deps.console(`[mivo] ${place}: ${text}`, props);
            return null;
        }
        const id = this.deps.random_hex(16);
        const usage = this.deps.usage;
        usage.capture(place, { ...props, message: text, report_id: id });
        usage.capture("$exception", {
            $exception_list: [
                {
                    type: e instanceof Error ? e.name : "Error",
                    value: text,
                    mechanism: { handled, synthetic: false },
                    stacktrace: { type: "raw", frames: frames_of(e instanceof Error ? e.stack : undefined) },
                },
            ],
            $exception_fingerprint: `mivo:${place}`,
            $exception_level: handled ? "warning" : "error",
            report_id: id,
        });
        if (!handled) void usage.flush();
        const detail = `${text}\n${JSON.stringify(props)}`;
        const body: Record<string, unknown> = { kind: place, detail: detail.slice(0, DIAG_MAX), build: this.deps.build };
        if (this.deps.eu()) body.region = "eu";
        this.deps.post("/v1/diag", body).catch(() => this.deps.console(`[mivo] ${place}: ${text}`, props));
        return id;
    }
}
