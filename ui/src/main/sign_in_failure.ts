// What a failed sign-in tells the person. The failure text is a code, optionally "|" and a detail,
// optionally U+001F and an invitation query; known codes show the page's own sentence.
import type { StringKey } from "../core/strings";
import { t } from "../core/text";

export interface SignInFailure {
    code: string;
    detail: string | null;
    join: Record<string, string> | null;
}

/// Sign-in failure texts: a code, optionally "|" and a detail, optionally U+001F and an invitation query.
export function read_sign_in_failure(text: string): SignInFailure {
    const sep = text.indexOf("\u001f");
    const head = sep >= 0 ? text.slice(0, sep) : text;
    let join: Record<string, string> | null = null;
    if (sep >= 0) {
        const q = new URLSearchParams(text.slice(sep + 1));
        if (q.get("join") && q.get("join_to") && q.get("join_door")) join = { join: q.get("join")!, join_to: q.get("join_to")!, join_door: q.get("join_door")! };
    }
    const bar = head.indexOf("|");
    return { code: bar >= 0 ? head.slice(0, bar) : head, detail: bar >= 0 ? head.slice(bar + 1) : null, join };
}

export const PROVIDERS: Readonly<Record<string, string>> = { google: "Google", microsoft: "Microsoft", apple: "Apple" };

export function provider_name(id: string): string {
    return PROVIDERS[id.toLowerCase()] ?? id;
}

/// Codes of the program's own failures and of the service's sign-in answers, by the page's sentence.
const CODES: Readonly<Record<string, StringKey>> = {
    "prompt-declined": "signInPromptDeclined",
    "sheet-failed": "signInSheetFailed",
    "sheet-interrupted": "signInInterrupted",
    "sheet-died": "signInSheetDied",
    "web-auth": "signInWebAuth",
    "stale-return": "signInStale",
    "no-auth-code": "signInNoCode",
    "no-access-token": "signInServer",
    access_denied: "signInDenied",
    invalid_grant: "signInExpired",
    server_error: "signInServer",
    temporarily_unavailable: "signInServer",
    join_required: "signInJoinFirst",
};

/// The errors of the OAuth standard that say the service would not take this program's request as
/// it was made: the person cannot mend them by trying again, so the sentence names the code.
const CLIENT_REFUSALS = new Set(["invalid_request", "invalid_client", "unauthorized_client", "unsupported_response_type", "unsupported_grant_type", "invalid_scope"]);

/// The program's failure texts without a code, by how they begin.
const TEXTS: readonly [string, StringKey][] = [
    ["could not reach the server: ", "signInOffline"],
    ["signed in, but could not read the account", "signInNoIdentity"],
    ["the server described no user", "signInServer"],
    ["the server answered ", "signInServer"],
    ["the server did not say where to go", "signInServer"],
    ["signing in timed out", "signInTimedOut"],
    ["could not open a browser to ", "signInNoBrowser"],
    ["no browser opener is set up", "signInNoBrowser"],
    ["Mivo could not open a port to finish", "signInBusy"],
    ["cannot build an http client", "signInFailedPlain"],
    ["loopback listener failed", "signInFailedPlain"],
];

/// Whether a text may be shown as it stands: no markup and no address in it.
export function shows_as_is(text: string): boolean {
    return !/[<>]/.test(text) && !/[a-z][a-z0-9+.-]*:\/\//i.test(text) && !/\b\d{1,3}(\.\d{1,3}){3}\b/.test(text) && !/\blocalhost\b/i.test(text);
}

/// Whether a text is a code rather than words: one run of letters, digits and "_", ".", ":" or "-"
/// with no space ("invalid_request", "already_linked"). A code is never shown as the service's words:
/// the page says what it knows of it in its own language, and the code goes into the problem report.
export function is_code(text: string): boolean {
    return /^[A-Za-z0-9_.:-]+$/.test(text.trim());
}

/// The status number a failure's detail starts with ("503", "503 Service Unavailable"), if any.
function status_in(detail: string | null): number | null {
    const m = /^\s*(\d{3})\b/.exec(detail ?? "");
    return m ? Number(m[1]) : null;
}

/// The sentence a known code stands for; null for a code the page does not know.
function known_message(code: string, detail: string | null): string | null {
    const key = CODES[code];
    if (key) return t(key);
    if (CLIENT_REFUSALS.has(code)) return t("signInClientRefused");
    // The service's answer to the token request that holds no error of its own: its status says why.
    if (code === "token-refused") {
        const status = status_in(detail);
        if (status === null) return t("signInServer");
        return status >= 500 ? t("signInServiceDown") : t("signInServiceRefused");
    }
    // The account could not be read with the new sign-in: a refusal of the sign-in, or the service's trouble.
    if (code === "no-identity") {
        const status = status_in(detail?.replace(/^.*?:\s*(?=\d{3}\b)/, "") ?? null);
        if (status === null) return t("signInNoIdentity");
        return status === 401 || status === 403 ? t("signInNotAccepted") : t("signInWhoUnknown");
    }
    const colon = code.indexOf(":");
    if (colon < 0) return null;
    const kind = code.slice(0, colon);
    const provider = code.slice(colon + 1);
    if (!provider) return null;
    if (kind === "declined") {
        const others = Object.keys(PROVIDERS).filter((p) => p !== provider.toLowerCase());
        if (others.length !== 2) return null;
        return t("signInDeclined", { provider: provider_name(provider), a: provider_name(others[0]!), b: provider_name(others[1]!) });
    }
    if (kind === "account_exists") return t("signInAccountExists", { provider: provider_name(provider) });
    if (kind === "account_unreachable") return t("signInUnreachable", { provider: provider_name(provider) });
    return null;
}

/// What the sign-in screen shows for a failure text: nothing for a closed (or superseded) sign-in, the
/// page's sentence for a code or a text of the program's that the page knows, markup (a raw answer
/// of the service) as the service's trouble, and otherwise the page's sentence that quotes what the
/// service said (the detail of an unknown code, else the whole text); a text that holds markup or
/// an address is never shown (it goes into the problem report), nor is an empty one.
export function sign_in_message(text: string): string | null {
    const f = read_sign_in_failure(text);
    if (f.code === "canceled") return null;
    const whole = text.split("\u001f")[0]!.trim();
    for (const [start, key] of TEXTS) if (whole.startsWith(start)) return t(key);
    const known = known_message(f.code, f.detail);
    if (known !== null) return known;
    if (whole.startsWith("<")) return t("signInServer");
    if (!shows_as_is(whole)) return t("signInFailedPlain");
    // The service's own words: its description when it differs from its code, else the code.
    const said = (f.detail !== null && f.detail.trim() && f.detail.trim() !== f.code ? f.detail : f.code || (f.detail ?? "")).trim();
    if (!said || is_code(said)) return t("signInFailedPlain");
    return t("signInServiceSaid", { text: said });
}
