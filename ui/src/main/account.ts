// The person's accounts (switching keeps the old key), linking another sign-in, pairing calendars and
// other providers, and the account's dictations made on phones.
import { account_keys, load_session, note_owner, set_account_keys, store_session } from "./session";
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { flow_failure, not_made, said_reason, said_words } from "./account_failure";
import { ApiError } from "./api";
import { failure_text } from "./known_failures";
import type { Invoke } from "./recording";
import { service_code, service_reason } from "./service_failure";

type Request = <T = unknown>(path: string, opts?: { method?: string; body?: unknown }, token?: string) => Promise<T>;

export interface AccountRow {
    id: string;
    name: string;
}

/// The person's accounts: {accounts, signin, open}.
export async function list_accounts(request: Request): Promise<AccountRow[]> {
    const a = await request<{ accounts?: unknown[] }>("/v1/accounts");
    return (Array.isArray(a.accounts) ? a.accounts : [])
        .map((x) => x as { id?: unknown; name?: unknown; email?: unknown })
        .filter((x) => typeof x.id === "string")
        .map((x) => ({ id: x.id as string, name: typeof x.name === "string" ? x.name : typeof x.email === "string" ? x.email : (x.id as string) }));
}

/// Switches to another of the person's accounts: the owner of a running meeting is noted first, the
/// old token is kept under "mivo.account-keys", the new session stored. Answers the new account id.
export async function switch_account(request: Request, account: string, running_meeting: string | null): Promise<string> {
    const before = load_session();
    if (!before) throw new Error("not signed in");
    if (running_meeting) note_owner(running_meeting, before.user.id);
    const a = await request<{ token?: unknown; user?: { id?: unknown } }>("/v1/accounts/switch", { method: "POST", body: { account } });
    if (typeof a.token !== "string" || typeof a.user?.id !== "string") throw new Error("the service answered the switch without a key");
    const keys = account_keys();
    keys[before.user.id] = before.token;
    delete keys[a.user.id];
    set_account_keys(keys);
    store_session({ token: a.token, user: a.user as { id: string } });
    await request("/v1/accounts/opened", { method: "POST" }).catch(() => undefined);
    return a.user.id;
}

/// The account that owns an Ask conversation, when it is another of the person's accounts whose key
/// this device holds.
export async function owner_of_ask(request: Request, conversation: string): Promise<string | null> {
    try {
        const a = await request<{ account?: unknown }>(`/v1/accounts/for-ask/${encodeURIComponent(conversation)}`);
        const id = typeof a.account === "string" ? a.account : null;
        return id && id !== load_session()?.user.id ? id : null;
    } catch {
        return null;
    }
}

/// How a link or a pairing went: the sentence to show (none when the person closed it, or when it
/// came back for another account) and, when it failed, what the program or the service said, for
/// the problem report, with the words of a refusal (the service's or the provider's) apart.
/// `session_ended`: the service no longer takes the session's key (it answered 401), which ends the
/// session as a 401 on the page's own requests does.
export type LinkOutcome = { ok: true; text: string } | { ok: false; text: string | null; why?: string; said?: string; session_ended?: true };

/// The query of the provider's redirect as the program answers it: the query text that reached its
/// listener ("code=…&linked=1"), read into its parameters (an object of parameters is taken as it is).
export function query_params(query: unknown): Record<string, string> {
    if (typeof query === "string") return Object.fromEntries(new URLSearchParams(query));
    if (typeof query !== "object" || query === null || Array.isArray(query)) return {};
    return Object.fromEntries(Object.entries(query).filter((e): e is [string, string] => typeof e[1] === "string"));
}

const PROVIDERS = ["apple", "google", "microsoft"];
const PROVIDER_NAMES: Record<string, string> = { apple: "Apple", google: "Google", microsoft: "Microsoft" };

function provider_name(p: string): string {
    return PROVIDER_NAMES[p] ?? p;
}

function failed(lead: string, reason: string, why: string, said: string | null = null): LinkOutcome {
    return { ok: false, text: not_made(lead, reason), why, ...(said !== null ? { said } : {}) };
}

/// A refusal that the service or the provider gave in the redirect, with its words or its code.
function refused(lead: string, given: string | undefined, why: string): LinkOutcome {
    return failed(lead, said_reason(given), why, said_words(given));
}

/// A failure of the provider's own in the redirect: a refusal in the browser, else its words.
function provider_refusal(lead: string, q: Record<string, string>): LinkOutcome {
    const why = JSON.stringify(q);
    if (q.error === "access_denied") return failed(lead, t("reasonDenied"), why);
    const given = q.error_description || q.error;
    return given ? refused(lead, given, why) : failed(lead, t("providerUnusable"), why);
}

/// The program's failure of a link's or a pairing's way through the browser; closing it is quiet.
function flow_failed(lead: string, e: unknown): LinkOutcome {
    const text = failure_text(e);
    if (text.startsWith("canceled")) return { ok: false, text: null };
    const f = flow_failure(text);
    return { ...failed(lead, f.reason, text, f.said), ...(f.status === 401 ? { session_ended: true as const } : {}) };
}

/// Whether the return says the provider (or the service, for this kind of connection) refused: what
/// makes the program show the browser its failed page, so the page and the browser tab say the same.
function refused_return(q: Record<string, string>, kind_error: string): boolean {
    return q.error !== undefined || q.error_description !== undefined || q[kind_error] !== undefined;
}

/// Links another sign-in to the account: "link_authorize", then the claim of the code it brought back.
export async function link_identity(invoke: Invoke, request: Request, api_base: string, provider: string, own_sign_in: string | null): Promise<LinkOutcome> {
    const lead = t("linkNotMade", { name: provider_name(provider) });
    const s = load_session();
    if (!s) return failed(lead, t("reasonNotSignedIn"), "not signed in");
    let q: Record<string, string>;
    try {
        const a = await invoke<{ query?: unknown }>("link_authorize", { apiBase: api_base, token: s.token, provider });
        q = query_params(a?.query);
    } catch (e) {
        return flow_failed(lead, e);
    }
    if (q.link_account && q.link_account !== s.user.id && q.link_account !== own_sign_in) return { ok: false, text: null };
    const done = t("linkDone", { name: provider_name(provider) });
    // A refusal counts whatever else came back with it (a code too): the browser was told so.
    if (q.error !== undefined || q.error_description !== undefined) return provider_refusal(lead, q);
    if (q.link_error !== undefined) return link_refusal(lead, q);
    if (q.link_claim) {
        try {
            await request("/v1/identities/claim", { method: "POST", body: { code: q.link_claim } });
            return { ok: true, text: done };
        } catch (e) {
            // The service takes a sign-in for one account only: a conflict is that sign-in elsewhere.
            const taken = e instanceof ApiError && e.status === 409 && service_code(e) === null;
            return failed(lead, taken ? t("reasonIdentityElsewhere") : service_reason(e), failure_text(e));
        }
    }
    if (q.linked !== undefined) return { ok: true, text: done };
    return provider_refusal(lead, q);
}

/// The service's refusal of a link, passed back in the return.
function link_refusal(lead: string, q: Record<string, string>): LinkOutcome {
    const code = q.link_error_code ?? "";
    if (code.startsWith("linked_elsewhere:")) {
        const p = code.slice("linked_elsewhere:".length);
        return { ok: false, text: t("signInTaken", { name: provider_name(p) }), why: code };
    }
    return refused(lead, q.link_error || code, `${code} ${q.link_error}`.trim());
}

export type PairKind = "mailbox" | "teams" | "slack" | null;

const CLAIMS: Record<string, { claim: string; error: string; path: string }> = {
    calendar: { claim: "calendar_claim", error: "calendar_error", path: "/v1/calendars/claim" },
    mailbox: { claim: "mailbox_claim", error: "mailbox_error", path: "/v1/mailbox/claim" },
    teams: { claim: "teams_claim", error: "teams_error", path: "/v1/teams/claim" },
    slack: { claim: "slack_claim", error: "slack_error", path: "/v1/me/summary-hook/slack/claim" },
};

/// What a pairing of each kind did not make: a calendar is named by its provider.
const PAIR_LEADS: Readonly<Record<string, StringKey>> = { calendar: "pairNotMade", mailbox: "connectionFailed", teams: "connectionFailed", slack: "connectionFailed" };

/// Pairs a calendar (or a mailbox, a team, a Slack destination): "calendar_authorize", then the claim
/// request of that kind with the code it brought back.
export async function pair(invoke: Invoke, request: Request, api_base: string, provider: string, hint: string | null, purpose: PairKind, want: string | null = null): Promise<LinkOutcome & { account?: string; calendar?: CalendarRow }> {
    const lead = t(PAIR_LEADS[purpose ?? "calendar"]!, { name: provider_name(provider) });
    const s = load_session();
    if (!s) return failed(lead, t("reasonNotSignedIn"), "not signed in");
    let q: Record<string, string>;
    try {
        const a = await invoke<{ query?: unknown }>("calendar_authorize", { apiBase: api_base, token: s.token, provider, hint, purpose, want: purpose === "mailbox" ? want : null });
        q = query_params(a?.query);
    } catch (e) {
        return flow_failed(lead, e);
    }
    const kind = CLAIMS[purpose ?? "calendar"]!;
    const account = q.calendar_account;
    // A refusal counts whatever else came back with it (a code too): the browser was told so.
    if (refused_return(q, kind.error)) return pair_refusal(lead, q, kind.error);
    if (q[kind.claim]) {
        try {
            const claimed = await request<unknown>(kind.path, { method: "POST", body: { code: q[kind.claim] } });
            const calendar = purpose === null ? calendar_row((claimed as { calendar?: unknown } | null)?.calendar ?? claimed) : null;
            return { ok: true, text: account ? t("pairDoneAs", { account }) : t("pairDone"), ...(account ? { account } : {}), ...(calendar ? { calendar } : {}) };
        } catch (e) {
            return failed(lead, service_reason(e), failure_text(e));
        }
    }
    return provider_refusal(lead, q);
}

/// A pairing refused in the return: by the provider, else by the service for that kind.
function pair_refusal(lead: string, q: Record<string, string>, kind_error: string): LinkOutcome {
    if (q.error !== undefined || q.error_description !== undefined || q[kind_error] === undefined) return provider_refusal(lead, q);
    const why = q[`${kind_error}_kind`];
    return refused(lead, q[kind_error], `${q[kind_error]}${why ? ` (${why})` : ""}`);
}

export interface CalendarRow {
    id: string;
    name: string;
}

/// A calendar as the service describes it ({id, provider, name or email}); null for anything else.
export function calendar_row(raw: unknown): CalendarRow | null {
    const x = raw as { id?: unknown; name?: unknown; email?: unknown; provider?: unknown } | null;
    if (typeof x !== "object" || x === null || typeof x.id !== "string") return null;
    return { id: x.id, name: [x.provider, x.name ?? x.email].filter((v) => typeof v === "string").join(" · ") || x.id };
}

export async function list_calendars(request: Request): Promise<CalendarRow[]> {
    const a = await request<{ calendars?: unknown[] } | unknown[]>("/v1/calendars");
    const list = Array.isArray(a) ? a : Array.isArray((a as { calendars?: unknown[] }).calendars) ? (a as { calendars: unknown[] }).calendars : [];
    return list.map(calendar_row).filter((c): c is CalendarRow => c !== null);
}

export function is_provider(p: string): boolean {
    return PROVIDERS.includes(p);
}

export const PHONE_PAGES = 20;

export interface PhoneRow {
    id: string;
    at?: number;
    text?: string;
    heard?: string;
    language?: string;
    phone: true;
}

/// The account's dictations made on phones: pages of 100 following `next`, at most 20 pages, ids
/// starting "ios-" or "android-".
export async function phone_dictations(request: Request): Promise<PhoneRow[]> {
    const out: PhoneRow[] = [];
    let before: string | null = null;
    for (let page = 0; page < PHONE_PAGES; page++) {
        const q: string = `/v1/dictations?limit=100${before ? `&before=${encodeURIComponent(before)}` : ""}`;
        const a: { dictations?: unknown[]; next?: unknown } = await request(q);
        for (const raw of Array.isArray(a.dictations) ? a.dictations : []) {
            const d = raw as { id?: unknown; at?: unknown; saidAt?: unknown; text?: unknown; pasted?: unknown; heard?: unknown; language?: unknown };
            if (typeof d.id !== "string" || !(d.id.startsWith("ios-") || d.id.startsWith("android-"))) continue;
            const when = typeof d.at === "number" ? d.at : typeof d.saidAt === "string" ? Date.parse(d.saidAt) : typeof d.saidAt === "number" ? d.saidAt : Number.NaN;
            out.push({
                id: d.id,
                ...(Number.isFinite(when) ? { at: when } : {}),
                ...(typeof d.text === "string" ? { text: d.text } : typeof d.pasted === "string" ? { text: d.pasted } : {}),
                ...(typeof d.heard === "string" ? { heard: d.heard } : {}),
                ...(typeof d.language === "string" ? { language: d.language } : {}),
                phone: true,
            });
        }
        if (typeof a.next !== "string" || !a.next) break;
        before = a.next;
    }
    return out;
}

/// Rows newest first, grouped by local day.
export function by_day<T extends { at?: number }>(rows: T[]): { day: string; rows: T[] }[] {
    const sorted = [...rows].sort((a, b) => (b.at ?? 0) - (a.at ?? 0));
    const groups: { day: string; rows: T[] }[] = [];
    for (const r of sorted) {
        const d = typeof r.at === "number" ? new Date(r.at) : null;
        const day = d && !Number.isNaN(d.getTime()) ? `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}` : "";
        const last = groups.at(-1);
        if (last && last.day === day) last.rows.push(r);
        else groups.push({ day, rows: [r] });
    }
    return groups;
}
