// What the Record screen says when a start, a pause, a resume or a stop of the recording failed: the
// page's own sentence, in the page's language, for each way the program (and the page's own recorder)
// tells of it. The text itself goes into the problem report, never onto the screen.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { common_failure, known_failure } from "./known_failures";

export type RecordStep = "start" | "pause" | "resume" | "stop";

/// The recorder's texts of its own faults: a recording whose file or encoder went missing.
const FAULTS: readonly RegExp[] = [/^no file is open for this recording$/, /^opus_encode/];

function key_of(step: RecordStep, text: string): StringKey {
    const s = text.trim();
    const common = common_failure(s);
    // A command refused while the program ends (the session ends or Mivo quits).
    if (common === "quitting") return step === "start" ? "startQuitting" : "recordQuitting";
    if (common === "gone") return "goneText";
    if (s === "nothing is recording") return step === "pause" ? "pauseEnded" : step === "resume" ? "resumeEnded" : step === "stop" ? "stopEnded" : "recordFault";
    // The page's recorder: a stop that cancelled a start which then failed.
    if (s === "not recording") return "stopNeverStarted";
    if (step === "start") {
        if (s === "a recording is already open") return "recordAlreadyRuns";
        if (s.startsWith("permission denied: windows-no-mic")) return "startNoMic";
        if (s.startsWith("permission denied: windows-mic")) return "startMicDenied";
    }
    const known = known_failure(s);
    if (known) return known;
    if (common === "fault" || FAULTS.some((r) => r.test(s))) return "recordFault";
    // What else a start answers comes from opening the two halves, neither of which opened.
    return step === "start" ? "startSoundFailed" : "recordFault";
}

/// The sentence the Record screen shows for a failure of `step` with the program's text.
export function record_failure_text(step: RecordStep, text: string): string {
    return t(key_of(step, text));
}
