// What became of a dictation that did not end in text, in the pages' words: what failed (the
// microphone, the Mivo service, the speech service and how) and what became of its sound. The main
// page reads these from the program's events; the pill and the dictation screen say them.
import type { StringKey } from "./strings";
import { t } from "./text";

/// What failed. The first ten are the causes the program names; "offline", "no-speech" (the Mivo
/// service has no speech recognition to hand the dictation to) and "service-refused" are the page's
/// own ticket failures; "failed" is a failure nothing more is known of.
export const FAIL_REASONS = [
    "no-microphone",
    "microphone",
    "unreachable",
    "refused",
    "closed",
    "unreadable",
    "too-long",
    "silent",
    "broken",
    "no-key",
    "offline",
    "no-speech",
    "service-refused",
    "failed",
] as const;
export type FailReason = (typeof FAIL_REASONS)[number];

/// What became of the sound: kept in the history, none was taken, or it could not be kept (and why).
export type SoundFate = "saved" | "none" | "unkept" | "unkept-full";

const REASON_TEXT: Readonly<Record<FailReason, StringKey>> = {
    "no-microphone": "failNoMicrophone",
    microphone: "failMicrophone",
    unreachable: "failUnreachable",
    refused: "failRefused",
    closed: "failClosed",
    unreadable: "failUnreadable",
    "too-long": "failTooLong",
    silent: "failSilent",
    broken: "failBroken",
    "no-key": "failNoKey",
    offline: "failOffline",
    "no-speech": "failNoSpeech",
    "service-refused": "failServiceRefused",
    failed: "failUnknown",
};

const SOUND_TEXT: Readonly<Record<SoundFate, StringKey | null>> = {
    saved: "soundSaved",
    none: null,
    unkept: "soundNotKept",
    "unkept-full": "soundNotKeptFull",
};

export function is_fail_reason(v: unknown): v is FailReason {
    return typeof v === "string" && (FAIL_REASONS as readonly string[]).includes(v);
}

export function reason_text(r: FailReason): string {
    return t(REASON_TEXT[r]);
}

export function sound_text(s: SoundFate): string | null {
    const key = SOUND_TEXT[s];
    return key ? t(key) : null;
}

/// What a dictation that gave no text says, on the pill's card and on its row of the history: what
/// failed ("unheard": the microphone gave no words; "lost": the text is lost but the sound is saved),
/// then what became of its sound.
export function trouble_sentences(why: "unheard" | "lost" | "failed", reason: FailReason | null, sound: SoundFate | null, device: string | null = null): string[] {
    if (why === "unheard") return [device ? t("troubleUnheardDevice", { device }) : t("troubleUnheard")];
    const text = reason ? reason_text(reason) : why === "lost" ? t("troubleLost") : t("failUnknown");
    // A lost dictation's sound is saved ("could not make out" says so itself).
    const fate = why === "lost" ? (reason ? sound_text("saved") : null) : sound ? sound_text(sound) : null;
    return fate ? [text, fate] : [text];
}
