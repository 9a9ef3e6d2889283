// The dictation ticket every press needs before its stream can open: one 12 s budget over at most
// 3 tries, so that a try that hangs leaves room for another and the press is never held up longer.
import { ApiError, is_unanswered } from "./api";

export const TICKET_BUDGET_MS = 12_000;
export const TICKET_TRY_MAX_MS = 6500;
export const TICKET_TRY_MIN_MS = 1000;
export const TICKET_TRIES = 3;

/// The service's request as the dictation makes it (with another account's key when `token` is given).
export type Request = <T = unknown>(path: string, opts?: { method?: string; body?: unknown; signal?: AbortSignal }, token?: string) => Promise<T>;

class Timeout extends Error {}

/// A 502 body that says the key could not be made: {code} or {detail: {code}}.
function key_failed(body: unknown): boolean {
    const b = body as { code?: unknown; detail?: { code?: unknown } } | null;
    return b?.code === "dictation_key_failed" || b?.detail?.code === "dictation_key_failed";
}

/// Fetches the dictation ticket: one 12 s budget, at most 3 tries, each limited to
/// max(1000, min(6500, budget left)); only time-outs, unanswered requests and a 502
/// "dictation_key_failed" are tried again, after 500 ms and then 1000 ms.
export async function fetch_ticket(request: Request, body: unknown, now: () => number = Date.now): Promise<{ ticket: Record<string, unknown>; tries: number; ms: number }> {
    const first = now();
    let tries = 0;
    for (;;) {
        tries++;
        const left = TICKET_BUDGET_MS - (now() - first);
        const limit = Math.max(TICKET_TRY_MIN_MS, Math.min(TICKET_TRY_MAX_MS, left));
        const abort = new AbortController();
        const began = now();
        let timer: ReturnType<typeof setTimeout> | undefined;
        try {
            const ticket = await Promise.race([
                request<Record<string, unknown>>("/v1/dictation/key", { method: "POST", body, signal: abort.signal }),
                new Promise<never>((_ok, fail) => {
                    timer = setTimeout(() => {
                        abort.abort();
                        const took = now() - began;
                        fail(new Timeout(`no answer to the dictation key in ${limit} ms${took > limit + 1000 ? ` (${took} ms by the clock)` : ""}`));
                    }, limit);
                }),
            ]);
            clearTimeout(timer);
            return { ticket, tries, ms: now() - first };
        } catch (e) {
            clearTimeout(timer);
            const again =
                e instanceof Timeout ||
                is_unanswered(e) ||
                (e instanceof ApiError && e.status === 502 && key_failed(e.detail));
            const wait = tries === 1 ? 500 : 1000;
            const remaining = TICKET_BUDGET_MS - (now() - first) - wait;
            if (!again || tries >= TICKET_TRIES || remaining < TICKET_TRY_MIN_MS) throw e;
            await new Promise((ok) => setTimeout(ok, wait));
        }
    }
}
