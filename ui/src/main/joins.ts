// What a sign-in can bring besides a session: an invitation to join (carried by a failed sign-in,
// taken up with a code the service sends by e-mail) and the number of recordings the account took
// over at sign-in.
import { ApiError } from "./api";
import { t } from "../core/text";
import { service_reason } from "./service_failure";
import { count_text } from "./view/format";
import type { StringKey } from "../core/strings";

/// The codes of a refused join that the page says in its own words.
const JOIN_CODES: Readonly<Record<string, StringKey>> = { bad_code: "joinBadCode", no_invitation: "joinNoInvitation" };

export interface Invitation {
    join: string;
    join_to: string;
    join_door: string;
}

type Bare = <T = unknown>(path: string, opts?: { method?: string; body?: unknown }) => Promise<T>;

/// The count of recordings adopted at sign-in: the sign-in answer's `adopted` (the native side's
/// name), else `adoptedRecordings`, else 0.
export function adopted_count(answer: unknown): number {
    const a = answer as { adopted?: unknown; adoptedRecordings?: unknown } | null;
    for (const v of [a?.adopted, a?.adoptedRecordings]) {
        const n = Number(v);
        if (v !== undefined && v !== null && Number.isInteger(n) && n >= 0) return n;
    }
    return 0;
}

export function adopted_text(n: number): string | null {
    if (n <= 0) return null;
    return n === 1 ? t("adoptedOne") : t("adoptedMany", { n: count_text(n) });
}

/// A failed join request: the service's `code` when it gave one with its `error`, else "http_" and
/// the status (or "unanswered", "failed"); and the page's sentence of what was not done and why (the
/// service's `error` quoted in it).
export function join_failure(step: "send" | "join", e: unknown): { code: string; text: string } {
    const said = e instanceof ApiError ? (e.detail as { code?: unknown } | null)?.code : undefined;
    // The service's known codes in the page's own words: its English words would not be.
    const known = typeof said === "string" ? JOIN_CODES[said] : undefined;
    const text = `${t(step === "send" ? "joinCodeNotSent" : "joinNotMade")} ${known ? t(known) : service_reason(e)}`;
    if (e instanceof ApiError) {
        const d = e.detail as { code?: unknown; error?: unknown } | null;
        if (typeof d?.code === "string" && typeof d?.error === "string") return { code: d.code, text };
        if (e.status > 0) return { code: `http_${e.status}`, text };
        return { code: "unanswered", text };
    }
    return { code: "failed", text };
}

export type JoinState = "offered" | "sending" | "sent" | "joining" | "joined";

/// One invitation: ask for the code, then join with it. Both requests go without a token.
export class JoinFlow {
    state: JoinState = "offered";
    error: { code: string; text: string } | null = null;
    code = "";

    constructor(
        readonly invitation: Invitation,
        private readonly bare: Bare,
        private readonly changed: () => void,
        private readonly report: (place: string, e: unknown) => void = () => undefined,
    ) {}

    private body(extra: Record<string, unknown> = {}): Record<string, unknown> {
        return { join: this.invitation.join, to: this.invitation.join_to, door: this.invitation.join_door, ...extra };
    }

    /// Has the service send the join code by e-mail.
    async send_code(): Promise<boolean> {
        if (this.state === "sending" || this.state === "joining") return false;
        this.state = "sending";
        this.error = null;
        this.changed();
        try {
            await this.bare("/v1/auth/join/send", { method: "POST", body: this.body() });
            this.state = "sent";
            return true;
        } catch (e) {
            this.error = join_failure("send", e);
            this.report("join_send", e);
            this.state = "offered";
            return false;
        } finally {
            this.changed();
        }
    }

    /// Joins with the code the person typed. Answers the session when the service gave one.
    async join(code: string): Promise<{ token: string; user: { id: string } } | null | false> {
        const c = code.trim();
        if (!c) {
            this.error = { code: "no_code", text: t("typeCode") };
            this.changed();
            return false;
        }
        if (this.state === "joining" || this.state === "sending") return false;
        const before = this.state;
        this.state = "joining";
        this.error = null;
        this.changed();
        try {
            const a = await this.bare<{ token?: unknown; user?: { id?: unknown } }>("/v1/auth/join", { method: "POST", body: this.body({ code: c }) });
            this.state = "joined";
            return typeof a?.token === "string" && a.token && typeof a.user?.id === "string" ? { token: a.token, user: a.user as { id: string } } : null;
        } catch (e) {
            this.error = join_failure("join", e);
            this.report("join", e);
            this.state = before === "sent" ? "sent" : "offered";
            return false;
        } finally {
            this.changed();
        }
    }
}
