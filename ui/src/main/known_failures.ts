// Failure texts of the program that the page knows: each reads as the page's own sentence in the
// page's language, whatever language the program wrote it in.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";

/// The program's texts (whole, or how they begin) by the page's sentence.
const KNOWN: readonly [string, StringKey, "whole" | "start"][] = [
    ["Предишният запис още се затваря.", "allDayStillClosing", "whole"],
    ["Записът вече върви.", "allDayAlreadyRuns", "whole"],
    ["a recording is already open", "meetingRecordingOpen", "whole"],
    ["мив is installing an update", "installingUpdate", "start"],
    ["the disk is full: the recording's file could not be made", "startDiskFull", "start"],
    ["the recording's file could not be made: ", "startFileFailed", "start"],
];

/// Which known failure a text is, if any.
export function known_failure(text: string): StringKey | null {
    const s = text.trim();
    for (const [known, key, how] of KNOWN) if (how === "whole" ? s === known : s.startsWith(known)) return key;
    return null;
}

/// The page's sentence for a known failure, else the text as it stands.
export function failure_sentence(text: string): string {
    const key = known_failure(text);
    return key ? t(key) : text;
}
