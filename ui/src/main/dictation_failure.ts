// What failed in a dictation, read from the program's events and the page's own ticket failures: the
// program names the cause beside the stage of "dictate-failed"; nothing here reads a failure's text
// for its meaning, only the kind the program puts in a fixed place.
import { is_fail_reason, type FailReason, type SoundFate } from "../core/dictation_trouble";
import { ApiError, is_unanswered } from "./api";

export { is_fail_reason, reason_text, sound_text, type FailReason, type SoundFate } from "../core/dictation_trouble";

/// Without a cause (an older program), the stage says what it can.
const BY_STAGE: Readonly<Record<string, FailReason>> = {
    mic: "microphone",
    key: "no-key",
    connect: "unreachable",
    send: "broken",
    receive: "broken",
    engine: "refused",
    finish: "silent",
};

/// The reason of a "dictate-failed" payload {stage, cause}.
export function reason_of_failed(p: unknown): FailReason {
    const f = (p ?? {}) as { stage?: unknown; cause?: unknown };
    if (is_fail_reason(f.cause)) return f.cause;
    return (typeof f.stage === "string" && BY_STAGE[f.stage]) || "failed";
}

/// The code a service answer names, in its body ({code}) or its detail ({detail: {code}}).
function code_of(detail: unknown): unknown {
    const d = detail as { code?: unknown; detail?: { code?: unknown } | null } | null;
    return d?.code ?? d?.detail?.code;
}

/// The reason of a ticket that could not be had: the service out of reach (or silent), a service
/// without speech recognition to hand the dictation to (503 "no_stt"), or its refusal.
export function reason_of_ticket(e: unknown): FailReason {
    if (is_unanswered(e)) return "offline";
    if (e instanceof ApiError && e.status === 503 && code_of(e.detail) === "no_stt") return "no-speech";
    if (e instanceof ApiError && e.status > 0) return "service-refused";
    return "offline";
}

/// A write that failed for want of room, where the program says no more than its text: the system's
/// error number 28 (ENOSPC) closes the text of the journal's failures ("… (os error 28)").
export function disk_full(error: unknown): boolean {
    return typeof error === "string" && /\(os error 28\)\s*$/.test(error);
}

/// Why "dictate_arm" was refused: the kind the program puts after the last "|" of its failure.
export type ArmRefusal = "no-display" | "wayland" | "refused";
export function arm_refusal(error: unknown): ArmRefusal {
    const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
    const kind = text.slice(text.lastIndexOf("|") + 1);
    return kind === "no-display" || kind === "wayland" ? kind : "refused";
}

/// The last dictation that failed or could not be kept, as the dictation screen tells it: when, what
/// failed (none for a dictation that was only not kept), what became of its sound, and whether its
/// text waits on the pill's card.
export interface DictationTrouble {
    at: number;
    reason: FailReason | null;
    sound: SoundFate;
    card: boolean;
}
