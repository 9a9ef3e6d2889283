// What an upload's failure means, judged by the HTTP status at the start of its text (a status quoted
// later in it does not count) and by the program's own beginnings ("no audio at ", "cannot read ",
// "refused: "): what becomes of the row, whether the pass goes on, whether a row given up waits again
// at the next load; and whether the service's answer about a meeting says its sound arrived.
import type { QueueRow } from "./queue_rows";

/// The HTTP status a failure text names in its prefix ("upload failed: HTTP 503 …", "upload rejected:
/// HTTP 404 …"); a status mentioned later in the text (a quoted body) does not count.
export function failure_status(text: string): number | null {
    const m = /^(?:[a-z][a-z ]{0,40}: )?HTTP (\d{3})\b/.exec(text);
    return m ? Number(m[1]) : null;
}

export type Verdict =
    | { kind: "deleted"; keep_notes: boolean }
    | { kind: "check_landed" }
    | { kind: "rebuild" }
    | { kind: "not_owner" }
    | { kind: "unjoinable" }
    | { kind: "audio_gone" }
    | { kind: "path_refused" }
    | { kind: "refused" }
    | { kind: "wait" };

/// The program's own refusal to read a file that lies outside its data folder and was not picked in
/// this run: no try can change that.
export function path_refused(text: string): boolean {
    return text.startsWith("refused: ");
}

/// A refusal to send a picked sound file that changed after its sound was judged (still being
/// written, or written over): only a new pick can send it.
export function changed_since_judged(text: string | undefined): boolean {
    return text !== undefined && path_refused(text) && text.includes(" changed after Mivo checked its sound ");
}

/// What an upload failure means for its row (first rule that matches).
export function classify_failure(text: string, file_listed: boolean): Verdict {
    const status = failure_status(text);
    const is4xx = status !== null && status >= 400 && status <= 499;
    if (status === 410) return { kind: "deleted", keep_notes: text.includes("keep-audio setting") };
    if (path_refused(text)) return { kind: "path_refused" };
    if (!is4xx && !text.startsWith("no audio at ") && !text.startsWith("cannot read ")) return { kind: "check_landed" };
    if (status === 404) return { kind: "rebuild" };
    if (status === 409 && text.includes("belongs to another account")) return { kind: "not_owner" };
    if (status === 422) return { kind: "unjoinable" };
    if (text.startsWith("no audio at ") && !file_listed) return { kind: "audio_gone" };
    if (is4xx && ![401, 404, 410, 413, 422].includes(status!)) return { kind: "refused" };
    return { kind: "wait" };
}

/// Whether a failure stops the pass (the service or the network is down).
export function stops_pass(text: string): boolean {
    const status = failure_status(text);
    if (status !== null && status >= 400 && status <= 499 && status !== 401) return false;
    return !(text.startsWith("no audio at ") || text.startsWith("cannot read ") || path_refused(text));
}

/// Whether the failure to make a row's meeting is the service's refusal (a 4xx other than 401): the
/// row is given up and the pass goes on. Anything else (the service or the network down, the session
/// gone) leaves the row waiting and stops the pass.
export function meeting_refused(text: string): boolean {
    const status = failure_status(text);
    return status !== null && status >= 400 && status <= 499 && status !== 401;
}

/// Whether a row that was given up waits again when the page loads: its last failure may heal (a
/// sign-in, a meeting rebuilt, a size or a setting changed on the service); a sound that is gone or
/// a recording that cannot be joined never does.
export function wakes_at_load(r: Pick<QueueRow, "terminal" | "audioGone" | "unjoinable" | "lastError">): boolean {
    if (!r.terminal || r.audioGone || r.unjoinable || !r.lastError) return false;
    const s = failure_status(r.lastError);
    return s !== null && [401, 404, 410, 413, 422].includes(s);
}

/// Reads the service's meeting answer: the audio arrived whole.
export function audio_arrived(m: Record<string, unknown>): boolean {
    if (m.fragment === true) return false;
    if (m.status === "failed" && m.retryable === true) return false;
    const bytes = Number(m.audioBytes);
    const dur = Number(m.durationSec);
    return (Number.isFinite(bytes) && bytes > 0) || (Number.isFinite(dur) && dur > 0 && m.status !== "recording");
}
