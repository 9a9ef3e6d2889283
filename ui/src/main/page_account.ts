// The account screen's acts: the person's accounts and paired calendars read, switching accounts,
// linking a sign-in or pairing a calendar, and forgetting a calendar.
import { t } from "../core/text";
import { type CalendarRow, link_identity, list_accounts, list_calendars, pair, switch_account } from "./account";
import { not_made, switch_reason } from "./account_failure";
import { SaidFailure, service_reason } from "./service_failure";
import type { PageHost } from "./page_host";

/// What the account screen's part sees of the page.
export type AccountHost = Pick<PageHost, "account_busy" | "account_note" | "account_place" | "accounts" | "api" | "calendars" | "conversation" | "dictation" | "draw" | "env" | "invoke" | "link_address" | "queue" | "refresh_profile" | "report" | "session" | "usage">;

/// The account screen's lists: the person's accounts and the paired calendars.
export async function load_account(page: AccountHost): Promise<void> {
    const [accounts, calendars] = await Promise.all([
        list_accounts((path) => page.api.request(path)).catch((e) => {
            page.report("accounts", e);
            return page.accounts;
        }),
        list_calendars((path) => page.api.request(path)).catch((e) => {
            page.report("calendars", e);
            return page.calendars;
        }),
    ]);
    page.accounts = accounts;
    page.calendars = calendars;
    page.draw();
}

/// Switches to another of the person's accounts.
export async function switch_to(page: AccountHost, account: string): Promise<void> {
    page.account_busy = t("switchingAccounts");
    page.account_note = null;
    page.account_place = "accounts";
    page.draw();
    const running = page.session && (page.session.phase === "recording" || page.session.phase === "stopping") ? page.session.id : null;
    try {
        await switch_account((path, o, token) => page.api.request(path, o ?? {}, "json", token), account, running);
        page.dictation.account_changed();
        void page.dictation.send_styles();
        page.conversation.account_changed();
        page.usage.identify(account);
        void page.refresh_profile();
        void page.queue.pass();
        void load_account(page);
    } catch (e) {
        page.account_note = { ok: false, text: not_made(t("switchNotMade"), switch_reason(e)) };
        page.report("account_switch", e);
    }
    page.account_busy = null;
    page.draw();
}

/// Links another sign-in, or pairs a calendar, a mailbox, a team or a Slack destination.
export async function connect(page: AccountHost, kind: "link" | "calendar", provider: string): Promise<void> {
    page.account_busy = kind === "link" ? t("waitingSignIn") : t("waitingCalendar");
    page.account_note = null;
    page.account_place = kind === "link" ? "sign-ins" : "calendars";
    page.link_address.clear();
    page.draw();
    const request = <T,>(path: string, o?: { method?: string; body?: unknown }) => page.api.request<T>(path, o ?? {});
    const token = page.api.current_token();
    const out = kind === "link" ? await link_identity(page.invoke, request, page.env.api_base, provider, null) : await pair(page.invoke, request, page.env.api_base, provider, null, null);
    page.account_busy = null;
    page.link_address.clear();
    // The service no longer takes the session's key: the session ends as on the page's own requests,
    // and the sign-in screen says why.
    if (!out.ok && out.session_ended) {
        page.account_note = null;
        if (token) page.api.key_refused(token);
        page.draw();
        return;
    }
    page.account_note = out.text === null ? null : { ok: out.ok, text: out.text };
    // What the program or the service said goes into the problem report, the words of a refusal
    // into its crumbs too.
    if (!out.ok && out.why) page.report(kind === "link" ? "link_identity" : "calendar_pair", out.said !== undefined ? new SaidFailure(out.said, out.why) : out.why);
    if (out.ok && kind === "calendar") {
        // The calendar the claim answered is listed at once; the list read again follows.
        const added = (out as { calendar?: CalendarRow }).calendar;
        if (added && !page.calendars.some((c) => c.id === added.id)) page.calendars = [...page.calendars, added];
        void load_account(page);
    }
    page.draw();
}

export async function forget_calendar(page: AccountHost, id: string): Promise<void> {
    try {
        await page.api.request(`/v1/calendars/${encodeURIComponent(id)}`, { method: "DELETE" });
        page.calendars = page.calendars.filter((c) => c.id !== id);
    } catch (e) {
        page.account_note = { ok: false, text: not_made(t("calendarNotRemoved"), service_reason(e)) };
        page.account_place = "calendars";
        page.report("calendar_remove", e);
    }
    page.draw();
}
