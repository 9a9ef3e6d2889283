// Failure texts of the program that the page knows: each reads as the page's own sentence in the
// page's language, whatever language the program wrote it in. A text is known by how it begins (or,
// for a few of the program's own faults, by a pattern of the whole text), never by words met
// somewhere inside it: a quoted body or a file name may hold anything.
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

/// The names in the sentences that say the browser shell has no file panels: the shell that has them
/// and the setting that chooses it, the same in every language.
export const SHELL_WORDS: Readonly<Record<string, string>> = { shell: "GTK", setting: "MIVO_SHELL=gtk" };

/// Which known failure a text is, if any.
export function known_failure(text: string): StringKey | null {
    const s = text.trim();
    for (const [known, key, how] of KNOWN) if (how === "whole" ? s === known : s.startsWith(known)) return key;
    return null;
}

/// A rule of a screen's reading of failures: the text a failure begins with, or a pattern tried on
/// the whole (trimmed) text, and what the failure is.
export type Rule<K> = readonly [string | RegExp, K];

/// What the first rule that matches says of a failure text, if any rule does.
export function first_rule<K>(text: string, rules: readonly Rule<K>[]): K | null {
    const s = text.trim();
    for (const [how, what] of rules) if (typeof how === "string" ? s.startsWith(how) : how.test(s)) return what;
    return null;
}

/// What any command can answer besides its own failures: a fault of the program itself (a lock that a
/// failed holder left broken, a command that threw, was dropped, is unknown or refused to this page,
/// or could not read its arguments), a command refused because the program ends, or the page's
/// bridge to the program broken.
export type CommonFailure = "fault" | "quitting" | "gone";

const COMMON: readonly Rule<CommonFailure>[] = [
    [/lock was poisoned$/, "fault"],
    [/^command \S+ (was dropped|not found)\b/, "fault"],
    [/^The command \S+ failed inside Mivo\b/, "fault"],
    [/^Command \S+ not allowed by ACL$/, "fault"],
    [/^invalid args\b/, "fault"],
    [/^(command \S+ could not be run: )?the program is ending$/, "quitting"],
    ["the bridge ", "gone"],
];

/// Which common failure a text is, if any.
export function common_failure(text: string): CommonFailure | null {
    return first_rule(text, COMMON);
}

const COMMON_SENTENCES: Readonly<Record<CommonFailure, StringKey>> = { fault: "recordFault", quitting: "mivoQuitting", gone: "goneText" };

/// The page's sentence for a common failure.
export function common_sentence(kind: CommonFailure): string {
    return t(COMMON_SENTENCES[kind]);
}

/// The text of a failure as a command or the page's own code gave it.
export function failure_text(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}
