// What a recording's writes to the disk come to, in the page's own words: the program tells of a slow
// disk by the seconds its slow writes took, and of failed writes in one line ("the disk was full: writing the recording failed …" or "writing the recording
// failed …"), in the status while it records (with the seconds that wait in memory and those given up)
// and among the stop's restart texts (with the seconds that never reached the file), and the page says
// how much the disk lost and why.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { clock_text } from "./view/format";

const DISK_FULL = "the disk was full: writing the recording failed ";
const WRITE_FAILED = "writing the recording failed ";

export type WriteTroubleKind = "full" | "failed";
/// A recording's writes may also have met a slow disk, which the page tells apart (a day tells of
/// the disk's refusals only).
export type WriteLossKind = WriteTroubleKind | "slow";

/// Which write trouble a program text tells of: a status's writeError, or any part of a stop's
/// lastRestartError (parts are joined by " | "); null when it tells of none.
export function write_trouble_of(text: unknown): WriteTroubleKind | null {
    if (typeof text !== "string") return null;
    let found: WriteTroubleKind | null = null;
    for (const part of text.split(" | ")) {
        if (part.startsWith(DISK_FULL)) return "full";
        if (part.startsWith(WRITE_FAILED)) found = "failed";
    }
    return found;
}

/// A slow disk is no failure: the program says it with the seconds its slow writes took ("diskSlowSec"
/// in the status and the stop's answer), the write figures beside it.
function disk_slow(rec: Record<string, unknown> | null | undefined): boolean {
    return typeof rec?.diskSlowSec === "number";
}

/// What a finished recording's writes came to: the trouble and the seconds the disk lost.
export interface WriteLoss {
    kind: WriteLossKind;
    lost_sec: number;
}

function seconds(v: unknown): number | null {
    return typeof v === "number" && Number.isFinite(v) ? Math.max(0, v) : null;
}

/// From the stop's answer and the last status seen while recording; null when every write went through.
/// The disk's loss is the stop's `writeLostSec` (what never reached the file: given up while the disk
/// refused it, and what still waited when the stop came), else what the last status had given up; never
/// the stop's `lostSec`, which counts besides what a half lacked (the microphone's first and last
/// hundredths, a device that stalled), no loss of the disk's.
export function write_loss_of(answer: Record<string, unknown> | null, last: Record<string, unknown> | null): WriteLoss | null {
    const kind: WriteLossKind | null =
        write_trouble_of(answer?.lastRestartError) ?? write_trouble_of(last?.writeError) ?? (disk_slow(answer) || disk_slow(last) ? "slow" : null);
    if (!kind) return null;
    return { kind, lost_sec: seconds(answer?.writeLostSec) ?? seconds(last?.writeLostSec) ?? 0 };
}

export interface LostKeys {
    lost: StringKey;
    lost_under_second: StringKey;
}

const KEYS: Record<WriteLossKind, LostKeys & { waiting: StringKey; nothing_lost: StringKey }> = {
    full: { waiting: "writeFullWaiting", lost: "writeFullLost", lost_under_second: "writeFullLostUnderSecond", nothing_lost: "writeFullNothingLost" },
    failed: { waiting: "writeFailedWaiting", lost: "writeFailedLost", lost_under_second: "writeFailedLostUnderSecond", nothing_lost: "writeFailedNothingLost" },
    slow: { waiting: "writeSlowWaiting", lost: "writeSlowLost", lost_under_second: "writeSlowLostUnderSecond", nothing_lost: "writeSlowNothingLost" },
};

/// A loss as the page says it: its whole seconds, or that it was less than a second (never rounded up
/// to a second it was not).
export function lost_sentence(keys: LostKeys, sec: number): string {
    return sec < 1 ? t(keys.lost_under_second) : t(keys.lost, { time: clock_text(Math.round(sec)) });
}

/// One sentence, and whether it tells of trouble now (waiting or lost sound) or only of trouble past.
export interface WriteSentence {
    text: string;
    past: boolean;
}

/// The sentences for a recording that runs: what waits in memory and what was lost so far; none while
/// every write went through.
export function live_write_sentences(st: Record<string, unknown> | null): WriteSentence[] {
    const kind: WriteLossKind | null = write_trouble_of(st?.writeError) ?? (disk_slow(st) ? "slow" : null);
    if (!kind || !st) return [];
    const waiting = Number(st.writeWaitingSec) || 0;
    const lost = Number(st.writeLostSec) || 0;
    const out: WriteSentence[] = [];
    if (waiting > 0) out.push({ text: t(KEYS[kind].waiting, { time: clock_text(waiting) }), past: false });
    if (lost > 0) out.push({ text: lost_sentence(KEYS[kind], lost), past: false });
    else if (waiting <= 0) out.push({ text: t(KEYS[kind].nothing_lost), past: true });
    return out;
}

/// The sentence for a finished recording: how much the disk lost and why.
export function finished_write_sentence(loss: WriteLoss): WriteSentence {
    if (loss.lost_sec > 0) return { text: lost_sentence(KEYS[loss.kind], loss.lost_sec), past: false };
    return { text: t(KEYS[loss.kind].nothing_lost), past: true };
}
