// What a failed sound-file import tells the person: the page's own sentence for each way the program's
// file chooser, its reading of the file and the service can fail. The program's text itself goes into
// the problem report, never onto the screen.
import { t } from "../core/text";
import { ApiError } from "./api";
import { SHELL_WORDS } from "./known_failures";
import { is_code, shows_as_is } from "./sign_in_failure";

/// The sentence for a failure of picking the file ("pick_audio", or the page's own type check).
export function pick_failure_text(text: string): string {
    const s = text.trim();
    if (s === "nosound" || s.startsWith("unreadable")) return t("noSoundInFile");
    if (s === "badtype") return t("badFileType");
    if (/panel could not be waited on: .*without a display/.test(s)) return t("importNoDisplay");
    if (/^the open panel could not be waited on: the browser shell has no file chooser/.test(s)) return t("importBrowserShell", SHELL_WORDS);
    if (/^the (open )?panel/.test(s) || s.startsWith("the open panel gave back")) return t("importPanelFailed");
    if (s.startsWith("the chosen item is a folder")) return t("importFolderChosen");
    if (s.startsWith("the chosen file could not be read")) return t("importFileUnreadable");
    // Taking the sound out of a video on a full disk: the copy ("writing the sound out (no storage
    // space)", nothing of it left behind) or the folder it goes to.
    if ((s.startsWith("failed: ") && s.endsWith("(no storage space)")) || (s.startsWith("/") && s.endsWith(": No space left on device")))
        return t("importVideoDiskFull");
    // Taking the sound out of a video: the copy itself, its wait, or the folder it goes to.
    if (s.startsWith("failed: ") || s.startsWith("the sound track") || s.startsWith("no data folder") || s.startsWith("/")) return t("importVideoFailed");
    return t("importFailed");
}

/// The sentence for a failure of making the file's meeting on the service: the service's own words
/// when it gave some (it answers in the page's language), else the page's sentence for its status.
export function create_failure_text(e: unknown): string {
    if (e instanceof ApiError) {
        if (e.unanswered) return t("importOffline");
        const said = (e.detail as { error?: unknown } | null)?.error;
        if (typeof said === "string" && said.trim() && shows_as_is(said) && !is_code(said)) return said.trim();
        if (e.status >= 500) return t("importServiceBusy");
        if (e.status > 0) return t("importRefused", { status: e.status });
    }
    return t("importFailed");
}
