// Why a request of the page's own to the service failed, in a sentence of the page's language: out of
// reach, the service's own words (it answers in the page's language), or its status.
import { t } from "../core/text";
import { ApiError } from "./api";
import { is_code, shows_as_is } from "./sign_in_failure";

/// The sentence for a failed request to the service.
export function service_reason(e: unknown): string {
    if (!(e instanceof ApiError)) return t("recordFault");
    if (e.unanswered) return t("reasonOffline");
    const said = (e.detail as { error?: unknown } | null)?.error;
    // The service's own words, marked as its; a bare code of its is no sentence for the person.
    if (typeof said === "string" && said.trim() && shows_as_is(said) && !is_code(said)) return t("reasonServiceSaid", { text: said.trim() });
    if (e.status >= 500) return t("reasonServiceDown");
    if (e.message.startsWith("the service's answer is not JSON")) return t("reasonServiceUnusable");
    if (e.status > 0) return t("reasonServiceRefused");
    // Refused by the page before anything was sent.
    if (e.message === "not signed in") return t("reasonNotSignedIn");
    return t("recordFault");
}
