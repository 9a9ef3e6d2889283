// What the All day screen says when a day could not start or stop: the page's own sentence, in the
// page's language, for each way the program tells of it. A day starts the recorder as a meeting
// does, so its start fails in the same words; the text itself goes into the problem report, never
// onto the screen.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { common_failure, common_sentence, first_rule, known_failure, type Rule } from "./known_failures";

export type DayStep = "start" | "stop";

/// The program's texts of a start, by how they begin.
const START: readonly Rule<StringKey>[] = [
    ["permission denied: windows-no-mic", "allDayNoMic"],
    ["permission denied: windows-mic", "allDayMicDenied"],
    ["the disk is full: ", "allDayDiskFull"],
    ["the recording's file could not be made: ", "allDayFileFailed"],
    ["the day's folder could not be made", "allDayFolderFailed"],
    ["all-day capture is not part of this build", "allDayMissing"],
    // The day's own parts missing or gone as they opened.
    ["all-day capture has no recorder in this program", "recordFault"],
    ["the capture closed as it opened", "recordFault"],
];

/// The program's texts of a stop, by how they begin.
const STOP: readonly Rule<StringKey>[] = [
    ["the all-day worker did not finish stopping the day in time", "allDayStopSlow"],
    ["the all-day worker is not running", "allDayStopBroken"],
    ["the all-day worker ended before it stopped the day", "allDayStopBroken"],
    ["all-day capture is not part of this build", "allDayMissing"],
];

function key_of(step: DayStep, text: string): StringKey | null {
    const common = common_failure(text);
    if (common === "quitting") return step === "start" ? "allDayStartQuitting" : "allDayStopQuitting";
    if (common) return null;
    // A day that runs or still closes, a meeting being recorded, an update being installed.
    const known = known_failure(text);
    if (known && known !== "startDiskFull" && known !== "startFileFailed") return known;
    const own = first_rule(text, step === "start" ? START : STOP);
    if (own) return own;
    // What else a start answers comes from opening the two halves, neither of which opened.
    return step === "start" ? "allDaySoundFailed" : "recordFault";
}

/// The sentence the All day screen shows for a failure of `step` with the program's text.
export function day_failure_text(step: DayStep, text: string): string {
    const key = key_of(step, text);
    if (key) return t(key);
    return common_sentence(common_failure(text)!);
}
