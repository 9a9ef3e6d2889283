// What a failed sign-in tells the person. The failure text is a code, optionally "|" and a detail,
// optionally U+001F and an invitation query; known codes show the page's own sentence.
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

const PROVIDERS: Readonly<Record<string, string>> = { google: "Google", microsoft: "Microsoft", apple: "Apple" };

function provider_name(id: string): string {
    return PROVIDERS[id.toLowerCase()] ?? id;
}

/// The sentence a known code stands for; null for a code the page does not know.
function known_message(code: string): string | null {
    switch (code) {
        case "prompt-declined":
            return t("signInPromptDeclined");
        case "sheet-failed":
            return t("signInSheetFailed");
        case "sheet-interrupted":
            return t("signInInterrupted");
        case "sheet-died":
            return t("signInSheetDied");
        case "web-auth":
            return t("signInWebAuth");
        case "stale-return":
            return t("signInStale");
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

/// What the sign-in screen shows for a failure text: nothing for a closed sign-in, the page's
/// sentence for a known code, the generic failure with the whole text for an unknown text with a
/// detail, and an unknown text without one as it is.
export function sign_in_message(text: string): string | null {
    const f = read_sign_in_failure(text);
    if (f.code === "canceled") return null;
    const known = known_message(f.code);
    if (known !== null) return known;
    if (f.detail !== null) return t("signInFailed", { text: `${f.code}|${f.detail}` });
    return f.code;
}
