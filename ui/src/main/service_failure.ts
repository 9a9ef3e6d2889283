// Why a request of the page's own to the service failed, in a sentence of the page's language: out of
// reach, busy (and when to try again), a code of the service's that the page knows, or its status.
// The service's own words are never put on the screen: they go into the problem report.
import type { StringKey } from "../core/strings";
import { lang as page_lang, t } from "../core/text";
import { ApiError } from "./api";
import { is_code } from "./sign_in_failure";
import { service_words } from "./service_words";
import { intl_locale } from "./view/format";

/// Every code the service may answer a page's request with, by the page's sentence.
export const SERVICE_CODES: Readonly<Record<string, StringKey>> = {
    bad_claim: "reasonClaimExpired",
    no_account: "reasonNoAccount",
    no_conversation: "reasonNoConversation",
    no_stt: "failNoSpeech",
    dictation_key_failed: "reasonKeyFailed",
    no_dictation: "againNoDictation",
    no_audio: "againNoAudio",
    audio_removed: "againAudioRemoved",
    again_empty: "againEmpty",
    dictate_bounded: "againBounded",
    again_failed: "againFailed",
    bad_code: "joinBadCode",
    no_invitation: "joinNoInvitation",
    already_linked: "linkAlreadyLinked",
    unauthorized: "reasonNotSignedIn",
};

/// The code of a failed answer: its body's `code`, its `detail`'s `code`, or an `error` that is a
/// code rather than words.
export function service_code(e: ApiError): string | null {
    const d = e.detail as { code?: unknown; detail?: { code?: unknown } | null; error?: unknown } | null;
    const code = d?.code ?? d?.detail?.code;
    if (typeof code === "string" && code) return code;
    return typeof d?.error === "string" && is_code(d.error) ? d.error.trim() : null;
}

/// "in 30 seconds", "in 2 minutes", "in 1 hour" in the page's language.
export function wait_text(seconds: number, code: string = page_lang): string {
    const f = new Intl.RelativeTimeFormat(intl_locale(code), { numeric: "always" });
    const s = Math.max(1, Math.ceil(seconds));
    if (s < 90) return f.format(s, "second");
    if (s < 90 * 60) return f.format(Math.ceil(s / 60), "minute");
    return f.format(Math.ceil(s / 3600), "hour");
}

function busy(e: ApiError): string {
    return e.retry_after !== null && e.retry_after > 0 ? t("reasonServiceBusyWhen", { when: wait_text(e.retry_after) }) : t("reasonServiceBusy");
}

/// The sentence for a failed request to the service.
export function service_reason(e: unknown): string {
    if (!(e instanceof ApiError)) return t("recordFault");
    if (e.unanswered) return t("reasonOffline");
    const code = service_code(e);
    // A 503 that says when to ask again is a service that is busy for now, not one that failed.
    if (e.status === 429 || code === "busy" || (e.status === 503 && e.retry_after !== null)) return busy(e);
    const known = code !== null ? SERVICE_CODES[code] : undefined;
    if (known) return t(known);
    if (e.status === 401) return t("reasonNotSignedIn");
    if (e.status === 413) return t("reasonTooLarge");
    if (e.status >= 500) return t("reasonServiceDown");
    if (e.message.startsWith("the service's answer is not JSON")) return t("reasonServiceUnusable");
    if (e.status > 0) return t("reasonServiceRefused");
    // Refused by the page before anything was sent.
    if (e.message === "not signed in") return t("reasonNotSignedIn");
    return t("recordFault");
}

/// A failure that came with the words of the service (or of a provider, through the service): the
/// screen says the page's own sentence, the words go into the problem report's crumbs.
export class SaidFailure extends Error {
    override name = "SaidFailure";
    constructor(
        readonly said: string,
        /// The failure as the program or the page met it (what a report of it sends).
        text: string = said,
    ) {
        super(text);
    }
}

/// What a failure's crumb in the problem report holds besides its place: the service's status and
/// words (which the screen never shows), at most 200 characters.
export function failure_crumb(e: unknown): string {
    let text: string;
    if (e instanceof SaidFailure) text = service_words(e.said);
    else if (!(e instanceof ApiError) || e.status === 0) return "";
    else {
        const code = service_code(e);
        text = `${e.status}${code ? ` ${code}` : ""} ${e.message}`.trim();
    }
    return text.length > 200 ? `${text.slice(0, 199)}…` : text;
}
