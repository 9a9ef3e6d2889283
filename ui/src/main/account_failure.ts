// What the account screen says when linking a sign-in or connecting a calendar (or a mailbox, a team,
// Slack) did not work: what was not made, then why, each a sentence of the page's language. The
// program's own text and the service's or the provider's words go into the problem report, never
// onto the screen.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { ApiError } from "./api";
import { common_failure, common_sentence, failure_text, first_rule, type Rule } from "./known_failures";
import { service_reason } from "./service_failure";
import { is_code, shows_as_is } from "./sign_in_failure";

/// The program's texts of a link's or a pairing's way through the browser, by how they begin.
const FLOW: readonly Rule<StringKey>[] = [
    ["could not reach the server: ", "reasonOffline"],
    [/^(adding a way to sign in|connecting (the calendar|Slack|Microsoft Teams|your mailbox)) timed out\b/, "reasonTimedOut"],
    ["could not open a browser to ", "reasonNoBrowser"],
    ["no browser opener is set up", "reasonNoBrowser"],
    ["Mivo could not open a port to finish", "reasonBrowserBusy"],
    ["web-auth", "reasonBrowserFailed"],
    ["stale-return|", "reasonStale"],
    ["the server did not say where to go", "reasonServiceUnusable"],
    ["not signed in", "reasonNotSignedIn"],
    // The program could not make its own parts of the flow, or was handed an address it may not use.
    ["cannot build an http client", "recordFault"],
    ["loopback listener failed", "recordFault"],
    ["the service address ", "recordFault"],
];

/// The service's answer to the program's start of a link or a pairing, read back from the program's
/// text ("the server answered 429, asking to wait 45 s: slow down"), as the page's own request would
/// have met it: its status, the wait it asked for and its words.
export function answered_failure(text: string): ApiError | null {
    const m = /^the server answered (\d{3})(?:, asking to wait (\d{1,9}) s)?(?:: ([\s\S]*))?$/.exec(text.trim());
    if (!m) return null;
    const words = m[3] ?? "";
    return new ApiError(words || `HTTP ${m[1]}`, Number(m[1]), words ? { error: words } : null, false, m[2] !== undefined ? Number(m[2]) : null);
}

/// Why the program's link or pairing failed: its own trouble, the service's answer (said as the page
/// says its own requests' answers: busy with its wait, a known code, the status), or a refusal in
/// the service's own words; and those words, which go into the problem report (never onto the
/// screen). `status` is the service's, when it answered.
export function flow_failure(text: string): { reason: string; said: string | null; status?: number } {
    const s = text.trim();
    const common = common_failure(s);
    if (common) return { reason: common_sentence(common), said: null };
    const known = first_rule(s, FLOW);
    if (known) return { reason: t(known), said: null };
    const answered = answered_failure(s);
    if (answered) {
        const words = (answered.detail as { error?: string } | null)?.error;
        return { reason: service_reason(answered), said: said_words(words), status: answered.status };
    }
    return { reason: said_reason(s), said: said_words(s) };
}

/// The sentence alone.
export function flow_reason(text: string): string {
    return flow_failure(text).reason;
}

/// The service's codes of a refused link that the page says in its own words.
const KNOWN_CODES: Readonly<Record<string, StringKey>> = {
    already_linked: "linkAlreadyLinked",
    access_denied: "reasonDenied",
};

/// The service's (or the provider's) own words, when they are words rather than a code the page
/// knows or any other code, and hold no address: what the problem report keeps of a refusal.
export function said_words(said: string | undefined): string | null {
    const s = (said ?? "").trim();
    return s && !KNOWN_CODES[s] && shows_as_is(s) && !is_code(s) ? s : null;
}

/// Why the service (or the provider) refused: a code it knows in the page's own words; a refusal
/// that came with words of its own, said in the page's sentence (the words, often in another
/// language than the page's, go into the problem report); anything else is no answer to use.
export function said_reason(said: string | undefined): string {
    const known = KNOWN_CODES[(said ?? "").trim()];
    if (known) return t(known);
    return said_words(said) !== null ? t("reasonServiceSaid") : t("reasonServiceUnusable");
}

/// What was not made, then why.
export function not_made(lead: string, reason: string): string {
    return `${lead} ${reason}`;
}

/// Why a switch to another account failed: the service's trouble, an answer without the account's
/// key, or no session to switch from.
export function switch_reason(e: unknown): string {
    if (e instanceof ApiError) return service_reason(e);
    const text = failure_text(e);
    if (text.startsWith("the service answered the switch without a key")) return t("reasonServiceUnusable");
    if (text === "not signed in") return t("reasonNotSignedIn");
    return t("recordFault");
}
