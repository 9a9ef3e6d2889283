// The clean-up of a final's text: the service is asked, and its answer counts only by release +
// 1500 ms (never more than 5 s from now); without it the raw text is pasted, joined to the text
// before the cursor as the clean-up would have joined it.
import type { Request } from "./dictation_ticket";
import { within } from "./within";

export const CLEAN_DEADLINE_MS = 1500;
export const CLEAN_LIMIT_MS = 5000;

const OPENING = /[\s([{"'«‘“„/\-–—@#]$/u;

/// The raw text as pasted after the text before the cursor: a space between, unless the text before
/// ends in white space or an opening mark, or the new text starts with punctuation.
export function joined(before: string | null, text: string): string {
    if (!before || OPENING.test(before) || /^[\p{P}]/u.test(text)) return text;
    return ` ${text}`;
}

/// The cleanup answer's `tripped` as the measured record carries it: a text, or none.
export function tripped_text(v: unknown): string | null {
    if (typeof v === "string") return v;
    return v === true ? "true" : null;
}

/// What the clean-up is asked about one final.
export interface CleanAsk {
    raw: string;
    language: string;
    surface: string;
    build: string;
    style: string | null;
    /// When the key was released (Unix milliseconds).
    released: number;
    /// The text before the cursor and the window's words, when they were read in time.
    before: string | null;
    screen: string[] | null;
}

/// The text to deliver, and how the clean-up went as the measured record carries it.
export interface Cleaned {
    text: string;
    cleanup: "off" | "ran" | "unreached";
    tripped: string | null;
}

/// Asks the clean-up, waiting no longer than its deadline; a late or failed answer is given up
/// (its request aborted) and the raw text taken.
export async function clean_up(request: Request, ask: CleanAsk): Promise<Cleaned> {
    const abort = new AbortController();
    const clean = request<{ text?: string; tripped?: unknown; off?: boolean }>("/v1/dictation/clean", {
        method: "POST",
        body: { text: ask.raw, language: ask.language, surface: ask.surface, build: ask.build, style: ask.style, waited: Date.now() - ask.released, before: ask.before, screen: ask.screen },
        signal: abort.signal,
    }).catch(() => null);
    const limit = Math.min(CLEAN_LIMIT_MS, ask.released + CLEAN_DEADLINE_MS - Date.now());
    const answer = await within(clean, limit);
    if (answer) {
        return { cleanup: answer.off ? "off" : "ran", tripped: tripped_text(answer.tripped), text: answer.text && answer.text.trim() ? answer.text : ask.raw };
    }
    abort.abort();
    return { cleanup: "unreached", tripped: null, text: joined(ask.before, ask.raw) };
}
