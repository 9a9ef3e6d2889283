// Dictation as the main page drives it: arming, the ticket for every press (12 s in at most 3 tries),
// the clean-up that must answer by release + 1500 ms, the delivery of finals one at a time, and the
// history upload.
import { read } from "../core/storage";
import { ApiError, is_unanswered } from "./api";
import type { Invoke } from "./recording";

export const TICKET_BUDGET_MS = 12_000;
export const TICKET_TRY_MAX_MS = 6500;
export const TICKET_TRY_MIN_MS = 1000;
export const TICKET_TRIES = 3;
export const CLEAN_DEADLINE_MS = 1500;
export const CLEAN_LIMIT_MS = 5000;
export const WORDS_WAIT_MS = 200;

type Request = <T = unknown>(path: string, opts?: { method?: string; body?: unknown; signal?: AbortSignal }, token?: string) => Promise<T>;

export interface DictationDeps {
    invoke: Invoke;
    emit(event: string, payload: unknown): void;
    request: Request;
    /// The signed-in account id, or null.
    account(): string | null;
    lang: string;
    build: string;
    surface: string;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// A promise's value if it settles within `ms`, else null (a failure is null too).
export function within<T>(p: Promise<T> | null | undefined, ms: number): Promise<T | null> {
    if (!p) return Promise.resolve(null);
    return new Promise((ok) => {
        const timer = setTimeout(() => ok(null), Math.max(0, ms));
        p.then(
            (v) => {
                clearTimeout(timer);
                ok(v);
            },
            () => {
                clearTimeout(timer);
                ok(null);
            },
        );
    });
}

class Timeout extends Error {}

/// A 502 body that says the key could not be made: {code} or {detail: {code}}.
function key_failed(body: unknown): boolean {
    const b = body as { code?: unknown; detail?: { code?: unknown } } | null;
    return b?.code === "dictation_key_failed" || b?.detail?.code === "dictation_key_failed";
}

/// Fetches the dictation ticket: one 12 s budget, at most 3 tries, each limited to
/// max(1000, min(6500, budget left)); only time-outs, unanswered requests and a 502
/// "dictation_key_failed" are tried again, after 500 ms and then 1000 ms.
export async function fetch_ticket(request: Request, body: unknown, now: () => number = Date.now): Promise<{ ticket: Record<string, unknown>; tries: number; ms: number }> {
    const first = now();
    let tries = 0;
    for (;;) {
        tries++;
        const left = TICKET_BUDGET_MS - (now() - first);
        const limit = Math.max(TICKET_TRY_MIN_MS, Math.min(TICKET_TRY_MAX_MS, left));
        const abort = new AbortController();
        const began = now();
        let timer: ReturnType<typeof setTimeout> | undefined;
        try {
            const ticket = await Promise.race([
                request<Record<string, unknown>>("/v1/dictation/key", { method: "POST", body, signal: abort.signal }),
                new Promise<never>((_ok, fail) => {
                    timer = setTimeout(() => {
                        abort.abort();
                        const took = now() - began;
                        fail(new Timeout(`no answer to the dictation key in ${limit} ms${took > limit + 1000 ? ` (${took} ms by the clock)` : ""}`));
                    }, limit);
                }),
            ]);
            clearTimeout(timer);
            return { ticket, tries, ms: now() - first };
        } catch (e) {
            clearTimeout(timer);
            const again =
                e instanceof Timeout ||
                is_unanswered(e) ||
                (e instanceof ApiError && e.status === 502 && key_failed(e.detail));
            const wait = tries === 1 ? 500 : 1000;
            const remaining = TICKET_BUDGET_MS - (now() - first) - wait;
            if (!again || tries >= TICKET_TRIES || remaining < TICKET_TRY_MIN_MS) throw e;
            await new Promise((ok) => setTimeout(ok, wait));
        }
    }
}

const OPENING = /[\s([{"'«‘“„/\-–—@#]$/u;

/// The raw text as pasted after the text before the cursor: a space between, unless the text before
/// ends in white space or an opening mark, or the new text starts with punctuation.
export function joined(before: string | null, text: string): string {
    if (!before || OPENING.test(before) || /^[\p{P}]/u.test(text)) return text;
    return ` ${text}`;
}

interface Press {
    id: number;
    account: string | null;
    epoch: number;
    fellBack: boolean;
    device: string | null;
    before: Promise<{ text?: string } | null>;
    words: Promise<{ words?: string[] } | null>;
}

export interface Settings {
    trigger: boolean;
    mice: number[];
    shortcuts: string[];
    tick: boolean;
    quote: boolean;
}

export function read_settings(): Settings {
    let triggers: { fnOn?: boolean; mice?: number[]; shortcuts?: string[] } = {};
    try {
        triggers = JSON.parse(read("mivo.desktop.dictate.triggers") ?? "{}") as typeof triggers;
    } catch {
        triggers = {};
    }
    return {
        trigger: triggers.fnOn !== false,
        mice: (triggers.mice ?? []).filter((n) => Number.isInteger(n) && n >= 2 && n <= 63),
        shortcuts: (triggers.shortcuts ?? []).slice(0, 7),
        tick: read("mivo.desktop.dictate.tick") === "1",
        quote: read("mivo.desktop.dictate.quote") !== "0",
    };
}

export class Dictation {
    armed = false;
    main_key_heard: boolean | null = null;
    epoch = 0;
    wanted = false;
    largest_press = 0;
    readonly presses = new Map<number, Press>();
    private chain: Promise<void> = Promise.resolve();
    private arming: Promise<void> | null = null;
    private history_timer: ReturnType<typeof setTimeout> | null = null;
    private history_running = false;
    private history_again = false;
    private history_wait = 30_000;
    outcomes: string[] = [];

    constructor(private readonly deps: DictationDeps) {}

    /// Listens to the native dictation events.
    wire(listen: (event: string, handler: (payload: unknown) => void) => void): void {
        listen("dictate-pressed", (p) => void this.pressed(p as Record<string, unknown>));
        listen("dictate-final", (p) => this.final(p as Record<string, unknown>));
        listen("dictate-dropped", (p) => this.presses.delete(Number((p as { id?: unknown })?.id)));
        listen("dictate-failed", (p) => {
            const f = p as { id?: unknown; stage?: unknown; message?: unknown };
            this.deps.report("dictate_failed", `${String(f?.stage)}: ${String(f?.message)}`);
            this.presses.delete(Number(f?.id));
        });
        listen("dictate-kept", (p) => {
            const k = p as { error?: unknown };
            if (k?.error) this.deps.report("dictate_kept", String(k.error));
        });
        this.schedule_history(10_000);
    }

    /// Whether dictation is wanted changed (sign-in, the account's profile, the user's switch).
    set_wanted(wanted: boolean): Promise<void> {
        if (wanted !== this.wanted) {
            this.wanted = wanted;
            this.epoch++;
            this.deps.invoke("dictation_set_owner", { user: wanted ? this.deps.account() : null }).catch((e) => this.deps.report("dictation_set_owner", e));
            if (wanted) this.schedule_history(5000);
        }
        return this.converge();
    }

    /// Brings the native state to the wanted one, one step at a time, until they agree.
    private converge(): Promise<void> {
        if (this.arming) return this.arming;
        this.arming = (async () => {
            try {
                while (this.armed !== this.wanted) {
                    const on = this.wanted;
                    if (on) {
                        this.main_key_heard = await this.deps.invoke<boolean | null>("dictate_arm", { on: true });
                        this.armed = true;
                        await this.send_triggers();
                    } else {
                        await this.deps.invoke("dictate_arm", { on: false });
                        this.armed = false;
                        await this.deps.invoke("dictation_quote", { on: false }).catch(() => false);
                    }
                }
            } catch (e) {
                this.deps.report("dictate_arm", e);
            } finally {
                this.arming = null;
            }
        })();
        return this.arming;
    }

    /// The triggers, the tick and the quote paste, after arming and after each change.
    async send_triggers(): Promise<void> {
        const s = read_settings();
        await this.deps.invoke("dictate_triggers", { fnOn: s.trigger, mice: s.mice, shortcuts: s.shortcuts }).catch((e) => this.deps.report("dictate_triggers", e));
        await this.deps.invoke("dictate_tick", { on: s.tick }).catch((e) => this.deps.report("dictate_tick", e));
        await this.deps.invoke("dictation_quote", { on: this.armed && s.quote }).catch(() => false);
    }

    private async pressed(p: Record<string, unknown>): Promise<void> {
        const id = Number(p.id);
        if (!Number.isFinite(id)) return;
        this.largest_press = Math.max(this.largest_press, id);
        if (p.fellBack) this.deps.report("dictate_fell_back", "the chosen microphone is not connected or would not open; the system default listened");
        const press: Press = {
            id,
            account: this.deps.account(),
            epoch: this.epoch,
            fellBack: p.fellBack === true,
            device: typeof p.device === "string" ? p.device : null,
            before: this.deps.invoke<{ text?: string }>("dictation_before_cursor").catch(() => null),
            words: this.deps.invoke<{ words?: string[] }>("dictation_window_words").catch(() => null),
        };
        this.presses.set(id, press);
        let tries = 0;
        try {
            const got = await fetch_ticket(this.deps.request, { surface: this.deps.surface, build: this.deps.build });
            tries = got.tries;
            const current = press.account === this.deps.account() && press.epoch === this.epoch;
            const words = current ? await within(press.words, WORDS_WAIT_MS - got.ms) : null;
            const terms = current && Array.isArray(words?.words) ? words!.words : [];
            await this.deps.invoke("dictate_connect", { id, ticket: { ...got.ticket, terms }, fallback: this.deps.lang });
        } catch (e) {
            this.deps.report("dictation_key", e, { micOpenMs: p.micOpenMs ?? null, tries });
            this.presses.delete(id);
            await this.deps.invoke("dictate_abandon", { id }).catch(() => undefined);
        }
    }

    /// Finals are finished one after another, in arrival order.
    final(p: Record<string, unknown>): Promise<void> {
        this.chain = this.chain.then(() => this.finish(p)).catch((e) => this.deps.report("dictate_final", e));
        return this.chain;
    }

    private async finish(p: Record<string, unknown>): Promise<void> {
        const id = Number(p.id);
        const press = this.presses.get(id);
        const raw = typeof p.text === "string" ? p.text : "";
        const language = typeof p.language === "string" ? p.language : this.deps.lang;
        const released = typeof p.releasedAt === "number" ? p.releasedAt : Date.now();
        const history = typeof p.historyId === "string" ? p.historyId : null;
        const account = press?.account ?? this.deps.account();
        let outcome = "pasted";
        let cleanup: string | null = null;
        let tripped = false;
        let wait_ms = 0;
        try {
            if (raw.trim() === "") {
                outcome = "empty";
                if (p.silent === true || press?.fellBack || Number(p.heldMs) >= 5000) this.deps.emit("mivo://pill-trouble", { why: "unheard", device: press?.device ?? null });
                return;
            }
            const current = press !== undefined && press.account === this.deps.account() && press.epoch === this.epoch;
            const before = current ? await within(press!.before, 100) : null;
            const words = current ? await within(press!.words, 100) : null;
            const abort = new AbortController();
            const clean = this.deps
                .request<{ text?: string; tripped?: boolean; off?: boolean }>("/v1/dictation/clean", {
                    method: "POST",
                    body: { text: raw, language, surface: this.deps.surface, build: this.deps.build, style: read("mivo.dictation.style"), waited: Date.now() - released, before: before?.text ?? null, screen: words?.words ?? null },
                    signal: abort.signal,
                })
                .catch(() => null);
            const limit = Math.min(CLEAN_LIMIT_MS, released + CLEAN_DEADLINE_MS - Date.now());
            const answer = await within(clean, limit);
            let text: string;
            if (answer) {
                cleanup = answer.off ? "off" : "ran";
                tripped = answer.tripped === true;
                text = answer.text && answer.text.trim() ? answer.text : raw;
            } else {
                abort.abort();
                cleanup = "unreached";
                text = joined(before?.text ?? null, raw);
            }
            if (press && (press.epoch !== this.epoch || !this.wanted)) {
                outcome = "dropped-account";
                return;
            }
            try {
                const d = await this.deps.invoke<{ outcome?: string; waitMs?: number; notAllowed?: boolean }>("dictation_deliver", { text, said: raw, language, releasedAt: released, historyId: history });
                outcome = typeof d?.outcome === "string" ? d.outcome : "pasted";
                wait_ms = Number(d?.waitMs) || 0;
                if (d?.notAllowed) await this.deps.invoke("permissions_open", { key: "accessibility" }).catch(() => undefined);
                if (outcome === "card") this.deps.report("dictation_card", "the text went to the pill's card", { ...d });
            } catch (e) {
                this.deps.report("dictation_deliver", e);
                this.deps.emit("mivo://pill-card", { text });
                outcome = "card";
            }
        } finally {
            this.outcomes.push(outcome);
            this.presses.delete(id);
            await this.deps.invoke("dictate_settled", { id }).catch((e) => this.deps.report("dictate_settled", e));
            if (history) {
                await this.deps
                    .invoke("dictation_settled", { id: history, user: account, measured: { waitMs: wait_ms, cleanup, tripped, outcome } })
                    .catch((e) => this.deps.report("dictation_settled", e));
                this.schedule_history(2000);
            }
        }
    }

    schedule_history(ms: number): void {
        if (this.history_timer !== null) clearTimeout(this.history_timer);
        this.history_timer = setTimeout(() => {
            this.history_timer = null;
            void this.upload_history();
        }, ms);
    }

    /// One run over the unsent history: deletions first, then uploads with their sound.
    async upload_history(): Promise<void> {
        if (this.history_running) {
            this.history_again = true;
            return;
        }
        this.history_running = true;
        let retry = false;
        let next_due: number | null = null;
        try {
            do {
                this.history_again = false;
                const u = await this.deps.invoke<{ deletes?: { id: string; user?: string | null }[]; unsent?: Record<string, unknown>[]; nextDueMs?: number | null }>("dictation_unsent");
                next_due = typeof u?.nextDueMs === "number" ? u.nextDueMs : null;
                for (const d of u?.deletes ?? []) {
                    if (d.user) {
                        try {
                            await this.as(d.user, `/v1/dictations/${encodeURIComponent(d.id)}`, { method: "DELETE" });
                        } catch (e) {
                            const s = e instanceof ApiError ? e.status : 0;
                            if (s === 0 || s >= 500 || [401, 403, 408, 425, 429].includes(s)) {
                                retry = true;
                                continue;
                            }
                            this.deps.report("dictation_delete", e);
                        }
                    }
                    await this.deps.invoke("dictation_mark", { id: d.id, kind: "unsent" }).catch((e) => this.deps.report("dictation_mark", e));
                }
                for (const row of u?.unsent ?? []) {
                    const user = typeof row.user === "string" ? row.user : null;
                    if (!user || !this.holds(user)) continue;
                    let audio: string | null = null;
                    if (typeof row.audio === "string" && row.audio) {
                        try {
                            audio = await this.deps.invoke<string>("dictation_sound", { audio: row.audio });
                        } catch {
                            retry = true;
                            continue;
                        }
                    }
                    const body = { saidAt: row.saidAt, heard: row.heard, pasted: row.pasted, language: row.language, ms: row.ms, waitMs: row.waitMs, cleanup: row.cleanup, tripped: row.tripped, outcome: row.outcome, audio, surface: this.deps.surface };
                    let kind = "uploaded";
                    try {
                        await this.as(user, `/v1/dictations/${encodeURIComponent(String(row.id))}`, { method: "PUT", body });
                    } catch (e) {
                        const s = e instanceof ApiError ? e.status : 0;
                        if (s === 410) kind = "gone";
                        else if (s > 0 && s < 500 && ![401, 403, 408, 425, 429].includes(s)) kind = "refused";
                        else {
                            retry = true;
                            break;
                        }
                    }
                    await this.deps.invoke("dictation_mark", { id: row.id, kind }).catch((e) => this.deps.report("dictation_mark", e));
                }
            } while (this.history_again && !retry);
        } catch (e) {
            this.deps.report("dictation_unsent", e);
            retry = true;
        } finally {
            this.history_running = false;
        }
        if (retry) {
            this.schedule_history(this.history_wait);
            this.history_wait = Math.min(30 * 60_000, this.history_wait * 2);
        } else {
            this.history_wait = 30_000;
            if (next_due !== null) this.schedule_history(Math.max(1000, next_due - Date.now() + 1000));
        }
    }

    private holds(user: string): boolean {
        return user === this.deps.account() || (() => {
            try {
                return typeof (JSON.parse(read("mivo.account-keys") ?? "{}") as Record<string, unknown>)[user] === "string";
            } catch {
                return false;
            }
        })();
    }

    private as(user: string, path: string, opts: { method: string; body?: unknown }): Promise<unknown> {
        if (user === this.deps.account()) return this.deps.request(path, opts);
        const keys = JSON.parse(read("mivo.account-keys") ?? "{}") as Record<string, string>;
        const token = keys[user];
        if (!token) return Promise.reject(new ApiError("this device holds no key to that account", 0));
        return this.deps.request(path, opts, token);
    }
}
