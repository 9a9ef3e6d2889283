// The main page's sign-in and session: signing in (and the invitation a sign-in may bring), landing
// a new session, signing out, the page language, and the addresses the program could not open.
import type { OpenFailed } from "../core/opener_hook";
import { remove, write } from "../core/storage";
import { is_ui_language } from "../core/strings";
import { lang as page_lang } from "../core/text";
import { DOWNLOAD_PAGE } from "./build";
import { warm_history, type HistoryListHost } from "./dictation_history";
import { adopted_count, adopted_text, JoinFlow } from "./joins";
import { store_session } from "./session";
import { read_sign_in_failure, sign_in_message } from "./sign_in_failure";
import type { PageHost } from "./page_host";
import { text_of } from "./thrown_text";

/// What the sign-in, the landing and the sign-out see of the page.
export type SessionHost = Pick<PageHost, "account_note" | "adopted_note" | "api" | "ask" | "conversation" | "dictation" | "download_address" | "draw" | "env" | "invoke" | "joining" | "link_address" | "notice" | "offers" | "problem" | "refresh_profile" | "report" | "resume" | "show" | "sign_in_address" | "signing_in" | "sweep" | "usage"> & HistoryListHost;

/// The program's answer to sign_in_join when the sign-in ended before the page could join it.
const NO_SIGN_IN_WAITS = "no sign-in is waiting";

/// Sign-in presses are numbered per page; only the newest one's outcome is shown.
const sign_in_presses = new WeakMap<SessionHost, number>();

export async function sign_in(page: SessionHost, provider: string): Promise<void> {
    const device = `Windows · ${new Date().toISOString().slice(0, 10)}`;
    const press = (sign_in_presses.get(page) ?? 0) + 1;
    sign_in_presses.set(page, press);
    // The browser is open from here until the answer: the screen says which sign-in waits there.
    page.signing_in = provider;
    page.sign_in_address.clear();
    page.notice = null;
    // An invitation already taken up has said its part ("sign in again"): this is that sign-in. A
    // join that failed said so; beside the new wait it is old news.
    if (page.joining?.state === "joined") page.joining = null;
    else if (page.joining) page.joining.error = null;
    page.draw();
    await settle(page, press, () => page.invoke<SignedIn>("sign_in", { apiBase: page.env.api_base, deviceName: device, provider }));
}

type SignedIn = { token: string; user: { id: string } };

/// What the program says waits (sign_in_waiting): the provider, and the address handed to the page
/// where no browser could be opened.
type Waiting = { provider: string; address: string | null } | null;

/// A sign-in that waits in the program for the browser while this page was not there to see it (the
/// program built this main page anew, after another program destroyed the first): the screen shows
/// which sign-in waits, with the address to open by hand if there was one, and this page takes its
/// outcome as the page that pressed would have. A press of this page's own meanwhile wins.
export async function resume_sign_in(page: SessionHost): Promise<void> {
    let w: Waiting;
    try {
        w = await page.invoke<Waiting>("sign_in_waiting", {});
    } catch (e) {
        page.report("sign_in", text_of(e));
        return;
    }
    if (!w || typeof w.provider !== "string" || page.signing_in !== null) return;
    const press = (sign_in_presses.get(page) ?? 0) + 1;
    sign_in_presses.set(page, press);
    page.signing_in = w.provider;
    page.sign_in_address.clear();
    if (typeof w.address === "string") page.sign_in_address.take(w.address);
    page.draw();
    await settle(page, press, () => page.invoke<SignedIn>("sign_in_join", {}));
}

/// The outcome of the press numbered `press`: a new session, or the failure in the page's words;
/// nothing once a newer press has taken over.
async function settle(page: SessionHost, press: number, call: () => Promise<SignedIn>): Promise<void> {
    try {
        const a = await call();
        if (press !== sign_in_presses.get(page)) return;
        page.signing_in = null;
        page.sign_in_address.clear();
        landed(page, a, adopted_count(a));
    } catch (e) {
        if (press !== sign_in_presses.get(page)) return;
        page.signing_in = null;
        page.sign_in_address.clear();
        // It ended before this page could join it: its outcome went to the page that pressed.
        if (text_of(e) === NO_SIGN_IN_WAITS) {
            page.draw();
            return;
        }
        const f = read_sign_in_failure(text_of(e));
        page.notice = sign_in_message(text_of(e));
        // The text as the program gave it goes into the problem report, never onto the screen.
        if (f.code !== "canceled") page.report("sign_in", text_of(e));
        if (f.join) page.joining = new JoinFlow({ join: f.join.join!, join_to: f.join.join_to!, join_door: f.join.join_door! }, (path, o = {}) => page.api.bare(path, o), () => page.draw(), (place, x) => page.report(place, x));
        page.draw();
    }
}

/// A new session: stored, the analytics identity linked, the recordings adopted told, the
/// person landed on the meetings, recordings left on disk swept up and the account's profile
/// (dictation) read.
export function landed(page: SessionHost, s: { token: string; user: { id: string } }, adopted: number): void {
    store_session({ token: s.token, user: s.user });
    page.usage.identify(s.user.id);
    page.notice = null;
    page.joining = null;
    page.adopted_note = adopted_text(adopted);
    // What failed under the session that ended is no longer so under this one: the question and the
    // report's note stay, the lines about their failures go.
    page.ask.error = null;
    page.problem.outcome = null;
    page.account_note = null;
    page.show(page.resume ?? "uploads");
    page.resume = null;
    void page.sweep();
    void page.refresh_profile();
    // A call going on now is offered to the account at once, not at the next change of the sound.
    void page.offers.poll();
    warm_history(page, 0);
}

/// Takes up the invitation a sign-in brought with the code from the e-mail. A session in the
/// answer signs in at once; otherwise the person signs in again, now a member.
export async function join(page: SessionHost, code: string): Promise<void> {
    const j = page.joining;
    if (!j) return;
    const s = await j.join(code);
    if (s) landed(page, s, 0);
    // Joined without a session: the sign-in's "join first" has been done, so it no longer shows.
    else if (j.state === "joined") {
        page.notice = null;
        page.draw();
    }
}

/// Opens the download page in a browser; when none could be opened, the page shows its address.
export function open_download(page: SessionHost): Promise<unknown> {
    return page.invoke("plugin:opener|open_url", { url: DOWNLOAD_PAGE }).catch((e) => {
        page.report("open_download", e);
        page.download_address.take(DOWNLOAD_PAGE);
    });
}

/// A link of the page's that the opener could not open: an address box that shows it says so
/// and shows the address to copy by hand.
export function link_not_opened(page: SessionHost, failed: OpenFailed): void {
    page.report("open_link", failed.reason);
    for (const a of [page.sign_in_address, page.link_address, page.download_address]) if (a.shows(failed.url)) a.open_failed();
}

/// Stores another page language under "lang" and reloads the page, which takes it up at load.
export function choose_language(page: SessionHost, code: string): void {
    if (!is_ui_language(code) || code === page_lang) return;
    if (!write("lang", code)) return;
    (page.env.reload ?? (() => location.reload()))();
}

export function sign_out(page: SessionHost): void {
    for (const k of ["mivo.session", "mivo.me", "mivo.account-keys", "mivo.region"]) remove(k);
    page.usage.signed_out();
    void page.conversation.end("account");
    void page.refresh_profile();
    void page.dictation.send_styles();
    page.show("signin");
}
