// What failed in the dictations of the history that gave no text. The pages keep it by history id
// (the newest hundred, in the pages' shared storage), for the row to say what the pill said; the
// program's journal keeps the reason too (handed in with "dictation_settled"), so that another
// window or a browser profile that never saw the failure says the same.
import { read, write } from "../core/storage";
import { is_fail_reason, trouble_sentences, type FailReason, type SoundFate } from "../core/dictation_trouble";

const KEY = "mivo.failed-dictations";
const KEPT = 100;

export interface FailedDictation {
    why: "lost" | "failed";
    reason: FailReason | null;
    sound: SoundFate;
}

function all(): Record<string, FailedDictation> {
    try {
        const v = JSON.parse(read(KEY) ?? "{}") as unknown;
        return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, FailedDictation>) : {};
    } catch {
        return {};
    }
}

export function failed_dictation(id: string): FailedDictation | null {
    const f = all()[id];
    if (!f || (f.why !== "lost" && f.why !== "failed")) return null;
    return { why: f.why, reason: is_fail_reason(f.reason) ? f.reason : null, sound: f.sound };
}

export function note_failed_dictation(id: string, failure: FailedDictation): void {
    const kept = all();
    delete kept[id];
    kept[id] = failure;
    const ids = Object.keys(kept);
    for (const old of ids.slice(0, Math.max(0, ids.length - KEPT))) delete kept[old];
    write(KEY, JSON.stringify(kept));
}

/// A dictation that got its text after all (transcribed again) or left the history.
export function forget_failed_dictation(id: string): void {
    const kept = all();
    if (!(id in kept)) return;
    delete kept[id];
    write(KEY, JSON.stringify(kept));
}

/// What a history row without words says: what the pill said of it, else the reason the journal
/// lists with it (a word the page does not know is passed over), else that its words are lost and
/// whether its sound is kept.
export function row_trouble(id: string, has_sound: boolean, listed_reason: unknown = null): string {
    const f = failed_dictation(id);
    if (f) return trouble_sentences(f.why, f.reason, f.sound).join(" ");
    const reason = is_fail_reason(listed_reason) && listed_reason !== "failed" ? listed_reason : null;
    return trouble_sentences(has_sound ? "lost" : "failed", reason, null).join(" ");
}
