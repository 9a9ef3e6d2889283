// The main page: the platform object that holds the page's state and parts and what the screens
// press. Its parts are made in page_parts.ts, and what it listens to is wired at start-up in
// page_events.ts; its acts live beside it by subject (page_recording, page_imports, page_session,
// page_account, page_ask_report, page_history), each taking the page as a PageHost; their drawing is
// under view/.
import { token_of } from "../bridge";
import type { Invoke, PageCommand } from "../commands";
import { read, write, remove } from "../core/storage";
import { t } from "../core/text";
import { KEY_QUOTE, KEY_TICK, set_triggers } from "../prefs/settings";
import type { AccountRow, CalendarRow } from "./account";
import { read_day, type AllDay } from "./allday";
import type { Api } from "./api";
import { BrowserAddress } from "./browser_address";
import { BUILD } from "./build";
import type { Conversation } from "./conversation";
import type { Dictation } from "./dictation";
import { read_settings } from "./dictation_settings";
import type { HistoryActions, HistoryRow } from "./history_actions";
import type { JoinFlow } from "./joins";
import type { LiveChannel } from "./live";
import type { DeviceWatch, MicVerdict, Missing, Permissions } from "./machine";
import type { OfferPoller } from "./offer_poller";
import type { OfferSettings } from "./offer_settings";
import * as account_acts from "./page_account";
import * as ask_report_acts from "./page_ask_report";
import { wire_events } from "./page_events";
import * as history_acts from "./page_history";
import type { AskState, Attachment, HistoryEntry, PageEnv, PageHost, Screen } from "./page_host";
import * as import_acts from "./page_imports";
import { make_parts } from "./page_parts";
import * as recording_acts from "./page_recording";
import type { QuitAsk } from "./page_quit";
import * as session_acts from "./page_session";
import type { ProgramWatch } from "./program_watch";
import type { UploadQueue } from "./queue";
import { is_live_meeting, status_within } from "./recorder";
import type { RecordingSession } from "./recording";
import { failure_crumb } from "./service_failure";
import { load_session } from "./session";
import { gate_shows, type Updates } from "./updates";
import type { Reporter, Usage } from "./usage";
import { render } from "./view/shell";

export { read_sign_in_failure } from "./sign_in_failure";
export { BUILD, DOWNLOAD_PAGE } from "./build";

/// The service's base address: the build-time setting (a harness may hand in another), trailing
/// slashes removed.
export function api_base_of(injected: unknown, built: string | undefined): string {
    const raw = typeof injected === "string" && injected ? injected : built || "http://127.0.0.1:8787";
    return raw.replace(/\/+$/, "");
}

export type { PageEnv, Screen } from "./page_host";
export { auto_title } from "./page_recording";

export class MainPage implements PageHost {
    readonly api: Api;
    readonly queue: UploadQueue;
    readonly allday: AllDay;
    readonly updates: Updates;
    readonly dictation: Dictation;
    readonly offers: OfferPoller;
    readonly offer_settings: OfferSettings;
    readonly live: LiveChannel;
    /// Asks what the program records while the page shows nothing running.
    readonly watch: ProgramWatch;
    /// Kinds the live channel said changed, newest last.
    changes: string[] = [];
    /// Rows of the dictation history screen (this computer's and the account's phone dictations), and a
    /// failure to show.
    history: HistoryEntry[] = [];
    history_search = "";
    history_first_rows = false;
    /// Whether the whole of this computer's history was read (before that the page holds its newest
    /// window, and the count of all that came with it), and the ids that left the history here.
    history_whole = false;
    history_total: number | null = null;
    readonly history_gone = new Set<string>();
    /// The account screen: the person's accounts, the paired calendars, and the outcome of the last
    /// switch, link or pairing (with its progress).
    accounts: AccountRow[] = [];
    calendars: CalendarRow[] = [];
    account_busy: string | null = null;
    account_note: { ok: boolean; text: string } | null = null;
    /// Where the wait and the outcome of the last press on the account screen show: beside the
    /// buttons the person pressed (the accounts, the calendars or the sign-ins).
    account_place: "accounts" | "calendars" | "sign-ins" = "sign-ins";
    history_error: string | null = null;
    screen: Screen = "signin";
    session: RecordingSession | null = null;
    /// A title from a recording link, used when the recording starts within 30 s of the link.
    link_title: { name: string; at: number } | null = null;
    notice: string | null = null;
    /// The screen a session that the service ended was on: the next sign-in returns to it.
    resume: Exclude<Screen, "signin"> | null = null;
    /// The full-page gate of a build below the service's minimum.
    gate = false;
    readonly permissions: Permissions;
    readonly usage: Usage;
    readonly conversation: Conversation;
    readonly reporter: Reporter;
    /// A dictation setting that could not be kept.
    settings_error: string | null = null;
    readonly devicewatch: DeviceWatch;
    /// The microphone permission shown on the account screen, and the last check.
    missing: Missing | null = null;
    mic_check: MicVerdict | null = null;
    checking = false;
    /// A sound-file import or an attachment in progress, and its failure.
    importing: string | null = null;
    import_error: string | null = null;
    attachments: Attachment[] = [];
    /// The report-a-problem dialog: open or not, the note, sending, and how it went.
    problem = ask_report_acts.new_problem(false, "uploads");
    /// Transcribing again, correcting a word and reporting, per dictation of the history.
    readonly history_actions: HistoryActions;
    /// An invitation to join that a sign-in brought, and the recordings the account took over.
    joining: JoinFlow | null = null;
    /// That the last problem report was sent, said once its dialog closed.
    sent_note: string | null = null;
    forgetting: string | null = null;
    quit_ask: QuitAsk | null = null;
    day_note = false;
    /// The provider whose sign-in waits in the browser.
    signing_in: string | null = null;
    /// The sign-in address the program could not open in a browser: the person opens or copies it
    /// from the sign-in screen.
    readonly sign_in_address = new BrowserAddress(() => this.draw(), () => this.env.root?.ownerDocument ?? null);
    /// The same for a link or a pairing that waits in the browser, on the account screen.
    readonly link_address = new BrowserAddress(() => this.draw(), () => this.env.root?.ownerDocument ?? null);
    /// The download page when a build the service no longer takes could not open it in a browser.
    readonly download_address = new BrowserAddress(() => this.draw(), () => this.env.root?.ownerDocument ?? null);
    adopted_note: string | null = null;
    /// The last screens and reported places, sent with a problem report.
    crumbs: string[] = [];
    /// The Ask screen: the conversation on screen (null for a new one), the question field, the answer
    /// as it streams, and the screen's own dictation.
    ask: AskState = { conversation: null, question: "", asked: "", answer: "", busy: false, error: null, dictation: null, live: "" };
    /// Earlier conversations of the Ask screen.
    asks: { id: string; title: string }[] = [];
    /// Why the bridge to the program closed: the page then says so and does nothing more.
    gone: string | null = null;
    readonly invoke: Invoke;
    private draw_queued = false;

    constructor(readonly env: PageEnv) {
        // Once the program is gone a command never answers, so nothing waiting on one goes on.
        this.invoke = <T,>(cmd: PageCommand, args: Record<string, unknown> = {}) => (this.gone !== null ? new Promise<T>(() => undefined) : env.bridge.invoke<T>(cmd, args));
        const parts = make_parts(this);
        this.usage = parts.usage;
        this.reporter = parts.reporter;
        this.api = parts.api;
        this.queue = parts.queue;
        this.allday = parts.allday;
        this.conversation = parts.conversation;
        this.dictation = parts.dictation;
        this.live = parts.live;
        this.offers = parts.offers;
        this.watch = parts.watch;
        this.offer_settings = parts.offer_settings;
        this.permissions = parts.permissions;
        this.devicewatch = parts.devicewatch;
        this.history_actions = parts.history_actions;
        this.updates = parts.updates;
    }

    device(which: "mic" | "output"): string | null {
        try {
            const v = JSON.parse(read(which === "mic" ? "mivo.desktop.mic" : "mivo.desktop.output") ?? "null") as { uid?: unknown } | null;
            return v && typeof v.uid === "string" ? v.uid : null;
        } catch {
            return null;
        }
    }

    private crumb(text: string): void {
        this.crumbs = [...this.crumbs.slice(-19), `${new Date().toISOString()} ${text}`];
    }

    /// Opens the report dialog; the picture of the screen is taken before the dialog is drawn.
    open_problem(dictation: HistoryRow | null = null, recording: string | null = null): void {
        ask_report_acts.open_problem(this, dictation, recording);
    }

    /// Sends the problem report with the screen, the recording on screen, the build and the crumbs.
    async send_problem(): Promise<void> {
        return ask_report_acts.send_problem(this);
    }

    /// A failure, reported to the service (never a 401 or "not signed in"; nothing once the program
    /// is gone).
    report(place: string, e: unknown, props: Record<string, unknown> = {}, handled = true): void {
        if (this.gone !== null) return;
        const said = failure_crumb(e);
        this.crumb(said ? `failure ${place}: ${said}` : `failure ${place}`);
        this.reporter.report(place, e, props, handled);
    }

    /// The bridge closed: the program ended (a new program has another address and token). The page
    /// stops asking and reporting and says so.
    private went_away(why: string): void {
        if (this.gone !== null) return;
        this.gone = why;
        this.session?.halt();
        this.allday.halt();
        this.offers.stop();
        this.devicewatch.hide();
        this.updates.stop();
        this.live.stop();
        this.queue.halt();
        this.watch.stop();
        this.draw();
    }

    /// Start-up: the events wired (page_events.ts: the tray words once, the listeners, the early
    /// events), then the first landing.
    async start(): Promise<void> {
        wire_events(this, (why) => this.went_away(why));
        if (load_session()) {
            this.screen = "uploads";
            const s = await status_within(this.invoke);
            if (is_live_meeting(s)) recording_acts.attach(this, s!);
            else {
                const day = await this.invoke("plugin:capture|all_day_status").catch(() => null);
                if (day && (day as { running?: boolean }).running) {
                    this.allday.attach(read_day(day));
                    this.screen = "allday";
                } else if (day) this.allday.show_ended(read_day(day));
            }
            void this.sweep();
            void this.queue.pass();
        } else {
            this.screen = "signin";
            // A sign-in that waits in the program from before this page was built is this page's now.
            void session_acts.resume_sign_in(this);
        }
        if (typeof WebSocket !== "undefined") this.live.start();
        this.watch.start();
        this.draw();
    }

    /// The account's profile: whether dictation is on for it, and its recording limit.
    async refresh_profile(): Promise<void> {
        if (!load_session()) {
            await this.dictation.set_wanted(false);
            return;
        }
        try {
            const me = await this.api.request<{ dictation?: boolean; dictationOn?: boolean; recordingLimitHours?: number }>("/v1/me");
            if ([2, 4, 8, 12].includes(Number(me.recordingLimitHours))) write("recordingLimit", String(me.recordingLimitHours));
            const wanted = me.dictation === true && me.dictationOn !== false;
            this.invoke("pill_shown", { on: wanted }).catch((e) => this.report("pill_shown", e));
            await this.dictation.set_wanted(wanted);
        } catch (e) {
            this.report("profile", e);
        }
    }

    /// The device lists (asked every 2 s while a screen shows them) and the microphone permission.
    async load_devices(): Promise<void> {
        this.devicewatch.show();
        await this.read_permissions();
    }

    /// Stores the chosen device first, then tells the running capture.
    async choose_device(which: "mic" | "output", device: { uid: string; name: string } | null): Promise<void> {
        const key = which === "mic" ? "mivo.desktop.mic" : "mivo.desktop.output";
        if (device) write(key, JSON.stringify(device));
        else remove(key);
        await this.invoke("plugin:capture|choose_device", { which, uid: device?.uid ?? null }).catch((e) => this.report("record_device", e));
    }

    /// The history for the screen: this computer's newest window first (a small answer at any size,
    /// so the screen shows it at once), the account's phone dictations beside it, and the whole of
    /// this computer's history when it was not read yet (for the search and the window's moves).
    async load_history(whole = !this.history_whole): Promise<void> {
        return history_acts.load_history(this, whole);
    }

    /// Reads the whole of this computer's history (one reading at a time).
    read_whole_history(): Promise<void> {
        return history_acts.read_whole_history(this);
    }

    async play(id: string): Promise<void> {
        return history_acts.play(this, id);
    }

    async save_audio(row: { id: string; at?: number }): Promise<void> {
        return history_acts.save_audio(this, row);
    }

    /// Asks in the page's own dialog whether to forget a dictation (null closes the dialog).
    ask_forget(id: string | null): void {
        this.forgetting = id;
        this.draw();
    }

    /// The row leaves at once; the program rewrites the journal meanwhile (its kept sound goes after).
    /// A forgetting that fails puts the row back and says why.
    async forget(id: string): Promise<void> {
        if (this.forgetting === id) this.forgetting = null;
        return history_acts.forget(this, id);
    }

    /// The microphone permission: the switch that is off, else what the last check found.
    async read_permissions(): Promise<void> {
        this.missing = await this.permissions.read();
        this.draw();
    }

    async check_mic(): Promise<void> {
        this.checking = true;
        this.draw();
        this.mic_check = await this.permissions.check(this.device("mic"));
        this.checking = false;
        await this.read_permissions();
    }

    /// Imports a sound file as a new meeting: the meeting on the service, then the file through the
    /// upload queue. A meeting that cannot be made gives the import up.
    async import_audio(): Promise<void> {
        return import_acts.import_audio(this);
    }

    /// Attaches a file to a meeting, at the recording second when it records. A file that could not be
    /// attached says why in a sentence; the program's text goes into the problem report.
    async attach_file(meeting: string, at_sec: number | null): Promise<void> {
        return import_acts.attach_file(this, meeting, at_sec);
    }

    /// Opens the Ask screen, on a conversation when one is named (switching first to the account that
    /// owns it when this device holds its key).
    async open_ask(conversation: string | null): Promise<void> {
        return ask_report_acts.open_ask(this, conversation);
    }

    /// The earlier conversations, newest first as the service lists them.
    async load_asks(): Promise<void> {
        return ask_report_acts.load_asks(this);
    }

    async forget_ask(id: string): Promise<void> {
        return ask_report_acts.forget_ask(this, id);
    }

    /// Sends the question; the answer is shown as it streams in.
    async ask_question(): Promise<void> {
        return ask_report_acts.ask_question(this);
    }

    /// The Ask screen's microphone button: the first press listens, the second stops.
    ask_dictate(): void {
        ask_report_acts.ask_dictate(this);
    }

    /// The account screen's lists: the person's accounts and the paired calendars.
    async load_account(): Promise<void> {
        return account_acts.load_account(this);
    }

    /// Switches to another of the person's accounts.
    async switch_to(account: string): Promise<void> {
        return account_acts.switch_to(this, account);
    }

    /// Links another sign-in, or pairs a calendar, a mailbox, a team or a Slack destination.
    async connect(kind: "link" | "calendar", provider: string): Promise<void> {
        return account_acts.connect(this, kind, provider);
    }

    async forget_calendar(id: string): Promise<void> {
        return account_acts.forget_calendar(this, id);
    }

    /// Stores a dictation setting and sends the triggers again.
    set_dictation(change: { trigger?: boolean; tick?: boolean; quote?: boolean; mice?: number[]; shortcuts?: string[] }): void {
        const s = read_settings();
        this.settings_error = null;
        if (change.trigger !== undefined || change.mice !== undefined || change.shortcuts !== undefined) {
            const next = { fn: change.trigger ?? s.trigger, mice: change.mice ?? s.mice, shortcuts: change.shortcuts ?? s.shortcuts };
            if (!next.fn && next.mice.length === 0 && next.shortcuts.length === 0) this.settings_error = t("keepOneTrigger");
            else if (!set_triggers(next, "windows")) this.settings_error = t("settingNotStored");
        }
        if (change.tick !== undefined && !write(KEY_TICK, change.tick ? "1" : "0")) this.settings_error = t("settingNotStored");
        if (change.quote !== undefined && !write(KEY_QUOTE, change.quote ? "1" : "0")) this.settings_error = t("settingNotStored");
        if (this.settings_error) this.report("settings_store", this.settings_error);
        if (this.dictation.armed) void this.dictation.send_triggers();
        this.dictation.settings_changed();
        this.draw();
    }

    /// The service's minimum build; an unreadable answer removes the gate.
    async check_min_build(): Promise<void> {
        let answer: unknown = null;
        try {
            answer = await this.api.bare("/v1/min-build");
        } catch {
            answer = null;
        }
        const recording = this.session?.phase === "recording" || this.session?.phase === "stopping";
        this.gate = gate_shows(answer, BUILD, recording);
        this.draw();
    }

    /// Taking a call offer: a running recording is shown instead; otherwise the offer is settled and
    /// the call recorded.
    async take_offer(id: string): Promise<void> {
        return recording_acts.take_offer(this, id);
    }

    /// Opens the recording screen: attaches to a running meeting recording, else shows a running
    /// all-day mode, else (when asked to) starts a new recording. Never starts over a running one.
    /// Answers whether it chose a screen (not so when `start` is false and nothing runs).
    async open_recording(opts: { start?: boolean } = {}): Promise<boolean> {
        return recording_acts.open_recording(this, opts);
    }

    /// Recordings left on disk become adopted rows.
    async sweep(tries = 0): Promise<void> {
        return recording_acts.sweep(this, tries);
    }

    async sign_in(provider: string): Promise<void> {
        return session_acts.sign_in(this, provider);
    }

    /// A new session: stored, the analytics identity linked, the recordings adopted told, the
    /// person landed on the meetings, recordings left on disk swept up and the account's profile
    /// (dictation) read. A browser test lands a session through it without the browser round trip.
    landed(s: { token: string; user: { id: string } }, adopted: number): void {
        session_acts.landed(this, s, adopted);
    }

    /// Takes up the invitation a sign-in brought with the code from the e-mail. A session in the
    /// answer signs in at once; otherwise the person signs in again, now a member.
    async join(code: string): Promise<void> {
        return session_acts.join(this, code);
    }

    /// Opens the download page in a browser; when none could be opened, the page shows its address.
    open_download(): Promise<unknown> {
        return session_acts.open_download(this);
    }

    /// Stores another page language under "lang" and reloads the page, which takes it up at load.
    choose_language(code: string): void {
        session_acts.choose_language(this, code);
    }

    sign_out(): void {
        session_acts.sign_out(this);
    }

    show(s: Screen): void {
        if (s !== this.screen) this.crumb(`screen ${s}`);
        // A failed import is told on the screen it was made from, until the person leaves it.
        if (s !== this.screen && this.screen === "uploads") this.import_error = null;
        // That a report was sent is said where it was sent from, until the person goes on.
        if (s !== this.screen) this.sent_note = null;
        // That the day records the meeting already is said until the person leaves its screen.
        if (s !== "allday") this.day_note = false;
        if (s !== this.screen && s === "dictation") this.history_first_rows = true;
        this.screen = s;
        if (s === "account" || s === "record") this.devicewatch.show();
        else this.devicewatch.hide();
        this.draw();
    }

    /// Redraws on the next frame (or at once without a document).
    draw(): void {
        if (!this.env.root || this.draw_queued) return;
        this.draw_queued = true;
        queueMicrotask(() => {
            this.draw_queued = false;
            render(this, this.env.root!);
        });
    }
}

export { clock_text, intl_locale, time_text } from "./view/format";

/// A program started again (on the same port, say) prints an address whose token differs: pasting it
/// into the tab changes only the part after "#", which loads nothing by itself. A new token loads the
/// page afresh, so that it joins the new program.
export function reload_on_new_token(win: { location: { hash: string }; addEventListener(type: "hashchange", fn: () => void): void }, reload: () => void): void {
    const first = token_of(win.location.hash);
    win.addEventListener("hashchange", () => {
        const now = token_of(win.location.hash);
        if (now && now !== first) reload();
    });
}
