// The page's own requests to the service: token choice, busy retries, the 401 sign-out and the
// service failure ApiError.
import { read, write } from "../core/storage";
import { service_words } from "./service_words";
import { account_keys, clear_session, load_session, note_owner, parked_owners, set_account_keys, type Session } from "./session";

export class ApiError extends Error {
    override name = "ApiError";
    constructor(
        message: string,
        readonly status: number,
        readonly detail: unknown = null,
        /// The request got no answer at all (network down, aborted, timed out).
        readonly unanswered = false,
        /// When the service said to ask again (its Retry-After, or the busy answer's `retryAfter`),
        /// in seconds from the answer; null when it did not say.
        readonly retry_after: number | null = null,
    ) {
        super(message);
    }
}

export function is_unanswered(e: unknown): boolean {
    return e instanceof ApiError && e.unanswered;
}

export type AnswerKind = "json" | "blob" | "stream";

export interface RequestOptions {
    method?: string;
    body?: unknown;
    headers?: Record<string, string>;
    signal?: AbortSignal;
}

export interface ApiDeps {
    base: string;
    lang: string;
    fetch: (url: string, init: RequestInit) => Promise<Response>;
    sleep?: (ms: number) => Promise<void>;
    random?: () => number;
    /// Called when a 401 ended the current session.
    session_lost?: () => void;
    /// Counted: path with ids as ":id", tries, outcome, waited ms.
    count?: (name: string, props: Record<string, unknown>) => void;
    /// Whether a meeting waits in the upload queue (its owner is then not changed by a lookup).
    queued?: (meeting: string) => boolean;
}

const BUSY_PLAIN_MAX_MS = 5000;
const BUSY_MOVING_MAX_MS = 60_000;
const BUSY_MOVING_TOTAL_MS = 600_000;

/// The path with its ids replaced by ":id" (for counting).
export function path_shape(path: string): string {
    return path
        .split("?")[0]!
        .split("/")
        .map((seg) => (/^[0-9a-f-]{8,}$/i.test(seg) || /^\d+$/.test(seg) || /[0-9]/.test(seg) && seg.length >= 12 ? ":id" : seg))
        .join("/");
}

function meeting_of(path: string): string | null {
    const m = /^\/v1\/recordings\/([^/?]+)/.exec(path);
    return m ? decodeURIComponent(m[1]!) : null;
}

function is_read(method: string): boolean {
    return method === "GET" || method === "HEAD";
}

/// The seconds a Retry-After header asks to wait: a whole number of seconds, or an HTTP date (the
/// time until it, at least 0); null for anything else.
export function retry_after_seconds(header: string | null, now_ms: number): number | null {
    const h = (header ?? "").trim();
    if (/^\d{1,9}$/.test(h)) return Number(h);
    if (!/[a-z]/i.test(h)) return null;
    const at = Date.parse(h);
    return Number.isFinite(at) ? Math.max(0, Math.ceil((at - now_ms) / 1000)) : null;
}

/// The message of a failed answer: the JSON `error` text, else the body, as the service's words
/// (no markup, escapes or control characters, at most 300 bytes); "HTTP " and the status when no
/// words are left. The `error` of the kept JSON is those words too. The wait the service asked for
/// is the Retry-After header's, else the JSON `retryAfter` (seconds).
export function failure_of(status: number, text: string, retry_after: number | null = null): ApiError {
    let detail: unknown = null;
    try {
        detail = JSON.parse(text);
    } catch {
        detail = null;
    }
    const has_error = typeof detail === "object" && detail !== null && typeof (detail as { error?: unknown }).error === "string";
    const words = service_words(has_error ? ((detail as { error: string }).error) : text);
    if (has_error) (detail as { error: string }).error = words;
    let wait = retry_after;
    const said = typeof detail === "object" && detail !== null ? Number((detail as { retryAfter?: unknown }).retryAfter) : NaN;
    if (wait === null && Number.isFinite(said) && said > 0) wait = said;
    return new ApiError(words || `HTTP ${status}`, status, detail, false, wait);
}

export class Api {
    /// The accounts the service listed for this person (GET /v1/accounts).
    listed = new Set<string>();
    private readonly sleep: (ms: number) => Promise<void>;
    private readonly random: () => number;

    constructor(private readonly deps: ApiDeps) {
        this.sleep = deps.sleep ?? ((ms) => new Promise((ok) => setTimeout(ok, ms)));
        this.random = deps.random ?? Math.random;
    }

    get base(): string {
        return this.deps.base;
    }

    session(): Session | null {
        return load_session();
    }

    current_token(): string | null {
        return this.session()?.token ?? null;
    }

    /// The token a request without an explicit one uses.
    token_for(path: string, method: string): string {
        const current = this.current_token();
        const meeting = meeting_of(path);
        if (meeting !== null) {
            const owner = parked_owners()[meeting];
            const me = this.session()?.user.id;
            if (owner !== undefined && owner !== me) {
                const held = account_keys()[owner];
                if (held) return held;
                if (!is_read(method)) {
                    if (this.listed.has(owner)) throw new ApiError("this device holds no key to the account that recorded it", 0);
                }
            }
        }
        if (!current) throw new ApiError("not signed in", 0);
        return current;
    }

    /// Sends with the token of a named account.
    as_account<T = unknown>(account: string, path: string, opts: RequestOptions = {}, kind: AnswerKind = "json"): Promise<T> {
        const s = this.session();
        const token = s && s.user.id === account ? s.token : account_keys()[account];
        if (!token) return Promise.reject(new ApiError("this device holds no key to that account", 0));
        return this.request<T>(path, opts, kind, token);
    }

    /// Sends without any token (min-build, diag, usage, shared, join).
    bare<T = unknown>(path: string, opts: RequestOptions = {}, kind: AnswerKind = "json"): Promise<T> {
        return this.send<T>(path, opts, kind, null, false);
    }

    async request<T = unknown>(path: string, opts: RequestOptions = {}, kind: AnswerKind = "json", token?: string): Promise<T> {
        const method = (opts.method ?? "GET").toUpperCase();
        const explicit = token !== undefined;
        const used = token ?? this.token_for(path, method);
        try {
            return await this.send<T>(path, opts, kind, used, true);
        } catch (e) {
            const meeting = meeting_of(path);
            if (!(e instanceof ApiError) || e.status !== 404 || explicit || !is_read(method) || meeting === null) throw e;
            if (Object.keys(account_keys()).length === 0) throw e;
            // The meeting may belong to another of the person's accounts.
            const current = this.current_token();
            if (!current) throw e;
            let owner: string | null = null;
            try {
                const who = await this.send<{ account?: unknown }>(`/v1/accounts/for/${encodeURIComponent(meeting)}`, {}, "json", current, true);
                owner = typeof who.account === "string" ? who.account : null;
            } catch {
                throw e;
            }
            const other = owner ? account_keys()[owner] : undefined;
            if (!owner || !other || other === used) throw e;
            const answer = await this.send<T>(path, opts, kind, other, true);
            if (!this.deps.queued?.(meeting)) note_owner(meeting, owner);
            return answer;
        }
    }

    private async send<T>(path: string, opts: RequestOptions, kind: AnswerKind, token: string | null, check_auth: boolean): Promise<T> {
        const method = (opts.method ?? "GET").toUpperCase();
        const headers: Record<string, string> = {};
        if (token) headers.authorization = `Bearer ${token}`;
        headers["x-mivo-lang"] = this.deps.lang;
        const form = typeof FormData !== "undefined" && opts.body instanceof FormData;
        let body: BodyInit | undefined;
        if (opts.body !== undefined && opts.body !== null) {
            if (form || opts.body instanceof Blob || typeof opts.body === "string") body = opts.body as BodyInit;
            else body = JSON.stringify(opts.body);
            if (!form) headers["content-type"] = "application/json";
        }
        Object.assign(headers, opts.headers ?? {});
        const url = this.deps.base + path;
        let tries = 0;
        let busy = 0;
        let waited = 0;
        let res: Response;
        for (;;) {
            tries++;
            try {
                res = await this.deps.fetch(url, { method, headers, body, signal: opts.signal });
            } catch (e) {
                throw new ApiError(`the service did not answer: ${service_words(e instanceof Error ? e.message : String(e))}`, 0, null, true);
            }
            if (res.status !== 503) break;
            const info = await busy_info(res.clone());
            if (!info) break;
            const raw = info.retry_after * 1000 * (0.5 + this.random());
            let wait: number;
            if (info.moving) {
                wait = Math.min(BUSY_MOVING_MAX_MS, raw);
                if (waited + wait > BUSY_MOVING_TOTAL_MS) break;
            } else {
                if (!is_read(method) || busy >= 2) break;
                wait = Math.min(BUSY_PLAIN_MAX_MS, raw);
            }
            busy++;
            waited += wait;
            await this.sleep(wait);
        }
        if (tries > 1) this.deps.count?.("service_busy", { path: path_shape(path), tries, ok: res.ok, waitedMs: Math.round(waited) });
        const region = res.headers.get("x-mivo-region");
        if (region && token && token === this.current_token()) write("mivo.region", JSON.stringify({ key: token.slice(-16), region }));
        if (res.status === 401 && check_auth && token) this.signed_out(token);
        if (!res.ok) throw failure_of(res.status, await res.text().catch(() => ""), retry_after_seconds(res.headers.get("retry-after"), Date.now()));
        if (kind === "stream") return res as unknown as T;
        if (kind === "blob") return (await res.blob()) as unknown as T;
        const text = await res.text();
        if (text.trim() === "") return {} as T;
        try {
            return JSON.parse(text) as T;
        } catch {
            throw new ApiError(`the service's answer is not JSON: ${service_words(text)}`, res.status);
        }
    }

    /// A 401 the program met with this key (starting a link or a pairing): as a 401 on a request of
    /// the page's own.
    key_refused(token: string): void {
        this.signed_out(token);
    }

    /// A 401 forgets the token: another account's key goes; the current token ends the session.
    private signed_out(token: string): void {
        if (token === this.current_token()) {
            clear_session();
            this.deps.session_lost?.();
            return;
        }
        const keys = account_keys();
        let changed = false;
        for (const [k, t] of Object.entries(keys))
            if (t === token) {
                delete keys[k];
                changed = true;
            }
        if (changed) set_account_keys(keys);
    }
}

async function busy_info(res: Response): Promise<{ retry_after: number; moving: boolean } | null> {
    try {
        const v = (await res.json()) as { code?: unknown; retryAfter?: unknown; moving?: unknown };
        if (typeof v !== "object" || v === null || v.code !== "busy") return null;
        const n = Number(v.retryAfter);
        return { retry_after: Number.isFinite(n) && n > 0 ? n : 1, moving: String(v.moving) === "true" };
    } catch {
        return null;
    }
}

/// The region stored for the current token, if any.
export function region_of(token: string): string | null {
    try {
        const v = JSON.parse(read("mivo.region") ?? "null") as { key?: string; region?: string } | null;
        return v && v.key === token.slice(-16) && typeof v.region === "string" ? v.region : null;
    } catch {
        return null;
    }
}
