// What a row of the dictation history without words says, and the ticket failure it names: the
// pill's own sentences for a failure this computer saw, the loss of the words for one it did not, and
// nothing of the failure once the dictation got its text after all.
import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/main/api";
import { reason_of_ticket } from "../../src/main/dictation_failure";
import { failed_dictation, note_failed_dictation, row_trouble } from "../../src/main/failed_dictations";
import { take_final } from "../../src/main/dictation_history";
import type { MainPage } from "../../src/main/page";
import { fresh_store_on_fake_clock, MemoryStore } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

describe("a failed dictation's row", () => {
    it.each([
        ["a failure seen here, with its sound kept", () => note_failed_dictation("h-1", { why: "lost", reason: "no-speech", sound: "saved" }), true, "The Mivo service has no speech recognition set up, so nothing could write this dictation down. Its sound is saved."],
        ["a failure seen here without a known cause", () => note_failed_dictation("h-1", { why: "lost", reason: null, sound: "saved" }), true, "Mivo could not make out this dictation. Its sound is saved."],
        ["a failure another run saw, its sound kept", () => undefined, true, "Mivo could not make out this dictation. Its sound is saved."],
        ["a failure another run saw, no sound", () => undefined, false, "This dictation failed."],
    ])("%s", (_name, before, sound, said) => {
        before();
        expect(row_trouble("h-1", sound)).toBe(said);
    });

    // A second window or a fresh browser profile knows only what the journal lists with the row.
    it.each<[string, unknown, boolean, string]>([
        ["no speech recognition, its sound kept", "no-speech", true, "The Mivo service has no speech recognition set up, so nothing could write this dictation down. Its sound is saved."],
        ["the service out of reach", "offline", true, "Mivo could not reach its service. Its sound is saved."],
        ["a word this page does not know", "martian-radio", true, "Mivo could not make out this dictation. Its sound is saved."],
        ["no word at all", 7, true, "Mivo could not make out this dictation. Its sound is saved."],
        ["nothing known of it", "failed", false, "This dictation failed."],
    ])("a failure only the journal tells: %s", (_name, reason, sound, said) => {
        expect(row_trouble("h-2", sound, reason)).toBe(said);
        // What this computer saw itself comes first.
        note_failed_dictation("h-2", { why: "lost", reason: "microphone", sound: "saved" });
        expect(row_trouble("h-2", sound, reason)).toBe(row_trouble("h-2", sound));
    });

    it("keeps the newest hundred failures, and forgets one whose text came after all", () => {
        for (let i = 0; i < 105; i++) note_failed_dictation(`h-${i}`, { why: "lost", reason: "offline", sound: "saved" });
        expect(failed_dictation("h-4")).toBeNull();
        expect(failed_dictation("h-5")).toEqual({ why: "lost", reason: "offline", sound: "saved" });
        const p = { history: [{ id: "h-104", at: 5 }], history_gone: new Set<string>(), history_whole: true, history_total: null, screen: "uploads" } as unknown as MainPage;
        take_final(p, { historyId: "h-104", text: "found after all", releasedAt: 5 });
        expect(p.history).toEqual([{ id: "h-104", at: 5, heard: "found after all" }]);
        expect(failed_dictation("h-104")).toBeNull();
        expect(store.getItem("mivo.failed-dictations")).not.toContain("h-104");
    });

    it.each<[string, unknown, string]>([
        ["a service without speech recognition", new ApiError("no speech-to-text peer", 503, { error: "no speech-to-text peer", detail: { code: "no_stt" } }), "no-speech"],
        ["a busy service's other 503", new ApiError("busy", 503, { code: "busy" }), "service-refused"],
        ["a refusal", new ApiError("forbidden", 403, null), "service-refused"],
        ["no answer", new ApiError("the service did not answer: x", 0, null, true), "offline"],
    ])("a ticket that failed for %s", (_name, e, reason) => {
        expect(reason_of_ticket(e)).toBe(reason);
    });
});
