import { describe, expect, it } from "vitest";
import { audio_arrived, classify_failure, failure_status, meeting_refused, stops_pass, wakes_at_load } from "../../src/main/upload_verdict";

describe("upload failures are read by the status in their prefix", () => {
    it.each([
        ["upload failed: HTTP 500 Internal Server Error: the row was HTTP 410 before", "check_landed"],
        ["upload rejected: HTTP 410 Gone: deleted", "deleted"],
        ["upload rejected: HTTP 404 Not Found: no such recording", "rebuild"],
        ["upload rejected: HTTP 409 Conflict: recording belongs to another account", "not_owner"],
        ["upload rejected: HTTP 422 Unprocessable Content: x", "unjoinable"],
        ["upload rejected: HTTP 413 Content Too Large: big", "wait"],
        ["upload rejected: HTTP 403 Forbidden: no", "refused"],
        ["upload rejected: HTTP 401 Unauthorized: no", "wait"],
        ["network: could not connect (HTTP-404 seen earlier)", "check_landed"],
        ["upload failed: HTTP 307 Temporary Redirect (after 3 attempts)", "check_landed"],
        ["upload failed: no answer: the service answered HTTP-404 Not Found", "check_landed"],
        ["no audio at /rec/m1.ogg", "audio_gone"],
        ["refused: /home/p/Music/talk.m4a is neither inside Mivo's data folder nor a file picked in this run", "path_refused"],
        ["upload failed: HTTP 500 Internal Server Error: refused: no", "check_landed"],
    ])("%s -> %s", (text, kind) => {
        expect(classify_failure(text, false).kind).toBe(kind);
    });

    it("a listed file is not gone, and a status deep in the text is no status", () => {
        expect(classify_failure("no audio at /rec/m1.ogg", true).kind).toBe("wait");
        expect(failure_status("upload failed: timed out; body said HTTP 410")).toBeNull();
    });

    it("a deleted meeting keeps its notes only when the service says the keep-audio setting removed the sound", () => {
        expect(classify_failure("upload rejected: HTTP 410 Gone: removed by the keep-audio setting", false)).toEqual({ kind: "deleted", keep_notes: true });
        expect(classify_failure("upload rejected: HTTP 410 Gone: deleted", false)).toEqual({ kind: "deleted", keep_notes: false });
    });
});

describe("whether a failure stops the pass", () => {
    it.each([
        ["upload failed: HTTP 503 Service Unavailable: down", true],
        ["upload failed: the service did not answer: timed out", true],
        ["upload rejected: HTTP 401 Unauthorized: no", true],
        ["upload failed: timed out; body said HTTP 403", true],
        ["upload rejected: HTTP 403 Forbidden: no", false],
        ["upload rejected: HTTP 413 Content Too Large: big", false],
        ["upload rejected: HTTP 410 Gone: deleted", false],
        ["no audio at /rec/m1.ogg", false],
        ["cannot read /rec/m1.ogg: permission denied", false],
        ["refused: /home/p/talk.m4a is neither inside Mivo's data folder nor a file picked in this run", false],
    ])("%s -> %s", (text, stops) => {
        expect(stops_pass(text)).toBe(stops);
    });
});

describe("a meeting that could not be made", () => {
    it.each([
        ["meeting not made: HTTP 400 bad title", true],
        ["meeting not made: HTTP 499 closed", true],
        ["meeting not made: HTTP 401 not signed in", false],
        ["meeting not made: HTTP 503 down", false],
        ["meeting not made: the service did not answer: Failed to fetch", false],
        ["meeting not made: not signed in (HTTP 400 earlier)", false],
    ])("%s is the service's refusal: %s", (text, refused) => {
        expect(meeting_refused(text)).toBe(refused);
    });
});

describe("rows given up that wait again at the next load", () => {
    const row = (lastError: string | undefined, over: { terminal?: boolean; audioGone?: boolean; unjoinable?: boolean } = {}) => ({ terminal: true, ...(lastError === undefined ? {} : { lastError }), ...over });
    it.each([
        ["a 401", row("upload rejected: HTTP 401 Unauthorized: no"), true],
        ["a 404", row("upload rejected: HTTP 404 Not Found: gone"), true],
        ["a 410", row("upload rejected: HTTP 410 Gone: deleted"), true],
        ["a 413", row("upload rejected: HTTP 413 Content Too Large: big"), true],
        ["a 422", row("upload rejected: HTTP 422 Unprocessable Content: x"), true],
        ["a 403", row("upload rejected: HTTP 403 Forbidden: no"), false],
        ["a failure without a status", row("upload failed: the service did not answer"), false],
        ["a row that still waits", row("upload rejected: HTTP 401 Unauthorized: no", { terminal: false }), false],
        ["a sound that is gone", row("upload rejected: HTTP 404 Not Found: gone", { audioGone: true }), false],
        ["a recording that cannot be joined", row("upload rejected: HTTP 422 Unprocessable Content: x", { unjoinable: true }), false],
        ["a row with no failure", row(undefined), false],
    ])("%s: %s", (_what, r, wakes) => {
        expect(wakes_at_load(r)).toBe(wakes);
    });
});

describe("the service's answer about a meeting", () => {
    it.each([
        ["bytes arrived", { audioBytes: 10 }, true],
        ["bytes as text", { audioBytes: "12" }, true],
        ["a duration of a finished meeting", { durationSec: 5, status: "ready" }, true],
        ["a duration while it still records", { durationSec: 5, status: "recording" }, false],
        ["a fragment", { fragment: true, audioBytes: 10 }, false],
        ["a failure the service will retry", { status: "failed", retryable: true, audioBytes: 10 }, false],
        ["a failure it will not retry", { status: "failed", retryable: false, audioBytes: 10 }, true],
        ["nothing yet", { audioBytes: 0, durationSec: 0 }, false],
        ["an empty answer", {}, false],
    ])("%s: %s", (_what, m, arrived) => {
        expect(audio_arrived(m)).toBe(arrived);
    });
});
