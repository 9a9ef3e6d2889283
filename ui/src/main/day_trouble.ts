// What went wrong with a day's files, in the page's own words. The program lists the day's faults
// (its sentences of the pieces' writes and of placing meetings, "faults"), the failures of its journal
// ("unjournaled"), and, while the day records, the capture's own write figures (what waits in memory,
// what was given up). Each program text is known by how it begins, never by a word inside it; a text
// the page does not know is said as a fault to report, and the text itself goes into the report.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { clock_text } from "./view/format";
import { lost_sentence, write_trouble_of, type LostKeys, type WriteSentence, type WriteTroubleKind } from "./write_trouble";

/// The program keeps the first fifty faults of a day: a list that long may lack later losses.
export const FAULTS_KEPT = 50;

/// What the capture says of its writes while the day records (from "capture_status").
export interface DayWrites {
    error: string;
    waiting_sec: number;
    lost_sec: number;
}

type FaultKind = "full_waits" | "failed_waits" | "losing" | "lacks";

/// The program's texts of a day's piece writes, by how they begin.
const FAULTS: readonly [RegExp, FaultKind][] = [
    [/^the disk is full: piece \d+ waits in memory until there is room\b/, "full_waits"],
    [/^piece \d+ could not be written for now; its audio waits in memory\b/, "failed_waits"],
    [/^more than five minutes of audio waited for the disk: piece \d+ is losing audio\b/, "losing"],
    [/^piece \d+ holds \d+\.\d s of its \d+\.\d s: \d+\.\d s could not be written\b/, "lacks"],
];

/// How much a piece lacks, from the beginning of its text ("piece 3 holds 120.0 s of its 300.0 s: 180.0 s …").
const LACKS = /^piece \d+ holds \d+\.\d s of its \d+\.\d s: (\d+\.\d) s could not be written\b/;

const JOURNAL_UNWRITTEN = "the journal could not be written: ";
const JOURNAL_UNREAD = "the journal could not be read (";

const KEYS: Record<WriteTroubleKind, LostKeys & { waiting: StringKey; some_lost: StringKey; nothing_lost: StringKey }> = {
    full: { waiting: "dayFullWaiting", lost: "dayFullLost", lost_under_second: "dayFullLostUnderSecond", some_lost: "dayFullSomeLost", nothing_lost: "dayFullNothingLost" },
    failed: { waiting: "dayFailedWaiting", lost: "dayFailedLost", lost_under_second: "dayFailedLostUnderSecond", some_lost: "dayFailedSomeLost", nothing_lost: "dayFailedNothingLost" },
};

function texts(v: unknown): string[] {
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

function kind_of(text: string): FaultKind | null {
    return FAULTS.find(([r]) => r.test(text))?.[1] ?? null;
}

/// The day's texts that the page has no sentence of (they go into the problem report).
export function unknown_day_texts(day: Readonly<Record<string, unknown>> | null): string[] {
    const faults = texts(day?.faults).filter((f) => kind_of(f) === null);
    const journal = texts(day?.unjournaled).filter((u) => !u.startsWith(JOURNAL_UNWRITTEN) && !u.startsWith(JOURNAL_UNREAD));
    return [...faults, ...journal];
}

/// The sentences of a day's trouble: what waits in memory now (while it records), what the disk lost,
/// or that it lost nothing; the journal's failures; and any other fault. None when all went well.
/// `writes` is what the capture says now: null when it tells of no trouble (or the day no longer
/// records), undefined while the day records and the page has not heard it yet (then nothing is said
/// of what waits, nor that nothing was lost).
export function day_trouble_sentences(day: Readonly<Record<string, unknown>> | null, writes: DayWrites | null | undefined): WriteSentence[] {
    const faults = texts(day?.faults);
    const kinds = new Set(faults.map(kind_of));
    const out: WriteSentence[] = [];
    // The kind of trouble: what the capture says now, else what the day's faults told.
    const kind: WriteTroubleKind | null =
        write_trouble_of(writes?.error) ?? (kinds.has("full_waits") ? "full" : kinds.has("failed_waits") || kinds.has("losing") || kinds.has("lacks") ? "failed" : null);
    if (kind) {
        const keys = KEYS[kind];
        // What pieces already handed on lack, and what the pieces still open gave up.
        const lacked = faults.reduce((sum, f) => sum + Number(LACKS.exec(f)?.[1] ?? 0), 0);
        const lost = lacked + Math.max(0, writes?.lost_sec ?? 0);
        const waiting = Math.max(0, writes?.waiting_sec ?? 0);
        const heard = writes !== undefined;
        if (waiting > 0) out.push({ text: t(keys.waiting, { time: clock_text(waiting) }), past: false });
        // A full list may lack later pieces' losses: the sum is then said without a figure.
        const counted = faults.length < FAULTS_KEPT;
        if (lost > 0 && counted) out.push({ text: lost_sentence(keys, lost), past: false });
        else if (lost > 0 || kinds.has("losing")) out.push({ text: t(keys.some_lost), past: false });
        else if (waiting <= 0 && heard) out.push({ text: t(keys.nothing_lost), past: true });
    }
    const journal = texts(day?.unjournaled);
    if (journal.some((u) => u.startsWith(JOURNAL_UNREAD))) out.push({ text: t("dayJournalUnread"), past: true });
    if (journal.some((u) => u.startsWith(JOURNAL_UNWRITTEN))) out.push({ text: t("dayJournalUnwritten"), past: true });
    if (unknown_day_texts(day).length) out.push({ text: t("dayFault"), past: false });
    return out;
}
