// Actions on one dictation of the history screen: transcribing its sound again on the service,
// teaching the account's vocabulary a word the engine got wrong, and the context a report of the
// dictation carries. The kept sound reaches the service through the history upload, so both the
// transcription and the report run that upload first.
import { ApiError } from "./api";
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { service_reason } from "./service_failure";

/// How long the service may take to read the sound again.
export const AGAIN_LIMIT_MS = 30_000;

type Request = <T = unknown>(path: string, opts?: { method?: string; body?: unknown; signal?: AbortSignal }) => Promise<T>;

export interface HistoryRow {
    id: string;
    at?: number;
    text?: string | null;
    heard?: string | null;
    audio?: unknown;
    phone?: true;
    /// Why it gave no text, as the journal lists it (a word of the pages').
    reason?: unknown;
}

export interface HistoryActionsDeps {
    request: Request;
    /// One run of the dictation history upload (it sends unsent dictations with their kept sound).
    upload(): Promise<void>;
    changed(): void;
    report(place: string, e: unknown): void;
}

export interface HeardAgain {
    heard: string;
    language: string | null;
    engine: string | null;
    fresh: boolean;
}

/// The failure code the service gives a refused "again": {code}, {detail: {code}} or {error: {code}}.
function code_of(e: unknown): string | null {
    if (!(e instanceof ApiError)) return null;
    const d = e.detail as { code?: unknown; detail?: { code?: unknown } } | null;
    const code = d?.code ?? d?.detail?.code;
    return typeof code === "string" ? code : null;
}

const AGAIN_FAILURES: Record<string, StringKey> = {
    no_dictation: "againNoDictation",
    no_audio: "againNoAudio",
    audio_removed: "againAudioRemoved",
    again_empty: "againEmpty",
    dictate_bounded: "againBounded",
    again_failed: "againFailed",
};

/// Our own failure of an "again" the service did not answer in time.
const AGAIN_SLOW = `the service did not read the sound within ${AGAIN_LIMIT_MS / 1000} s`;

/// The sentence shown for a failed "again": the service's code in words, a service that took too
/// long, else what was not done and why.
export function again_failure_text(e: unknown): string {
    const code = code_of(e);
    const key = code ? AGAIN_FAILURES[code] : undefined;
    if (key) return t(key);
    if (e instanceof Error && !(e instanceof ApiError) && e.message === AGAIN_SLOW) return t("againSlow");
    return `${t("againNotDone")} ${service_reason(e)}`;
}

/// The words of a dictation a correction can start from: split at white space, without the
/// punctuation around them, each once, in order.
export function words_of(text: string | null | undefined): string[] {
    const out: string[] = [];
    for (const raw of (text ?? "").split(/\s+/)) {
        const w = raw.replace(/^[\p{P}\p{S}]+|[\p{P}\p{S}]+$/gu, "");
        if (w && !out.includes(w)) out.push(w);
    }
    return out;
}

export class HistoryActions {
    /// Per dictation: the step that runs now (shown as progress) and the last outcome.
    readonly busy = new Map<string, string>();
    readonly outcome = new Map<string, { ok: boolean; text: string }>();
    /// Per dictation: what the service heard when it transcribed the sound again.
    readonly heard_again = new Map<string, HeardAgain>();
    /// The correction being typed: the dictation, the word as heard and the word as it is written.
    correcting: { id: string; heard: string; written: string } | null = null;

    constructor(private readonly deps: HistoryActionsDeps) {}

    private step(id: string, text: string | null): void {
        if (text === null) this.busy.delete(id);
        else this.busy.set(id, text);
        this.deps.changed();
    }

    private done(id: string, ok: boolean, text: string): void {
        this.busy.delete(id);
        this.outcome.set(id, { ok, text });
        this.deps.changed();
    }

    /// Makes sure the kept sound of a dictation of this computer has been offered to the service.
    private async send_sound(row: HistoryRow): Promise<void> {
        if (row.phone || !row.audio) return;
        this.step(row.id, t("sendingSound"));
        await this.deps.upload().catch((e) => this.deps.report("dictation_upload", e));
    }

    /// Asks the service to transcribe the dictation's sound again; the text it heard is shown beside
    /// the dictation.
    async again(row: HistoryRow): Promise<HeardAgain | null> {
        if (this.busy.has(row.id)) return null;
        this.outcome.delete(row.id);
        await this.send_sound(row);
        this.step(row.id, t("transcribingAgain"));
        const stop = new AbortController();
        let timer: ReturnType<typeof setTimeout> | undefined;
        type Answer = { dictation?: { again?: { heard?: unknown; language?: unknown; engine?: unknown } }; fresh?: unknown };
        try {
            const answer = await Promise.race([
                this.deps.request<Answer>(`/v1/dictations/${encodeURIComponent(row.id)}/again`, { method: "POST", signal: stop.signal }),
                new Promise<never>((_ok, fail) => {
                    timer = setTimeout(() => {
                        stop.abort();
                        fail(new Error(AGAIN_SLOW));
                    }, AGAIN_LIMIT_MS);
                }),
            ]).finally(() => clearTimeout(timer));
            const a = answer?.dictation?.again;
            const heard = typeof a?.heard === "string" ? a.heard : "";
            if (!heard.trim()) {
                this.done(row.id, false, t("againEmpty"));
                return null;
            }
            const result: HeardAgain = {
                heard,
                language: typeof a?.language === "string" ? a.language : null,
                engine: typeof a?.engine === "string" ? a.engine : null,
                fresh: answer?.fresh === true,
            };
            this.heard_again.set(row.id, result);
            this.done(row.id, true, t("transcribedAgain"));
            return result;
        } catch (e) {
            this.deps.report("dictation_again", e);
            this.done(row.id, false, again_failure_text(e));
            return null;
        }
    }

    start_correction(row: HistoryRow): void {
        const words = words_of(row.text ?? row.heard);
        this.correcting = { id: row.id, heard: words[0] ?? "", written: "" };
        this.outcome.delete(row.id);
        this.deps.changed();
    }

    cancel_correction(): void {
        this.correcting = null;
        this.deps.changed();
    }

    /// Adds the corrected word to the account's vocabulary, so later dictations write it so.
    async correct(id: string, heard: string, written: string): Promise<boolean> {
        const h = heard.trim();
        const w = written.trim();
        if (!h || !w) {
            this.done(id, false, t("pickWord"));
            return false;
        }
        if (h === w) {
            this.done(id, false, t("wordAlready"));
            return false;
        }
        if (this.busy.has(id)) return false;
        this.step(id, t("savingWord"));
        try {
            await this.deps.request("/v1/me/dictation/settings", { method: "PUT", body: { addWord: { heard: h, written: w, learned: false } } });
            if (this.correcting?.id === id) this.correcting = null;
            this.done(id, true, t("willWrite", { written: w, heard: h }));
            return true;
        } catch (e) {
            this.deps.report("dictation_correct", e);
            this.done(id, false, `${t("wordNotSaved")} ${service_reason(e)}`);
            return false;
        }
    }

    /// Before a report of this dictation: its kept sound goes to the service (so the report can be
    /// followed up), then the lines that name the dictation in the report's crumbs.
    async report_context(row: HistoryRow): Promise<string[]> {
        await this.send_sound(row);
        this.step(row.id, null);
        const lines = [`dictation ${row.id}${row.phone ? " (phone)" : ""}`];
        if (row.text) lines.push(`dictation written: ${row.text}`);
        if (row.heard) lines.push(`dictation heard: ${row.heard}`);
        const again = this.heard_again.get(row.id);
        if (again) lines.push(`dictation heard again: ${again.heard}`);
        return lines;
    }
}
