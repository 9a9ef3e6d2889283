// What the Dictation screen says when its history could not be read, or a dictation's sound could not
// be played or saved: the page's own sentence for each way the program tells of it. The program's
// text goes into the problem report, never onto the screen.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { common_failure, common_sentence, first_rule, SHELL_WORDS, type Rule } from "./known_failures";

export type HistoryStep = "read" | "play" | "save";

/// The program's texts of the sound of one dictation, by how they begin.
const SOUND: readonly Rule<StringKey>[] = [
    ["this dictation has no kept audio", "soundGone"],
    ["audio read: ", "soundUnreadable"],
    ["history read: ", "historyUnreadable"],
    ["no local data folder", "historyUnreadable"],
    ["not a dictation id", "recordFault"],
];

/// The program's texts of the save panel and of writing the copy, by how they begin.
const SAVE: readonly Rule<StringKey>[] = [
    [/^the save panel could not be waited on: .*without a display/, "saveNoDisplay"],
    [/^the save panel could not be waited on: the browser shell has no file chooser/, "saveBrowserShell"],
    ["the save panel", "savePanelFailed"],
    ["the disk is full: ", "saveDiskFull"],
    ["the file could not be written: ", "saveFailed"],
    ["audio thread: ", "recordFault"],
];

/// The sentence for a failure of `step` with the program's text (or, for a sound that would not
/// play, the web view's).
export function history_failure_text(step: HistoryStep, text: string): string {
    const common = common_failure(text);
    if (common) return common_sentence(common);
    if (step === "read") return t("historyUnreadable");
    const own = (step === "save" ? first_rule(text, SAVE) : null) ?? first_rule(text, SOUND);
    if (own) return t(own, SHELL_WORDS);
    return step === "play" ? t("soundNoPlay") : t("recordFault");
}
