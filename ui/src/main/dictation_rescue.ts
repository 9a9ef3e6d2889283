// The rescue of lost presses: a press that failed before its text ("dictate-failed", or no ticket)
// whose sound the program kept ("dictate-kept") is noted in the history as failed, its sound sent
// with the history upload, and the account asked to transcribe it "again"; words that come back are
// delivered like any final, else the pill and the dictation screen say what failed.
import { disk_full, type DictationTrouble, type FailReason, type SoundFate } from "./dictation_failure";
import { forget_failed_dictation, note_failed_dictation } from "./failed_dictations";
import type { Invoke } from "./recording";

export const KEEP_LOST = 16;
export const RESCUE_UPLOAD_WAIT_MS = 15_000;
export const RESCUE_AGAIN_MS = 30_000;

/// A press lost before its text: whose it was, and at which stage and why it failed.
export interface Lost {
    account: string | null;
    epoch: number;
    stage: string;
    reason: FailReason;
}

/// The release time a history id begins with (hexadecimal Unix milliseconds), else now.
export function released_at(history: string): number {
    const ms = parseInt(history.split("-")[0] ?? "", 16);
    return Number.isFinite(ms) && ms > 0 ? ms : Date.now();
}

/// Keeps at most `n` entries, dropping the oldest.
export function capped<K, V>(m: Map<K, V>, key: K, value: V, n: number): void {
    m.delete(key);
    m.set(key, value);
    while (m.size > n) m.delete(m.keys().next().value as K);
}

export interface RescueDeps {
    invoke: Invoke;
    emit(event: string, payload: unknown): void;
    lang: string;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    history_failed?(history: string, at: number): void;
    history_found?(history: string, text: string, at: number): void;
    /// A request to the service as `user`, the account that made the dictation.
    as(user: string, path: string, opts: { method: string; body?: unknown }): Promise<unknown>;
    /// Whether no press began after `id` (the pill then shows what becomes of it).
    latest(id: number): boolean;
    /// One run over the unsent history (dictation_upload.ts).
    upload_history(): Promise<void>;
    /// The pill and the dictation screen say what failed and what became of the sound.
    tell_failed(reason: FailReason, sound: SoundFate, at: number): void;
    /// What became of a dictation's sound that the program could not keep.
    unkept(history: string): SoundFate | undefined;
    /// The last dictation that failed, for the dictation screen.
    set_trouble(trouble: DictationTrouble): void;
    /// Delivers the words a lost press was transcribed to after all, as its final.
    deliver(id: number, lost: Lost, final: Record<string, unknown>): Promise<void>;
}

export class PressRescue {
    private readonly lost_presses = new Map<number, Lost>();
    private readonly kept_sounds = new Map<number, { history: string; error: string | null }>();
    private readonly audio_arrived = new Set<string>();
    private readonly audio_waiters = new Map<string, () => void>();

    constructor(private readonly deps: RescueDeps) {}

    /// "dictate-kept": the program kept the press's sound in the history (or could not: `error`).
    kept(id: number, history: string, error: string | null): void {
        capped(this.kept_sounds, id, { history, error }, KEEP_LOST);
        this.try_rescue(id);
    }

    /// Whether the program said it kept the sound of the press `id`.
    has_kept(id: number): boolean {
        return this.kept_sounds.has(id);
    }

    /// A press failed before its text ("dictate-failed", or its ticket).
    lost(id: number, account: string | null, epoch: number, stage: string, reason: FailReason): void {
        capped(this.lost_presses, id, { account, epoch, stage, reason }, KEEP_LOST);
        this.try_rescue(id);
    }

    private try_rescue(id: number): void {
        const lost = this.lost_presses.get(id);
        const kept = this.kept_sounds.get(id);
        if (!lost || !kept) return;
        this.lost_presses.delete(id);
        this.kept_sounds.delete(id);
        // Without its sound there is nothing to transcribe again.
        if (kept.error !== null) this.deps.tell_failed(lost.reason, this.deps.unkept(kept.history) ?? (disk_full(kept.error) ? "unkept-full" : "unkept"), released_at(kept.history));
        else void this.rescue(id, kept.history, lost);
    }

    /// The history upload sent a dictation's sound.
    sound_arrived(history: string): void {
        this.audio_arrived.add(history);
        this.audio_waiters.get(history)?.();
    }

    private wait_for_sound(history: string, ms: number): Promise<void> {
        if (this.audio_arrived.has(history)) return Promise.resolve();
        return new Promise((ok) => {
            const timer = setTimeout(() => {
                this.audio_waiters.delete(history);
                ok();
            }, ms);
            this.audio_waiters.set(history, () => {
                clearTimeout(timer);
                this.audio_waiters.delete(history);
                ok();
            });
        });
    }

    /// A lost press whose sound was kept: the history upload first (so the service holds the sound),
    /// then "again", whose text is finished like any final.
    private async rescue(id: number, history: string, lost: Lost): Promise<void> {
        if (this.deps.latest(id)) this.deps.emit("dictate-state", { state: "writing", id });
        // Its row is in the history from now on, saying what failed (what the pill says once nothing
        // could transcribe it again); a text that comes after all takes the row over.
        note_failed_dictation(history, { why: "lost", reason: lost.reason === "failed" ? null : lost.reason, sound: "saved" });
        this.deps.history_failed?.(history, released_at(history));
        const failed = () => {
            this.deps.emit("dictate-state", { state: "failed" });
            this.deps.emit("mivo://pill-trouble", lost.reason === "failed" ? { why: "lost" } : { why: "lost", reason: lost.reason });
            this.deps.set_trouble({ at: released_at(history), reason: lost.reason, sound: "saved", card: false });
        };
        if (!lost.account) {
            failed();
            return;
        }
        await this.deps
            .invoke("dictation_settled", { id: history, user: lost.account, measured: { waitMs: 0, cleanup: null, tripped: null, outcome: "failed", ...(lost.reason === "failed" ? {} : { reason: lost.reason }) } })
            .catch((e) => this.deps.report("dictation_settled", e));
        // Out of the service's reach, or with no speech recognition there, nothing can transcribe it
        // again now: it is told at once, and its sound waits in the history to be sent.
        if (lost.reason === "offline" || lost.reason === "no-speech") {
            failed();
            return;
        }
        const arrived = this.wait_for_sound(history, RESCUE_UPLOAD_WAIT_MS);
        void this.deps.upload_history();
        await arrived;
        type Again = { dictation?: { again?: { heard?: unknown; language?: unknown; engine?: unknown } } } | null;
        let answer = null as Again;
        try {
            const call = this.deps.as(lost.account, `/v1/dictations/${encodeURIComponent(history)}/again`, { method: "POST" }) as Promise<Again>;
            let timer: ReturnType<typeof setTimeout> | undefined;
            answer = await Promise.race([
                call,
                new Promise<never>((_ok, fail) => {
                    timer = setTimeout(() => fail(new Error(`the account did not read the sound within ${RESCUE_AGAIN_MS / 1000} s`)), RESCUE_AGAIN_MS);
                }),
            ]).finally(() => clearTimeout(timer));
        } catch (e) {
            this.deps.report("dictation_again", e, { stage: lost.stage });
        }
        const again = answer?.dictation?.again;
        const heard = typeof again?.heard === "string" ? again.heard : "";
        if (!heard.trim()) {
            failed();
            return;
        }
        await this.deps.deliver(id, lost, {
            id,
            text: heard,
            language: typeof again?.language === "string" ? again.language : this.deps.lang,
            engine: typeof again?.engine === "string" ? again.engine : "again",
            releasedAt: Date.now(),
            historyId: history,
            rescued: true,
        });
        // Its row in the history takes the words it was transcribed to after all.
        forget_failed_dictation(history);
        this.deps.history_found?.(history, heard, released_at(history));
    }
}
