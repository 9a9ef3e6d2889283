// What the main page's screens and its parts see of the page: its state and the acts its screens
// press. The drawing under view/ takes this interface; each part the page is made of (imports,
// sign-in, Ask and the report, the history, the recordings, the account) takes only the fields and
// acts it uses, a Pick of it named in its own file; so none of them imports the page that imports
// them.
import type { Bridge } from "../bridge";
import type { Invoke } from "../commands";
import type { AccountRow, CalendarRow } from "./account";
import type { AllDay } from "./allday";
import type { Api } from "./api";
import type { AskDictation, Mic, SocketLike as SttSocket } from "./ask";
import type { BrowserAddress } from "./browser_address";
import type { Conversation } from "./conversation";
import type { Dictation } from "./dictation";
import type { HistoryActions, HistoryRow } from "./history_actions";
import type { JoinFlow } from "./joins";
import type { LiveChannel } from "./live";
import type { DeviceWatch, MicVerdict, Missing, Permissions } from "./machine";
import type { OfferPoller } from "./offer_poller";
import type { OfferSettings } from "./offer_settings";
import type { QuitAsk } from "./page_quit";
import type { ProgramWatch } from "./program_watch";
import type { UploadQueue } from "./queue";
import type { RecordingSession } from "./recording";
import type { Updates } from "./updates";
import type { Reporter, Usage } from "./usage";

export type Screen = "signin" | "record" | "uploads" | "allday" | "dictation" | "ask" | "account";

export interface PageEnv {
    bridge: Bridge;
    api_base: string;
    lang: string;
    ua: string;
    /// Loads the page afresh (tests hand in their own).
    reload?: () => void;
    fetch: (url: string, init: RequestInit) => Promise<Response>;
    root: HTMLElement | null;
    /// The web view's microphone and sockets for the Ask screen's dictation (tests hand in others).
    mic?: () => Promise<Mic>;
    stt_socket?: (url: string, protocols: string[]) => SttSocket;
    /// The usage project key (a build-time setting); empty sends no usage events.
    analytics_key?: string;
    /// Takes the picture of the screen for a problem report (tests hand in another).
    shot?: (root: HTMLElement) => Promise<Blob>;
    /// The name of the program's run that shows the page (default: the one the program told it).
    run?: string | null;
}

/// A row of the dictation history screen: this computer's or (marked) one of the account's phone.
export interface HistoryEntry {
    id: string;
    at?: number;
    text?: string;
    heard?: string;
    app?: string;
    audio?: string | null;
    phone?: true;
    /// Why it gave no text, as the program's journal lists it.
    reason?: string;
}

/// A file attached to a meeting from the recording screen, and how its sending went.
export interface Attachment {
    name: string;
    status: "sending" | "stored" | "failed";
    error?: string;
}

/// The report-a-problem dialog.
export interface ProblemDialog {
    open: boolean;
    /// The meeting the report is about, when it came from its upload.
    recording: string | null;
    note: string;
    from: Screen;
    sending: boolean;
    outcome: { ok: boolean; text: string } | null;
    /// The picture of the screen: being taken, ready, failed (with its text) or none; whether it goes along.
    shot: Blob | null;
    shot_url: string | null;
    shot_state: "none" | "taking" | "ready" | "failed";
    shot_error: string | null;
    taking: Promise<void>;
    attach: boolean;
    /// The dictation the report is about, when it came from the history.
    dictation: HistoryRow | null;
}

/// The Ask screen: the conversation on screen (null for a new one), the question field, the answer as
/// it streams, and the screen's own dictation.
export interface AskState {
    conversation: string | null;
    question: string;
    asked: string;
    answer: string;
    busy: boolean;
    error: string | null;
    dictation: AskDictation | null;
    live: string;
}

export interface PageHost {
    readonly env: PageEnv;
    /// A command to the program (one that never answers once the program is gone).
    readonly invoke: Invoke;

    readonly api: Api;
    readonly queue: UploadQueue;
    readonly allday: AllDay;
    readonly updates: Updates;
    readonly dictation: Dictation;
    readonly offers: OfferPoller;
    readonly offer_settings: OfferSettings;
    readonly live: LiveChannel;
    readonly watch: ProgramWatch;
    readonly permissions: Permissions;
    readonly usage: Usage;
    readonly conversation: Conversation;
    readonly reporter: Reporter;
    readonly devicewatch: DeviceWatch;
    readonly history_actions: HistoryActions;
    readonly sign_in_address: BrowserAddress;
    readonly link_address: BrowserAddress;
    readonly download_address: BrowserAddress;

    changes: string[];
    history: HistoryEntry[];
    history_search: string;
    /// The Dictation screen was just opened: its first draw that has rows builds only those a window
    /// shows at first, and the rest follow in the next task.
    history_first_rows: boolean;
    history_whole: boolean;
    history_total: number | null;
    readonly history_gone: Set<string>;
    history_error: string | null;
    accounts: AccountRow[];
    calendars: CalendarRow[];
    account_busy: string | null;
    account_note: { ok: boolean; text: string } | null;
    account_place: "accounts" | "calendars" | "sign-ins";
    screen: Screen;
    session: RecordingSession | null;
    link_title: { name: string; at: number } | null;
    notice: string | null;
    resume: Exclude<Screen, "signin"> | null;
    gate: boolean;
    settings_error: string | null;
    missing: Missing | null;
    mic_check: MicVerdict | null;
    checking: boolean;
    importing: string | null;
    import_error: string | null;
    attachments: Attachment[];
    problem: ProblemDialog;
    joining: JoinFlow | null;
    sent_note: string | null;
    /// The dictation whose forgetting waits on the person's answer in the page's dialog.
    forgetting: string | null;
    /// A quit the program refused while something records: what the page's dialog asks to stop.
    quit_ask: QuitAsk | null;
    /// A recording was asked for while the day runs: the day's screen says it records the meeting.
    day_note: boolean;
    signing_in: string | null;
    adopted_note: string | null;
    crumbs: string[];
    ask: AskState;
    asks: { id: string; title: string }[];
    gone: string | null;

    draw(): void;
    show(s: Screen): void;
    report(place: string, e: unknown, props?: Record<string, unknown>, handled?: boolean): void;
    device(which: "mic" | "output"): string | null;

    open_problem(dictation?: HistoryRow | null, recording?: string | null): void;
    send_problem(): Promise<void>;
    sweep(tries?: number): Promise<void>;
    sign_in(provider: string): Promise<void>;
    join(code: string): Promise<void>;
    open_download(): Promise<unknown>;
    choose_language(code: string): void;
    sign_out(): void;
    refresh_profile(): Promise<void>;
    load_devices(): Promise<void>;
    choose_device(which: "mic" | "output", device: { uid: string; name: string } | null): Promise<void>;
    load_history(whole?: boolean): Promise<void>;
    read_whole_history(): Promise<void>;
    play(id: string): Promise<void>;
    save_audio(row: { id: string; at?: number }): Promise<void>;
    forget(id: string): Promise<void>;
    ask_forget(id: string | null): void;
    read_permissions(): Promise<void>;
    check_mic(): Promise<void>;
    import_audio(): Promise<void>;
    attach_file(meeting: string, at_sec: number | null): Promise<void>;
    open_ask(conversation: string | null): Promise<void>;
    load_asks(): Promise<void>;
    forget_ask(id: string): Promise<void>;
    ask_question(): Promise<void>;
    ask_dictate(): void;
    load_account(): Promise<void>;
    switch_to(account: string): Promise<void>;
    connect(kind: "link" | "calendar", provider: string): Promise<void>;
    forget_calendar(id: string): Promise<void>;
    set_dictation(change: { trigger?: boolean; tick?: boolean; quote?: boolean; mice?: number[]; shortcuts?: string[] }): void;
    check_min_build(): Promise<void>;
    take_offer(id: string): Promise<void>;
    open_recording(opts?: { start?: boolean }): Promise<boolean>;
}
