// Why a file could not be attached to a meeting, in a sentence of the page's language: the file
// chooser, the file itself, or the service. The program's text goes into the problem report, never
// onto the screen.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { common_failure, common_sentence, first_rule, SHELL_WORDS, type Rule } from "./known_failures";

/// The texts of "pick_file" and "upload_attachment", by how they begin.
const TEXTS: readonly Rule<StringKey>[] = [
    [/^the open panel could not be waited on: .*without a display/, "attachNoDisplay"],
    [/^the open panel could not be waited on: the browser shell has no file chooser/, "attachBrowserShell"],
    ["the open panel", "importPanelFailed"],
    ["the chosen item is a folder", "attachFolder"],
    ["the chosen file could not be read", "importFileUnreadable"],
    // The file must lie in Mivo's folder or have been picked in this run.
    ["refused: ", "attachNotAllowed"],
    ["cannot read ", "importFileUnreadable"],
    ["attachment upload failed: the service address", "recordFault"],
    ["attachment upload failed: ", "attachOffline"],
    ["cannot build an http client", "recordFault"],
    ["that is not an id", "recordFault"],
];

/// The sentence for a failure of picking or sending the file.
export function attach_failure_text(text: string): string {
    const common = common_failure(text);
    if (common) return common_sentence(common);
    return t(first_rule(text, TEXTS) ?? "recordFault", SHELL_WORDS);
}

/// The sentence for the service's answer to the file by its status.
export function attach_status_text(status: number): string {
    if (status === 413) return t("attachTooLarge");
    if (status >= 500) return t("attachServiceBusy");
    return t("attachRefused", { status: Number.isFinite(status) && status > 0 ? status : "?" });
}
