// What the update bar says when an update could not be downloaded or installed: the page's own
// sentence for each way the updater tells of it, never its text (which goes into the problem report).
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { common_failure, common_sentence, first_rule, type Rule } from "./known_failures";

/// The updater's texts, by how they begin.
const TEXTS: readonly Rule<StringKey>[] = [
    ["the update could not be downloaded: ", "updateNotDownloaded"],
    // A package whose signature does not check out against Mivo's key.
    ["the update's signature is not a minisign signature", "updateNotTrusted"],
    ["the update's signature uses an unknown algorithm", "updateNotTrusted"],
    ["the update was signed with another key", "updateNotTrusted"],
    ["the update's signature does not match the package", "updateNotTrusted"],
    ["the update's trusted comment does not match its signature", "updateNotTrusted"],
    // A package signed for another version than the one offered, or for one that is not newer.
    ["the update's signature names no version", "updateWrongVersion"],
    ["the update's signature is for version ", "updateWrongVersion"],
    ["the update's version ", "updateWrongVersion"],
    ["the new program file could not", "updateNotWritten"],
    ["no update was found to download", "updateNoneReady"],
    ["no verified update is ready to install", "updateNoneReady"],
    ["this copy of Mivo is installed by the system's package manager", "updatePackageManager"],
];

/// The sentence for a failed download or install with the updater's text.
export function update_failure_text(text: string): string {
    const known = first_rule(text, TEXTS);
    if (known) return t(known);
    return t("updateFailed", { text: common_sentence(common_failure(text) ?? "fault") });
}
