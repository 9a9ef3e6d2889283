// The main page: the platform object, the start-up wiring (tray words, early events, links) and the
// recording, upload, all-day and account screens.
import type { Bridge } from "../bridge";
import { read, write, remove } from "../core/storage";
import { is_ui_language, LANGUAGE_NAMES, text_in, UI_LANGUAGES, type StringKey, type UiLanguage } from "../core/strings";
import { lang as page_lang, t } from "../core/text";
import { AllDay } from "./allday";
import { Api, ApiError } from "./api";
import { record_link } from "./links";
import { UploadQueue, type QueueRow } from "./queue";
import { is_live_meeting, RecordingSession, source_lines, status_within, uuid4, type CaptureStatus } from "./recording";
import { account_keys, load_session, parked_owners, store_session } from "./session";

import { gate_shows, Updates } from "./updates";
import { Dictation, read_settings } from "./dictation";
import { KEY_QUOTE, KEY_TICK, set_triggers, shortcut_label } from "../prefs/settings";
import { day_word } from "../prefs/display";
import { OfferPoller } from "./offer_poller";
import { LiveChannel, type SocketLike } from "./live";
import { Reporter, Usage } from "./usage";
import { by_day, link_identity, list_accounts, list_calendars, owner_of_ask, pair, phone_dictations, switch_account, type AccountRow, type CalendarRow, type PhoneRow } from "./account";
import { Conversation, type PeerLike } from "./conversation";
import { web_meter } from "./hey_level";
import { render_choice } from "./dictation_choice";
import { AskDictation, read_stream, web_mic, type Mic, type SocketLike as SttSocket } from "./ask";
import { region_of } from "./api";
import { DeviceWatch, labels_for, meter_fill, Permissions, pick_audio, pick_file, type Missing, type MicVerdict, type PickedFile } from "./machine";
import { HistoryActions, words_of, type HistoryRow } from "./history_actions";
import { feedback_body, take_shot } from "./feedback";
import { adopted_count, adopted_text, JoinFlow } from "./joins";

export const BUILD = "0.2.253-b8d4a219";
export const DOWNLOAD_PAGE = "https://mivo.app/download";

/// The early events the page takes, in this order.
export const EARLY_EVENTS = [
    "mivo://opened",
    "mivo://second-copy",
    "mivo://ask",
    "mivo://notify",
    "mivo://offer",
    "mivo://check-updates",
    "mivo://update",
    "mivo://install-update",
] as const;

/// The tray menu's words in a language (a code outside the tables reads as English).
export function tray_words_in(lang: string): { open: string; record: string; stop: string; updates: string; report: string; quit: string } {
    const code: UiLanguage = is_ui_language(lang) ? lang : "en";
    const t = (key: StringKey): string => text_in(code, key);
    return { open: t("openMivo"), record: t("newRecording"), stop: t("stop"), updates: t("checkForUpdates"), report: t("reportProblem"), quit: t("quit") };
}

/// The service's base address: the build-time setting (a harness may hand in another), trailing
/// slashes removed.
export function api_base_of(injected: unknown, built: string | undefined): string {
    const raw = typeof injected === "string" && injected ? injected : built || "http://127.0.0.1:8787";
    return raw.replace(/\/+$/, "");
}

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
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// Sign-in failure texts: a code, optionally "|" and a detail, optionally U+001F and an invitation query.
export function read_sign_in_failure(text: string): { code: string; detail: string | null; join: Record<string, string> | null } {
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

export class MainPage {
    readonly api: Api;
    readonly queue: UploadQueue;
    readonly allday: AllDay;
    readonly updates: Updates;
    readonly dictation: Dictation;
    readonly offers: OfferPoller;
    readonly live: LiveChannel;
    /// Kinds the live channel said changed, newest last.
    changes: string[] = [];
    /// Rows of the dictation history screen (this computer's and the account's phone dictations), and a
    /// failure to show.
    history: { id: string; at?: number; text?: string; heard?: string; app?: string; audio?: string | null; phone?: true }[] = [];
    history_search = "";
    /// The account screen: the person's accounts, the paired calendars, and the outcome of the last
    /// switch, link or pairing (with its progress).
    accounts: AccountRow[] = [];
    calendars: CalendarRow[] = [];
    account_busy: string | null = null;
    account_note: { ok: boolean; text: string } | null = null;
    history_error: string | null = null;
    screen: Screen = "signin";
    session: RecordingSession | null = null;
    /// A title from a recording link, used when the recording starts within 30 s of the link.
    link_title: { name: string; at: number } | null = null;
    notice: string | null = null;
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
    attachments: { name: string; status: "sending" | "stored" | "failed"; error?: string }[] = [];
    /// The report-a-problem dialog: open or not, the note, sending, and how it went.
    problem = new_problem(false, "uploads");
    /// Transcribing again, correcting a word and reporting, per dictation of the history.
    readonly history_actions: HistoryActions;
    /// An invitation to join that a sign-in brought, and the recordings the account took over.
    joining: JoinFlow | null = null;
    /// Sign-in presses are numbered; only the newest one's outcome is shown.
    private sign_in_press = 0;
    adopted_note: string | null = null;
    /// The last screens and reported places, sent with a problem report.
    crumbs: string[] = [];
    /// The Ask screen: the conversation on screen (null for a new one), the question field, the answer
    /// as it streams, and the screen's own dictation.
    ask = { conversation: null as string | null, question: "", asked: "", answer: "", busy: false, error: null as string | null, dictation: null as AskDictation | null, live: "" };
    /// Earlier conversations of the Ask screen.
    asks: { id: string; title: string }[] = [];
    private readonly invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
    private draw_queued = false;

    constructor(private readonly env: PageEnv) {
        this.invoke = <T,>(cmd: string, args: Record<string, unknown> = {}) => env.bridge.invoke<T>(cmd, args);
        const post_json = async (path: string, body: unknown) => {
            const r = await env.fetch(`${env.api_base}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
            return { status: r.status, text: await r.text().catch(() => "") };
        };
        this.usage = new Usage({
            base: env.api_base,
            key: env.analytics_key ?? "",
            build: BUILD,
            surface: "windows",
            lang: env.lang,
            theme: () => read("theme") ?? "system",
            account: () => load_session()?.user.id ?? null,
            post: post_json,
            beacon: (url, text) => (typeof navigator !== "undefined" && typeof navigator.sendBeacon === "function" ? navigator.sendBeacon(url, text) : false),
            keepalive: (url, text) => void env.fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: text, keepalive: true }).catch(() => undefined),
            uuid: () => uuid4(),
            warn: (text) => this.report("usage", text),
        });
        this.reporter = new Reporter({
            usage: this.usage,
            build: BUILD,
            post: async (path, body) => {
                const a = await post_json(path, body);
                if (a.status < 200 || a.status >= 300) throw new Error(`HTTP ${a.status}`);
            },
            eu: () => {
                const t = load_session()?.token;
                return !!t && (region_of(t) ?? "").toLowerCase() === "eu";
            },
            random_hex: (n) => [...crypto.getRandomValues(new Uint8Array(Math.ceil(n / 2)))].map((b) => b.toString(16).padStart(2, "0")).join("").slice(0, n),
            console: (text, props) => console.warn(text, props),
        });
        this.api = new Api({
            base: env.api_base,
            lang: env.lang,
            fetch: env.fetch,
            session_lost: () => {
                this.usage.signed_out();
                this.show("signin");
            },
            queued: (id) => this.queue.has(id),
        });
        const request = <T,>(path: string, opts: { method?: string; body?: unknown } = {}, token?: string) => this.api.request<T>(path, opts, "json", token);
        this.queue = new UploadQueue({
            invoke: this.invoke,
            request,
            session: () => load_session(),
            api_base: env.api_base,
            lang: env.lang,
            uuid: () => uuid4(),
            report: (p, e, props) => this.report(p, e, props),
            changed: () => this.draw(),
        });
        this.allday = new AllDay({
            invoke: this.invoke,
            queue: this.queue,
            request,
            build: BUILD,
            limit_hours: () => {
                const h = Number(read("recordingLimit"));
                return [2, 4, 8, 12].includes(h) ? h : 12;
            },
            device: (w) => this.device(w),
            report: (p, e) => this.report(p, e),
            changed: () => this.draw(),
        });
        this.conversation = new Conversation({
            invoke: this.invoke,
            emit: (event, payload) => env.bridge.emit(event, payload),
            request: (path, o = {}) => this.api.request(path, o),
            peer: () => {
                const pc = new RTCPeerConnection();
                pc.ontrack = (e) => {
                    const a = new Audio();
                    a.srcObject = e.streams[0] ?? null;
                    void a.play().catch(() => undefined);
                };
                return pc as unknown as PeerLike;
            },
            mic: () => navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } }),
            account: () => load_session()?.user.id ?? null,
            lang: env.lang,
            surface: "windows",
            build: BUILD,
            screen: () => this.screen,
            open_ask: () => void this.open_ask(null),
            report: (p, e, props) => this.report(p, e, props),
            meter: web_meter,
        });
        this.dictation = new Dictation({
            invoke: this.invoke,
            emit: (event, payload) => env.bridge.emit(event, payload),
            request: (path, o = {}, token) => this.api.request(path, o, "json", token),
            account: () => load_session()?.user.id ?? null,
            lang: env.lang,
            build: BUILD,
            surface: "windows",
            report: (p, e, props) => this.report(p, e, props),
            count: (event, props) => this.usage.capture(event, props),
            changed: () => this.draw(),
            conversation: this.conversation,
        });
        this.live = new LiveChannel({
            base: env.api_base,
            token: () => load_session()?.token ?? null,
            make: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
            changed: (kind) => {
                this.changes = [...this.changes.slice(-19), kind];
                if (kind === "recordings") void this.queue.pass();
                this.draw();
            },
        });
        this.offers = new OfferPoller({
            invoke: this.invoke,
            surface: "windows",
            account: () => load_session()?.user.id ?? null,
            report: (p, e) => this.report(p, e),
            changed: () => this.draw(),
        });
        this.permissions = new Permissions(
            this.invoke,
            labels_for(typeof navigator !== "undefined" && navigator.languages ? navigator.languages : ["en"]),
            (p, e) => this.report(p, e),
        );
        this.devicewatch = new DeviceWatch(this.invoke, () => this.draw(), (p, e) => this.report(p, e));
        this.history_actions = new HistoryActions({
            request: (path, o = {}) => this.api.request(path, o),
            upload: () => this.dictation.upload_history_after(),
            changed: () => this.draw(),
            report: (p, e) => this.report(p, e),
        });
        this.updates = new Updates({
            invoke: this.invoke,
            recording: async () => {
                try {
                    const s = await this.invoke<CaptureStatus>("plugin:capture|capture_status");
                    return s.recording === true || s.pendingStop === true;
                } catch {
                    return true;
                }
            },
            report: (p, e) => this.report(p, e),
            changed: () => this.draw(),
        });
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
    open_problem(dictation: HistoryRow | null = null): void {
        const pr = new_problem(true, this.screen, dictation);
        if (this.problem.shot_url) URL.revokeObjectURL(this.problem.shot_url);
        this.problem = pr;
        const root = this.env.root;
        const shoot = this.env.shot ?? take_shot;
        if (root) {
            pr.shot_state = "taking";
            pr.taking = shoot(root).then(
                (blob) => {
                    pr.shot = blob;
                    pr.shot_state = "ready";
                    try {
                        pr.shot_url = URL.createObjectURL(blob);
                    } catch {
                        pr.shot_url = null;
                    }
                },
                (e) => {
                    pr.shot_state = "failed";
                    pr.shot_error = t("pictureFailed", { text: text_of(e) });
                    this.report("report_shot", e);
                },
            ).finally(() => this.draw());
        }
        this.draw();
    }

    /// Sends the problem report with the screen, the recording on screen, the build and the crumbs.
    async send_problem(): Promise<void> {
        const pr = this.problem;
        if (pr.sending || !pr.note.trim()) return;
        pr.sending = true;
        pr.outcome = null;
        this.draw();
        try {
            await pr.taking;
            const about = pr.dictation ? await this.history_actions.report_context(pr.dictation) : [];
            const report = { note: pr.note.trim(), screen: pr.from, recordingId: this.session?.id ?? null, build: BUILD, surface: "windows", crumbs: [...this.crumbs, ...about] };
            await this.api.request("/v1/feedback", { method: "POST", body: feedback_body(report, pr.attach ? pr.shot : null) });
            pr.outcome = { ok: true, text: t("reportSent") };
            pr.note = "";
        } catch (e) {
            pr.outcome = { ok: false, text: text_of(e) };
        }
        pr.sending = false;
        this.draw();
    }

    /// A failure, reported to the service (never a 401 or "not signed in").
    report(place: string, e: unknown, props: Record<string, unknown> = {}, handled = true): void {
        this.crumb(`failure ${place}`);
        this.reporter.report(place, e, props, handled);
    }

    /// Start-up: the tray words once, the tray listener, the early events, then the first landing.
    async start(): Promise<void> {
        remove("mivo.desktop.source");
        this.queue.wake_terminal();
        this.invoke("tray_words", { words: tray_words_in(this.env.lang) }).catch((e) => this.report("tray_words", e));
        this.env.bridge.listen<string>("mivo://tray", (e) => void this.on_tray(e.payload));
        this.env.bridge.listen("mivo://upload-reach", (e) => this.queue.reach(e.payload));
        this.offers.start();
        this.env.bridge.listen<{ id?: string; app?: string; action?: string }>("mivo://card", (e) => void this.on_card(e.payload));
        const handlers: Record<string, (payload: unknown) => void> = {
            "mivo://opened": (p) => void this.on_link(p),
            "mivo://second-copy": () => undefined,
            "mivo://ask": (p) => void this.open_ask(typeof p === "string" ? p : null),
            "mivo://notify": (p) => void (typeof p === "string" ? this.take_offer(p) : this.open_recording()),
            "mivo://offer": () => void this.open_recording(),
            "mivo://check-updates": () => void this.updates.menu_check(),
            "mivo://update": () => void this.updates.menu_check(true),
            "mivo://install-update": (p) => void this.updates.install(typeof p === "string" ? p : "press"),
        };
        for (const name of EARLY_EVENTS) {
            this.env.bridge.listen(name, (e) => handlers[name]!(e.payload));
            this.invoke<unknown[]>("early_take", { event: name })
                .then((held) => {
                    for (const p of Array.isArray(held) ? held : []) handlers[name]!(p);
                })
                .catch((e) => this.report(name === "mivo://opened" ? "link_held" : "early_take", e));
        }
        this.updates.schedule();
        this.dictation.wire((event, handler) => this.env.bridge.listen(event, (e) => handler(e.payload)));
        this.env.bridge.listen("hey-mivo-key", () => this.conversation.key(false));
        this.env.bridge.listen("hey-mivo-release", () => this.conversation.key(true));
        this.env.bridge.listen<{ act?: unknown }>("mivo://pill-act", (e) => void this.on_pill_act(e.payload));
        void this.refresh_profile();
        void this.check_min_build();
        if (typeof window !== "undefined") {
            window.addEventListener("error", (e) => this.report("crash", e.error ?? e.message, {}, false));
            window.addEventListener("unhandledrejection", (e) => this.report("crash", e.reason, {}, false));
            window.addEventListener("pagehide", () => this.usage.flush_now());
        }
        if (typeof window !== "undefined")
            window.addEventListener("storage", (e) => {
                if (e.key && /^mivo\.(dictation\.|desktop\.dictate\.)/.test(e.key)) {
                    this.dictation.settings_changed();
                    this.draw();
                }
            });
        if (typeof document !== "undefined")
            document.addEventListener("visibilitychange", () => {
                if (document.visibilityState === "hidden") this.usage.flush_now();
                if (document.visibilityState !== "visible") return;
                void this.check_min_build();
                void this.queue.pass();
                this.live.nudge();
            });
        if (load_session()) {
            this.screen = "uploads";
            const s = await status_within(this.invoke);
            if (is_live_meeting(s)) this.attach(s!);
            else {
                const day = await this.invoke("plugin:capture|all_day_status").catch(() => null);
                if (day && (day as { running?: boolean }).running) {
                    this.allday.attach((await import("./allday")).read_day(day));
                    this.screen = "allday";
                }
            }
            void this.sweep();
            void this.queue.pass();
        } else this.screen = "signin";
        if (typeof WebSocket !== "undefined") this.live.start();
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

    async load_history(): Promise<void> {
        const [local, phone] = await Promise.all([
            this.invoke<unknown>("dictation_history").then(
                (rows) =>
                    (Array.isArray(rows) ? rows : [])
                        .filter((r): r is MainPage["history"][number] => !!r && typeof (r as { id?: unknown }).id === "string")
                        .map((r) => {
                            const at = (r as { at?: unknown }).at;
                            if (typeof at !== "string") return r;
                            const { at: _text, ...rest } = r as { at?: unknown } & MainPage["history"][number];
                            const ms = Date.parse(at);
                            return Number.isFinite(ms) ? { ...rest, at: ms } : rest;
                        }),
                (e) => {
                    this.history_error = text_of(e);
                    return null;
                },
            ),
            phone_dictations((path) => this.api.request(path)).catch((e) => {
                this.report("dictations_list", e);
                return [] as PhoneRow[];
            }),
        ]);
        if (local) this.history_error = null;
        this.history = [...(local ?? this.history.filter((r) => !r.phone)), ...phone];
        this.history.sort((a, b) => (b.at ?? 0) - (a.at ?? 0));
        this.draw();
    }

    async play(id: string): Promise<void> {
        try {
            const bytes = await this.invoke<Uint8Array>("dictation_audio", { id });
            const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/ogg" }));
            await new Audio(url).play();
        } catch (e) {
            this.history_error = text_of(e);
            this.draw();
        }
    }

    async save_audio(row: { id: string; at?: number }): Promise<void> {
        const at = typeof row.at === "number" ? new Date(row.at) : null;
        const pad = (n: number) => String(n).padStart(2, "0");
        const when = at && !Number.isNaN(at.getTime()) ? `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}-${pad(at.getHours())}${pad(at.getMinutes())}` : row.id;
        await this.invoke("dictation_save_audio", { id: row.id, name: `mivo-dictation-${when}.ogg` }).catch((e) => {
            this.history_error = text_of(e);
            this.draw();
        });
    }

    async forget(id: string): Promise<void> {
        try {
            await this.invoke("dictation_forget", { id });
            await this.load_history();
        } catch (e) {
            this.history_error = text_of(e);
            this.draw();
        }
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
        this.import_error = null;
        this.importing = t("choosingFile");
        this.draw();
        let picked;
        try {
            picked = await pick_audio(this.invoke);
        } catch (e) {
            const why = text_of(e);
            this.import_error = why === "nosound" ? t("noSoundInFile") : why === "badtype" ? t("badFileType") : why;
            this.importing = null;
            this.draw();
            return;
        }
        if (!picked) {
            this.importing = null;
            this.draw();
            return;
        }
        this.importing = t("importingFile", { name: picked.name });
        this.draw();
        const id = uuid4();
        const title = picked.name.replace(/\.[^.]*$/, "");
        const startedAt = new Date(Date.now() - picked.durationSec * 1000).toISOString();
        try {
            await this.api.request("/v1/recordings", { method: "POST", body: { id, startedAt, notes: "", origin: "import", title, keepPrivate: true, surface: "windows" } });
        } catch (e) {
            this.import_error = text_of(e);
            this.importing = null;
            await this.invoke("discard_import", { path: picked.path }).catch((x) => this.report("discard_import", x));
            this.draw();
            return;
        }
        this.queue.enqueue(
            id,
            {
                audio: picked.path,
                fileDurationSec: picked.durationSec,
                wallClockSec: null,
                pausedSec: 0,
                pauses: 0,
                sleptSec: 0,
                lostSec: 0,
                mime: picked.mime,
                interruptions: 0,
                restartAttempts: 0,
                client: { origin: "import", build: BUILD, surface: "windows", sourceName: picked.name, mime: picked.mime, bytes: picked.bytes, measured: false },
            },
            { title, startedAt, keepPrivate: true },
        );
        this.importing = null;
        this.show("uploads");
    }

    /// Attaches a file to a meeting, at the recording second when it records.
    async attach_file(meeting: string, at_sec: number | null): Promise<void> {
        let f: PickedFile | null;
        try {
            f = await pick_file(this.invoke);
        } catch (e) {
            this.attachments.push({ name: "file", status: "failed", error: text_of(e) });
            this.draw();
            return;
        }
        if (!f) return;
        const row: MainPage["attachments"][number] = { name: f.name, status: "sending" };
        this.attachments.push(row);
        this.draw();
        const owner = parked_owners()[meeting];
        const token = owner && owner !== load_session()?.user.id ? account_keys()[owner] : load_session()?.token;
        try {
            if (!token) throw new Error("this device holds no key to the account that recorded it");
            const a = await this.invoke<{ status?: number }>("upload_attachment", {
                req: { apiBase: this.env.api_base, token, recordingId: meeting, attachmentId: uuid4(), path: f.path, name: f.name, mime: f.mime, atSec: at_sec, origin: "desktop" },
            });
            const status = Number(a?.status);
            if (status >= 200 && status < 300) row.status = "stored";
            else {
                row.status = "failed";
                row.error = t("serviceAnswered", { code: `HTTP ${Number.isFinite(status) ? status : "?"}` });
            }
        } catch (e) {
            row.status = "failed";
            row.error = text_of(e);
            this.report("upload_attachment", e);
        }
        this.draw();
    }

    /// Opens the Ask screen, on a conversation when one is named (switching first to the account that
    /// owns it when this device holds its key).
    async open_ask(conversation: string | null): Promise<void> {
        if (!load_session()) {
            this.show("signin");
            return;
        }
        if (conversation) {
            const owner = await owner_of_ask((path) => this.api.request(path), conversation);
            if (owner && account_keys()[owner]) await this.switch_to(owner);
        }
        this.ask = { ...this.ask, conversation, asked: "", answer: "", error: null };
        this.show("ask");
        if (!conversation) return;
        this.ask.busy = true;
        this.draw();
        try {
            const c = await this.api.request<{ question?: unknown; answer?: unknown; title?: unknown }>(`/v1/ask/${encodeURIComponent(conversation)}`);
            this.ask.asked = typeof c.question === "string" ? c.question : typeof c.title === "string" ? c.title : "";
            this.ask.answer = typeof c.answer === "string" ? c.answer : "";
        } catch (e) {
            this.ask.error = text_of(e);
        }
        this.ask.busy = false;
        this.draw();
    }

    /// The earlier conversations, newest first as the service lists them.
    async load_asks(): Promise<void> {
        try {
            const a = await this.api.request<{ conversations?: unknown[]; asks?: unknown[] } | unknown[]>("/v1/ask?limit=20");
            const list = Array.isArray(a) ? a : ((a as { conversations?: unknown[] }).conversations ?? (a as { asks?: unknown[] }).asks ?? []);
            this.asks = list
                .map((x) => x as { id?: unknown; title?: unknown; question?: unknown })
                .filter((x) => typeof x.id === "string")
                .map((x) => ({ id: x.id as string, title: typeof x.title === "string" ? x.title : typeof x.question === "string" ? x.question : (x.id as string) }));
        } catch (e) {
            this.report("ask_list", e);
        }
        this.draw();
    }

    async forget_ask(id: string): Promise<void> {
        try {
            await this.api.request(`/v1/ask/${encodeURIComponent(id)}`, { method: "DELETE" });
            this.asks = this.asks.filter((a) => a.id !== id);
            if (this.ask.conversation === id) this.ask = { ...this.ask, conversation: null, asked: "", answer: "" };
        } catch (e) {
            this.ask.error = text_of(e);
        }
        this.draw();
    }

    /// Sends the question; the answer is shown as it streams in.
    async ask_question(): Promise<void> {
        const q = this.ask.question.trim();
        if (!q || this.ask.busy) return;
        const a = this.ask;
        a.busy = true;
        a.error = null;
        a.asked = q;
        a.answer = "";
        a.question = "";
        this.draw();
        const path = a.conversation ? `/v1/ask/${encodeURIComponent(a.conversation)}/answer` : "/v1/ask";
        try {
            const res = await this.api.request<Response>(path, { method: "POST", body: { question: q } }, "stream");
            await read_stream(res, (piece) => {
                a.answer += piece;
                this.draw();
            });
        } catch (e) {
            a.error = text_of(e);
            this.report("ask", e);
        }
        a.busy = false;
        void this.load_asks();
        this.draw();
    }

    /// The Ask screen's microphone button: the first press listens, the second stops.
    ask_dictate(): void {
        const running = this.ask.dictation;
        if (running && (running.state === "connecting" || running.state === "listening")) {
            running.stop();
            this.draw();
            return;
        }
        const d = new AskDictation({
            request: (path, o = {}) => this.api.request(path, o),
            socket: this.env.stt_socket ?? ((url, protocols) => new WebSocket(url, protocols) as unknown as SttSocket),
            mic: this.env.mic ?? web_mic,
            lang: this.env.lang,
            update: (final, guess) => {
                this.ask.live = `${final}${guess}`;
                this.draw();
            },
        });
        this.ask.dictation = d;
        this.ask.live = "";
        this.ask.error = null;
        d.start();
        d.done.then(
            (text) => {
                const q = this.ask.question;
                this.ask.question = q && !/\s$/.test(q) && text ? `${q} ${text}` : `${q}${text}`;
                this.ask.live = "";
                this.draw();
            },
            (e) => {
                this.ask.error = text_of(e);
                this.ask.live = "";
                this.report("ask_dictation", e);
                this.draw();
            },
        );
        this.draw();
    }

    /// The account screen's lists: the person's accounts and the paired calendars.
    async load_account(): Promise<void> {
        const [accounts, calendars] = await Promise.all([
            list_accounts((path) => this.api.request(path)).catch((e) => {
                this.report("accounts", e);
                return this.accounts;
            }),
            list_calendars((path) => this.api.request(path)).catch((e) => {
                this.report("calendars", e);
                return this.calendars;
            }),
        ]);
        this.accounts = accounts;
        this.calendars = calendars;
        this.draw();
    }

    /// Switches to another of the person's accounts.
    async switch_to(account: string): Promise<void> {
        this.account_busy = t("switchingAccounts");
        this.account_note = null;
        this.draw();
        const running = this.session && (this.session.phase === "recording" || this.session.phase === "stopping") ? this.session.id : null;
        try {
            await switch_account((path, o, token) => this.api.request(path, o ?? {}, "json", token), account, running);
            this.dictation.account_changed();
            void this.dictation.send_styles();
            this.conversation.account_changed();
            this.usage.identify(account);
            void this.refresh_profile();
            void this.queue.pass();
            void this.load_account();
        } catch (e) {
            this.account_note = { ok: false, text: text_of(e) };
        }
        this.account_busy = null;
        this.draw();
    }

    /// Links another sign-in, or pairs a calendar, a mailbox, a team or a Slack destination.
    async connect(kind: "link" | "calendar", provider: string): Promise<void> {
        this.account_busy = kind === "link" ? t("waitingSignIn") : t("waitingCalendar");
        this.account_note = null;
        this.draw();
        const request = <T,>(path: string, o?: { method?: string; body?: unknown }) => this.api.request<T>(path, o ?? {});
        const out = kind === "link" ? await link_identity(this.invoke, request, this.env.api_base, provider, null) : await pair(this.invoke, request, this.env.api_base, provider, null, null);
        this.account_busy = null;
        this.account_note = out.text === null ? null : { ok: out.ok, text: out.text };
        if (out.ok && kind === "calendar") void this.load_account();
        this.draw();
    }

    async forget_calendar(id: string): Promise<void> {
        try {
            await this.api.request(`/v1/calendars/${encodeURIComponent(id)}`, { method: "DELETE" });
            this.calendars = this.calendars.filter((c) => c.id !== id);
        } catch (e) {
            this.account_note = { ok: false, text: text_of(e) };
        }
        this.draw();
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
        const s = await status_within(this.invoke);
        if (is_live_meeting(s)) {
            this.attach(s!);
            return;
        }
        this.offers.settle(id, true);
        await this.open_recording();
    }

    private async on_card(p: { id?: string; app?: string; action?: string } | null): Promise<void> {
        if (!p || typeof p.id !== "string" || !load_session()) return;
        if (p.action === "record") await this.take_offer(p.id);
        else if (p.action === "dismiss") this.offers.settle(p.id, false);
        else if (p.action === "mute") {
            let list: string[] = [];
            try {
                list = JSON.parse(read("mivo.offers.muted") ?? "[]") as string[];
            } catch {
                list = [];
            }
            if (p.app && !list.includes(p.app)) write("mivo.offers.muted", JSON.stringify([...list, p.app]));
            this.offers.settle(p.id, false);
        } else if (p.action === "settings") {
            await this.invoke("show_window").catch((e) => this.report("show_window", e));
            this.show("account");
        }
    }

    private async on_pill_act(p: { act?: unknown } | null): Promise<void> {
        const act = typeof p?.act === "string" ? p.act : "";
        if (act === "hey_end" || act === "hey_yes" || act === "hey_no") this.conversation.pill_act(act);
        else if (act === "tip_shown" || act === "tip_gone") this.dictation.tip.pill_act(act, (p as { why?: unknown }).why);
        else if (act === "style") await this.dictation.send_styles();
        else if (act === "styles_edit" || act === "dictations") {
            await this.invoke("pill_open").catch((e) => this.report("pill_open", e));
            await this.load_history();
            this.show("dictation");
        } else if (act === "restart_failed") this.report("restart_failed", (p as { why?: unknown }).why ?? "request_restart refused");
        else if (act) this.usage.capture("pill_act", { act, lang: (p as { lang?: unknown }).lang ?? null, mic: (p as { mic?: unknown }).mic ?? null });
    }

    private async on_tray(word: unknown): Promise<void> {
        if (word === "record") await this.open_recording();
        else if (word === "quit-while-recording") await this.open_recording({ start: false });
        else if (word === "report") {
            await this.invoke("show_window").catch((e) => this.report("report_show", e));
            this.open_problem();
        }
    }

    private async on_link(payload: unknown): Promise<void> {
        if (typeof payload !== "string") return;
        const link = record_link(payload);
        if (!link) return;
        if (!load_session()) {
            if (link.name) write("mivo.start-parked", JSON.stringify({ name: link.name, at: Date.now() }));
            this.show("signin");
            return;
        }
        this.link_title = link.name ? { name: link.name, at: Date.now() } : null;
        await this.open_recording();
    }

    /// Opens the recording screen: attaches to a running meeting recording, else shows a running
    /// all-day mode, else (when asked to) starts a new recording. Never starts over a running one.
    /// Answers whether it chose a screen (not so when `start` is false and nothing runs).
    async open_recording(opts: { start?: boolean } = {}): Promise<boolean> {
        if (!load_session()) {
            this.show("signin");
            return true;
        }
        if (this.session && (this.session.phase === "recording" || this.session.phase === "starting" || this.session.phase === "stopping")) {
            this.show("record");
            return true;
        }
        const s = await status_within(this.invoke);
        if (is_live_meeting(s)) {
            this.attach(s!);
            return true;
        }
        if (this.allday.status?.running && !this.allday.status.stopping) {
            this.show("allday");
            return true;
        }
        if (opts.start === false) return false;
        let title: string | null = null;
        if (this.link_title && Date.now() - this.link_title.at <= 30_000) title = this.link_title.name;
        this.link_title = null;
        const parked = this.parked_title();
        void this.conversation.end("recording");
        this.session = this.new_session({ title: title ?? parked, auto_title: auto_title(this.offers.call_app()) });
        this.show("record");
        await this.session.start();
        const failed = this.session.phase === "failed" && this.session.error;
        if (failed && /already.{0,20}(recording|open)/.test(this.session.error!)) {
            const again = await status_within(this.invoke);
            if (is_live_meeting(again)) this.attach(again!);
        }
        return true;
    }

    private parked_title(): string | null {
        try {
            const v = JSON.parse(read("mivo.start-parked") ?? "null") as { name?: string; at?: number } | null;
            remove("mivo.start-parked");
            return v && typeof v.name === "string" && typeof v.at === "number" && Date.now() - v.at <= 15 * 60_000 ? v.name : null;
        } catch {
            return null;
        }
    }

    private new_session(opts: { title?: string | null; auto_title?: string | null; attach?: CaptureStatus }): RecordingSession {
        return new RecordingSession(
            {
                invoke: this.invoke,
                queue: this.queue,
                request: (path, o = {}, token) => this.api.request(path, o, "json", token),
                token: () => load_session()?.token ?? null,
                api_base: this.env.api_base,
                lang: this.env.lang,
                build: BUILD,
                ua: this.env.ua,
                device: (w) => this.device(w),
                report: (p, e, props) => this.report(p, e, props),
                changed: () => this.draw(),
                finished: () => this.show("uploads"),
                limit_sec: () => {
                    const h = Number(read("recordingLimit"));
                    return ([2, 4, 8, 12].includes(h) ? h : 12) * 3600;
                },
                status_seen: (st) => {
                    const uid = (st.devices as { micUid?: unknown } | undefined)?.micUid;
                    void this.devicewatch.status_seen(typeof uid === "string" ? uid : (this.device("mic") ?? this.devicewatch.devices?.defaultInput ?? null));
                },
            },
            opts,
        );
    }

    private attach(s: CaptureStatus): void {
        this.session = this.new_session({ attach: s });
        this.show("record");
    }

    /// Recordings left on disk become adopted rows.
    async sweep(tries = 0): Promise<void> {
        let a: { files?: unknown[]; inventory?: unknown[]; retryInMs?: number };
        try {
            a = await this.invoke("plugin:capture|orphan_recordings");
        } catch (e) {
            this.report("orphan_recordings", e);
            return;
        }
        const names = new Set<string>();
        for (const f of Array.isArray(a.inventory) ? a.inventory : []) {
            const name = typeof f === "string" ? f : (f as { name?: unknown })?.name;
            if (typeof name === "string") names.add(name.split(/[\\/]/).pop() ?? name);
        }
        this.queue.listed_files = names;
        const uploaded = new Set(JSON.parse(read("mivo.uploaded.ids") ?? "[]") as string[]);
        const refused = new Set(JSON.parse(read("mivo.refused.ids") ?? "[]") as string[]);
        for (const raw of Array.isArray(a.files) ? a.files : []) {
            const f = raw as { path?: string; name?: string; durationSec?: number; bytes?: number; modifiedAt?: number; state?: Record<string, unknown> };
            if (typeof f.path !== "string" || !(Number(f.durationSec) > 0)) continue;
            const name = (f.name ?? f.path.split("/").pop() ?? "").replace(/\.[^.]*$/, "");
            if (uploaded.has(name) || refused.has(name)) continue;
            const rows: QueueRow[] = this.queue.rows();
            const same = rows.find((r) => r.recordingId === name);
            if (same) {
                if (same.capture.audio !== f.path) {
                    same.capture.audio = f.path;
                    this.queue.save(rows);
                }
                continue;
            }
            if (rows.some((r) => r.capture.audio === f.path)) continue;
            const state = f.state ?? {};
            const dur = Number(f.durationSec);
            this.queue.enqueue(
                name || uuid4(),
                {
                    audio: f.path,
                    fileDurationSec: dur,
                    wallClockSec: Math.max(dur, Number(state.elapsedSec) || 0),
                    pausedSec: Number(state.pausedSec) || 0,
                    pauses: Number(state.pauses) || 0,
                    sleptSec: 0,
                    lostSec: 0,
                    mime: "audio/ogg",
                    interruptions: Number(state.stalls) || 0,
                    restartAttempts: 0,
                    client: { build: BUILD, adopted: true, bytes: f.bytes ?? 0, modifiedAt: f.modifiedAt ?? null, ...state },
                },
                { adopted: true, ...(typeof f.modifiedAt === "number" ? { startedAt: new Date(f.modifiedAt * 1000 - dur * 1000).toISOString() } : {}) },
            );
        }
        if (Number(a.retryInMs) > 0 && tries < 2) setTimeout(() => void this.sweep(tries + 1), Number(a.retryInMs));
    }

    async sign_in(provider: string): Promise<void> {
        const device = `Windows · ${new Date().toISOString().slice(0, 10)}`;
        const press = ++this.sign_in_press;
        try {
            const a = await this.invoke<{ token: string; user: { id: string } }>("sign_in", { apiBase: this.env.api_base, deviceName: device, provider });
            if (press !== this.sign_in_press) return;
            this.landed(a, adopted_count(a));
        } catch (e) {
            if (press !== this.sign_in_press) return;
            const f = read_sign_in_failure(text_of(e));
            const shown = f.detail !== null ? `${f.code}|${f.detail}` : f.code;
            this.notice = f.code === "canceled" ? null : f.detail ? t("signInFailed", { text: shown }) : shown;
            if (f.join) this.joining = new JoinFlow({ join: f.join.join!, join_to: f.join.join_to!, join_door: f.join.join_door! }, (path, o = {}) => this.api.bare(path, o), () => this.draw());
            this.draw();
        }
    }

    /// A new session: stored, the analytics identity linked, the recordings adopted told, the
    /// person landed on the meetings, recordings left on disk swept up and the account's profile
    /// (dictation) read.
    private landed(s: { token: string; user: { id: string } }, adopted: number): void {
        store_session({ token: s.token, user: s.user });
        this.usage.identify(s.user.id);
        this.notice = null;
        this.joining = null;
        this.adopted_note = adopted_text(adopted);
        this.show("uploads");
        void this.sweep();
        void this.refresh_profile();
    }

    /// Takes up the invitation a sign-in brought with the code from the e-mail. A session in the
    /// answer signs in at once; otherwise the person signs in again, now a member.
    async join(code: string): Promise<void> {
        const j = this.joining;
        if (!j) return;
        const s = await j.join(code);
        if (s) this.landed(s, 0);
    }

    open_download(): Promise<unknown> {
        return this.invoke("plugin:opener|open_url", { url: DOWNLOAD_PAGE }).catch((e) => this.report("open_download", e));
    }

    /// Stores another page language under "lang" and reloads the page, which takes it up at load.
    choose_language(code: string): void {
        if (!is_ui_language(code) || code === page_lang) return;
        if (!write("lang", code)) return;
        (this.env.reload ?? (() => location.reload()))();
    }

    sign_out(): void {
        for (const k of ["mivo.session", "mivo.me", "mivo.account-keys", "mivo.region"]) remove(k);
        this.usage.signed_out();
        void this.conversation.end("account");
        void this.refresh_profile();
        void this.dictation.send_styles();
        this.show("signin");
    }

    show(s: Screen): void {
        if (s !== this.screen) this.crumb(`screen ${s}`);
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

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, ...kids: (Node | string)[]): HTMLElementTagNameMap[K] {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    e.append(...kids);
    return e;
}

/// A closed or freshly opened report dialog.
function new_problem(open: boolean, from: Screen, dictation: HistoryRow | null = null) {
    return {
        open,
        note: "",
        from,
        sending: false,
        outcome: null as { ok: boolean; text: string } | null,
        /// The picture of the screen: being taken, ready, failed (with its text) or none; whether it goes along.
        shot: null as Blob | null,
        shot_url: null as string | null,
        shot_state: "none" as "none" | "taking" | "ready" | "failed",
        shot_error: null as string | null,
        taking: Promise.resolve() as Promise<void>,
        attach: true,
        /// The dictation the report is about, when it came from the history.
        dictation,
    };
}

function button(label: string, act: () => void, attrs: Record<string, string> = {}): HTMLButtonElement {
    const b = el("button", { class: "btn", ...attrs }, label);
    b.addEventListener("click", act);
    return b;
}

const BROWSERS = ["Chrome", "Safari", "Firefox", "Edge"];

/// The automatic title of a meeting recorded while a meeting application has the microphone open.
export function auto_title(app: string | null): string | null {
    if (!app) return null;
    return BROWSERS.includes(app) ? t("meetingIn", { app }) : t("callIn", { app });
}

/// The recording screen's state words.
const STATE_WORDS: Record<string, StringKey> = {
    starting: "stateStarting",
    recording: "stateRecording",
    paused: "statePaused",
    stalled: "stateStalled",
    recovering: "stateRecovering",
    stopping: "stateStopping",
    finished: "stateFinished",
    failed: "stateFailed",
    cancelled: "stateCancelled",
};

/// The key combination that starts dictation on this surface.
const MAIN_KEY = "Ctrl + Win";

/// The page language's code as Intl spells it.
export function intl_locale(code: string): string {
    return code === "sr-latn" ? "sr-Latn" : code === "sr" ? "sr-Cyrl" : code === "pt-br" ? "pt-BR" : code;
}

/// A time of day in the page's language.
export function time_text(at: number | string | Date, code: string = page_lang): string {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    return new Intl.DateTimeFormat(intl_locale(code), { hour: "2-digit", minute: "2-digit" }).format(d);
}

/// A day and its time of day in the page's language ("today 09:30", "5. Januar 09:30").
function date_time_text(at: number | string, now = new Date()): string {
    const d = new Date(at);
    return Number.isNaN(d.getTime()) ? "" : day_word(d, now, undefined, true);
}

export function clock_text(sec: number): string {
    const s = Math.max(0, Math.floor(sec));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    return `${h > 0 ? `${h}:` : ""}${String(m).padStart(h > 0 ? 2 : 1, "0")}:${String(r).padStart(2, "0")}`;
}

function render(p: MainPage, root: HTMLElement): void {
    const typing = focus_of(root);
    const signed = load_session() !== null;
    const nav = el("nav", { class: "tabs" });
    if (signed)
        for (const [s, label] of [["record", t("record")], ["uploads", t("tabUploads")], ["allday", t("tabAllDay")], ["dictation", t("tabDictation")], ["ask", t("tabAsk")], ["account", t("tabAccount")]] as const)
            nav.append(
                button(label, () => (s === "account" ? void Promise.all([p.load_devices(), p.load_account()]).then(() => p.show(s)) : s === "record" ? void p.open_recording({ start: false }).then((shown) => shown || p.show("record")) : s === "dictation" ? void p.load_history().then(() => p.show(s)) : s === "ask" ? (void p.load_asks(), void p.open_ask(null)) : p.show(s)), {
                    "data-screen": s,
                    ...(p.screen === s ? { "aria-current": "page" } : {}),
                }),
            );
    const body = el("section", { class: `screen screen-${p.screen}` });
    const bar = p.updates.bar;
    const kids: Node[] = [];
    if (bar) {
        const strip = el("div", { class: "update-bar", role: "status" }, el("span", {}, bar.text));
        if (bar.action) strip.append(button(bar.action.label, bar.action.run, { class: "btn update-action" }));
        strip.append(button("×", () => p.updates.dismiss(), { "aria-label": t("dismiss") }));
        kids.push(strip);
    }
    if (p.gate) {
        root.replaceChildren(el("section", { class: "gate" }, el("h1", {}, t("updateMivo")), el("p", {}, t("unsupported")), button(t("download"), () => void p.open_download(), { "data-act": "download" })));
        return;
    }
    const offer = p.offers.bar;
    if (offer && signed) {
        kids.push(
            el(
                "div",
                { class: "offer-bar", "data-source": offer.id },
                el("span", {}, t("inCall", { app: offer.app || t("aMeetingApp") })),
                button(t("record"), () => void p.take_offer(offer.id), { "data-act": "offer-record" }),
                button(t("dismiss"), () => p.offers.settle(offer.id, false), { "data-act": "offer-dismiss" }),
            ),
        );
    }
    kids.push(nav);
    if (p.adopted_note && signed) kids.push(el("p", { class: "ok", "data-note": "adopted" }, p.adopted_note, " ", button("×", () => ((p.adopted_note = null), p.draw()), { "aria-label": "Dismiss" })));
    kids.push(body);
    if (p.problem.open && signed) kids.push(render_problem(p));
    if (!signed || p.screen === "signin") {
        body.append(el("h1", {}, t("signInTitle")));
        for (const [id, label] of [["google", "Google"], ["microsoft", "Microsoft"], ["apple", "Apple"]] as const) body.append(button(t("continueWith", { name: label }), () => void p.sign_in(id), { "data-provider": id }));
        if (p.notice) body.append(el("p", { class: "error" }, p.notice));
        if (p.joining) render_join(p, body);
    } else if (p.screen === "record") render_recording(p, body);
    else if (p.screen === "uploads") render_uploads(p, body);
    else if (p.screen === "allday") render_allday(p, body);
    else if (p.screen === "dictation") render_dictation(p, body);
    else if (p.screen === "ask") render_ask(p, body);
    else {
        const s = load_session();
        body.append(el("h1", {}, t("tabAccount")), el("p", {}, t("signedInAs", { name: String(s?.user.name ?? s?.user.id ?? "") })), el("p", {}, t("serviceAt", { address: p.api.base })), el("p", {}, t("buildNumber", { build: BUILD })));
        body.append(button(t("checkUpdates"), () => void p.updates.menu_check()), button(t("reportAProblem"), () => p.open_problem(), { "data-act": "problem" }), button(t("signOut"), () => p.sign_out()));
        render_language(p, body);
        render_accounts(p, body);
        render_permissions(p, body);
        render_devices(p, body);
    }
    root.replaceChildren(...kids);
    if (typing) refocus(root, typing);
}

/// The field the person is typing in, so that a redraw leaves the caret where it was.
function focus_of(root: HTMLElement): { key: string; start: number | null; end: number | null } | null {
    const a = root.ownerDocument.activeElement;
    if (!(a instanceof HTMLInputElement || a instanceof HTMLTextAreaElement || a instanceof HTMLSelectElement) || !root.contains(a)) return null;
    const text = a instanceof HTMLSelectElement ? null : a;
    let start: number | null = null;
    let end: number | null = null;
    try {
        start = text?.selectionStart ?? null;
        end = text?.selectionEnd ?? null;
    } catch {
        // Some input types have no selection.
    }
    return { key: field_key(a), start, end };
}

function field_key(e: Element): string {
    return [e.tagName, ...[...e.attributes].filter((x) => x.name === "class" || x.name === "type" || x.name.startsWith("data-")).map((x) => `${x.name}=${x.value}`)].join("|");
}

function refocus(root: HTMLElement, was: { key: string; start: number | null; end: number | null }): void {
    const again = [...root.querySelectorAll<HTMLElement>("input, textarea, select")].find((e) => field_key(e) === was.key);
    if (!again) return;
    again.focus();
    if ((again instanceof HTMLInputElement || again instanceof HTMLTextAreaElement) && was.start !== null) {
        try {
            again.setSelectionRange(was.start, was.end ?? was.start);
        } catch {
            // Some input types have no selection.
        }
    }
}

/// The page's language, by each language's own name; another choice is stored and the page reloads.
function render_language(p: MainPage, body: HTMLElement): void {
    const select = el("select", { "data-setting": "lang" });
    for (const code of UI_LANGUAGES) select.append(el("option", { value: code, lang: code, ...(code === page_lang ? { selected: "" } : {}) }, LANGUAGE_NAMES[code]));
    select.addEventListener("change", () => p.choose_language(select.value));
    body.append(el("label", { class: "setting" }, `${t("language")} `, select));
}

function render_problem(p: MainPage): HTMLElement {
    const pr = p.problem;
    const title = pr.dictation ? t("reportDictation") : t("reportAProblem");
    const box = el("div", { class: "problem", role: "dialog", "aria-label": title }, el("h2", {}, title));
    if (pr.dictation) box.append(el("p", { class: "about", "data-dictation": pr.dictation.id }, `“${pr.dictation.text ?? pr.dictation.heard ?? ""}”`));
    const note = el("textarea", { class: "problem-note", placeholder: pr.dictation ? t("whatIsWrongDictation") : t("whatWentWrong") });
    note.value = pr.note;
    note.addEventListener("input", () => (pr.note = note.value));
    box.append(note);
    if (pr.shot_state === "taking") box.append(el("p", { class: "progress", role: "status", "data-shot": "taking" }, t("takingPicture")));
    else if (pr.shot_state === "failed") box.append(el("p", { class: "error", "data-shot": "failed" }, pr.shot_error ?? ""));
    else if (pr.shot_state === "ready") {
        const attach = el("input", { type: "checkbox", class: "problem-shot", ...(pr.attach ? { checked: "" } : {}) });
        attach.addEventListener("change", () => {
            pr.attach = attach.checked;
            p.draw();
        });
        box.append(el("label", { class: "setting", "data-shot": "ready" }, attach, ` ${t("attachPicture")}`));
        if (pr.shot_url && pr.attach) box.append(el("img", { class: "shot-preview", src: pr.shot_url, alt: t("thePicture"), width: "160" }));
    }
    if (pr.sending) box.append(el("p", { class: "progress", role: "status" }, t("sending")));
    if (pr.outcome) box.append(el("p", { class: pr.outcome.ok ? "ok" : "error", "data-sent": pr.outcome.ok ? "yes" : "no" }, pr.outcome.text));
    box.append(
        button(t("send"), () => void p.send_problem(), { "data-act": "problem-send", ...(pr.sending ? { disabled: "" } : {}) }),
        button(t("close"), () => {
            pr.open = false;
            p.draw();
        }, { "data-act": "problem-close" }),
    );
    return box;
}

function render_ask(p: MainPage, body: HTMLElement): void {
    const a = p.ask;
    body.append(el("h1", {}, t("askMivo")));
    if (a.asked) body.append(el("p", { class: "asked" }, a.asked));
    if (a.answer || a.busy) body.append(el("div", { class: "answer", "data-busy": a.busy ? "yes" : "no", "aria-live": "polite" }, a.answer || t("thinking")));
    if (a.error) body.append(el("p", { class: "error" }, a.error));
    const field = el("textarea", { class: "question", placeholder: t("askAbout") });
    field.value = a.question;
    field.addEventListener("input", () => (a.question = field.value));
    const d = a.dictation;
    const listening = d !== null && (d.state === "connecting" || d.state === "listening");
    body.append(field);
    if (d && d.state !== "done" && d.state !== "failed") body.append(el("p", { class: "progress", role: "status", "data-dictation": d.state }, d.state === "finishing" ? t("writing") : a.live || (d.state === "connecting" ? t("connecting") : t("listening"))));
    body.append(
        button(listening ? t("stop") : t("dictate"), () => p.ask_dictate(), { "data-act": "ask-dictate" }),
        button(t("tabAsk"), () => void p.ask_question(), { "data-act": "ask-send", ...(a.busy ? { disabled: "" } : {}) }),
    );
    if (a.conversation) body.append(button(t("newQuestion"), () => void p.open_ask(null), { "data-act": "ask-new" }));
    if (p.asks.length) {
        body.append(el("h2", {}, t("earlierQuestions")));
        body.append(el("ul", { class: "asks" }, ...p.asks.map((c) => el("li", { "data-ask": c.id }, button(c.title, () => void p.open_ask(c.id), { class: "link", "data-act": "ask-open" }), " ", button(t("delete"), () => void p.forget_ask(c.id), { "data-act": "ask-delete" })))));
    }
}

function render_recording(p: MainPage, body: HTMLElement): void {
    const s = p.session;
    body.append(el("h1", {}, s?.title ?? t("recording")));
    if (!s) {
        body.append(el("p", {}, t("nothingRecords")), button(t("startRecording"), () => void p.open_recording(), { "data-act": "start" }));
        return;
    }
    const st = s.status;
    const state = s.phase === "recording" ? (st?.paused ? "paused" : st?.stalled ? (st.recovering ? "recovering" : "stalled") : "recording") : s.phase;
    body.append(el("p", { class: "state", "data-state": state }, STATE_WORDS[state] ? t(STATE_WORDS[state]) : state), el("p", { class: "time-chip", "data-written": String(Math.floor(s.written)) }, clock_text(s.written)));
    const level = Math.max(0, Math.min(1, Number(st?.level) || 0));
    body.append(el("meter", { class: "level", min: "0", max: "1", value: String(level) }));
    if (st?.writeError) body.append(el("p", { class: "error" }, String(st.writeError)));
    const devices = st?.devices as { mic?: string | null; output?: string | null } | undefined;
    if (devices) body.append(el("p", { class: "devices" }, t("devicesLine", { mic: devices.mic ?? t("defaultDevice"), output: devices.output ?? t("defaultDevice") })));
    for (const line of source_lines(st)) body.append(el("p", { class: "heard" }, line));
    if (s.phase === "recording") render_device_menu(p, body);
    if (s.error) body.append(el("p", { class: "error" }, s.error));
    const still = s.still_text();
    if (s.phase === "recording" && still) {
        const card = el("div", { class: "still-card", "data-question": s.question ?? "" }, el("p", {}, still), button(t("keepRecording"), () => s.keep_going(), { "data-act": "keep" }));
        if (s.question !== "cap") card.append(button(t("stop"), () => void s.stop("still_answer"), { "data-act": "still-stop" }));
        body.append(card);
    }
    if (s.phase === "recording") {
        const stop_label = s.written >= 10 ? t("stop") : t("cancel");
        body.append(button(stop_label, () => void s.stop(s.written >= 10 ? "button" : "cancel"), { "data-act": "stop" }));
        body.append(button(st?.paused ? t("resume") : t("pause"), () => void s.pause(!st?.paused), { "data-act": "pause" }));
        body.append(button(t("attachFile"), () => void p.attach_file(s.id, Math.floor(s.written)), { "data-act": "attach" }));
        if (p.attachments.length)
            body.append(el("ul", { class: "attachments" }, ...p.attachments.map((a) => el("li", { "data-state": a.status }, `${a.name} — ${t(a.status === "sending" ? "attachSending" : a.status === "stored" ? "attachStored" : "attachFailed")}`, a.error ? el("span", { class: "error" }, ` ${a.error}`) : ""))));
        const notes = el("textarea", { class: "notes", placeholder: t("notes") });
        notes.value = s.notes;
        notes.addEventListener("input", () => s.type_notes(notes.value));
        body.append(notes);
    } else if (s.phase === "failed") {
        body.append(button(t("tryAgain"), () => void (s.stop_reason ? s.stop(s.stop_reason) : p.open_recording()), { "data-act": "retry" }));
    } else if (s.phase === "finished" || s.phase === "cancelled") {
        body.append(button(t("newRecording"), () => void p.open_recording(), { "data-act": "start" }));
    }
}

function render_uploads(p: MainPage, body: HTMLElement): void {
    body.append(el("h1", {}, t("tabUploads")));
    const rows = p.queue.rows();
    if (rows.length === 0) body.append(el("p", { class: "empty" }, t("allUploaded")));
    const list = el("ul", { class: "queue" });
    for (const r of rows) {
        const prog = p.queue.progress_of(r.recordingId);
        const pct = prog ? Math.floor((100 * prog.sent) / prog.total) : 0;
        const state = r.terminal ? (r.audioGone ? t("audioGone") : r.unjoinable ? t("cannotJoin") : t("refused")) : p.queue.is_sending(r.recordingId) ? (prog ? t("uploadingPct", { pct }) : t("uploadingNow")) : t("waiting");
        const li = el("li", { "data-id": r.recordingId, "data-state": r.terminal ? "terminal" : p.queue.is_sending(r.recordingId) ? "sending" : "waiting" }, el("strong", {}, r.title ?? date_time_text(r.at)), " ", el("span", { class: "dur" }, clock_text(r.capture.fileDurationSec)), " ", el("span", { class: "state" }, state));
        if (prog) li.append(el("progress", { max: String(prog.total), value: String(prog.sent) }));
        if (r.lastError) li.append(el("p", { class: "error" }, r.lastError));
        list.append(li);
    }
    body.append(list, button(t("uploadNow"), () => void p.queue.pass(), { "data-act": "upload" }));
    body.append(button(t("importSound"), () => void p.import_audio(), { "data-act": "import", ...(p.importing ? { disabled: "" } : {}) }));
    if (p.importing) body.append(el("p", { class: "progress", role: "status" }, p.importing));
    if (p.import_error) body.append(el("p", { class: "error" }, p.import_error));
    const done = (JSON.parse(read("mivo.uploaded") ?? "[]") as string[]).slice(-10).reverse();
    if (done.length) body.append(el("h2", {}, t("uploaded")), el("ul", { class: "uploaded" }, ...done.map((n) => el("li", {}, n))));
}

function render_allday(p: MainPage, body: HTMLElement): void {
    const d = p.allday;
    body.append(el("h1", {}, t("tabAllDay")));
    const running = d.status?.running === true;
    body.append(el("p", { class: "state", "data-state": running ? "running" : "off" }, running ? t("allDayRunning", { time: clock_text(d.live.writtenSec) }) : t("allDayOff")));
    if (d.error) body.append(el("p", { class: "error" }, d.error));
    body.append(running ? button(t("stopAllDay"), () => void d.stop(), { "data-act": "allday-stop" }) : button(t("startAllDay"), () => void d.start(), { "data-act": "allday-start" }));
    const closed = d.status?.closed ?? [];
    if (closed.length) body.append(el("h2", {}, t("meetingsOfDay")), el("ul", {}, ...closed.map((m) => el("li", {}, `${time_text(m.startedAt)} · ${clock_text(m.fileDurationSec)}`))));
}

function toggle(label: string, on: boolean, set: (on: boolean) => void, name: string): HTMLElement {
    const box = el("input", { type: "checkbox", "data-setting": name });
    box.checked = on;
    box.addEventListener("change", () => set(box.checked));
    return el("label", { class: "setting" }, box, ` ${label}`);
}

function render_dictation(p: MainPage, body: HTMLElement): void {
    const s = read_settings();
    body.append(el("h1", {}, t("tabDictation")));
    body.append(el("p", { class: "state", "data-state": p.dictation.armed ? "armed" : "off" }, p.dictation.armed ? t("dictationArmed", { key: MAIN_KEY }) : t("dictationOff")));
    if (p.dictation.armed && p.dictation.main_key_heard === false) body.append(el("p", { class: "error" }, t("cannotHearKey", { key: MAIN_KEY })));
    body.append(
        toggle(t("keyStartsDictation", { key: MAIN_KEY }), s.trigger, (on) => p.set_dictation({ trigger: on }), "trigger"),
        toggle(t("tickSetting"), s.tick, (on) => p.set_dictation({ tick: on }), "tick"),
        toggle(t("quoteSetting"), s.quote, (on) => p.set_dictation({ quote: on }), "quote"),
    );
    render_choice(p.dictation.choice, body);
    body.append(el("h2", {}, t("furtherTriggers")));
    const tl = el("ul", { class: "triggers" });
    for (const k of s.shortcuts) tl.append(el("li", { "data-trigger": k }, shortcut_label(k, t("rightKey"), "windows"), " ", button(t("remove"), () => p.set_dictation({ shortcuts: s.shortcuts.filter((x) => x !== k) }), { "data-act": "trigger-remove" })));
    for (const b of s.mice) tl.append(el("li", { "data-trigger": String(b) }, t("mouseButton", { n: b }), " ", button(t("remove"), () => p.set_dictation({ mice: s.mice.filter((x) => x !== b) }), { "data-act": "trigger-remove" })));
    body.append(tl);
    const d = p.dictation;
    if (d.choosing) body.append(el("p", { class: "progress", role: "status" }, t("pressTrigger")), button(t("cancel"), () => void d.choose(false), { "data-act": "choose-cancel" }));
    else body.append(button(t("addTrigger"), () => void d.choose(true), { "data-act": "choose", ...(d.armed ? {} : { disabled: "" }) }));
    if (d.choose_message) body.append(el("p", { class: "error", "data-choose": "message" }, d.choose_message));
    if (p.settings_error) body.append(el("p", { class: "error" }, p.settings_error));
    body.append(el("h2", {}, t("historyCount", { n: p.history.length })));
    if (p.history_error) body.append(el("p", { class: "error" }, p.history_error));
    if (p.history.length > 8 || p.history_search) {
        const search = el("input", { type: "search", class: "history-search", placeholder: t("searchDictations") });
        search.value = p.history_search;
        search.addEventListener("input", () => {
            p.history_search = search.value;
            p.draw();
        });
        body.append(search);
    }
    const needle = p.history_search.trim().toLowerCase();
    const rows = needle ? p.history.filter((r) => `${r.text ?? ""} ${r.heard ?? ""}`.toLowerCase().includes(needle)) : p.history;
    for (const group of by_day(rows)) {
        const first = group.rows[0]?.at;
        body.append(el("h3", { class: "day", "data-day": group.day }, group.day && first !== undefined ? day_word(new Date(first), new Date()) : t("undated")));
        const list = el("ul", { class: "history" });
        for (const r of group.rows) {
            const li = el("li", { "data-id": r.id, ...(r.phone ? { "data-phone": "yes" } : {}) }, el("span", { class: "when" }, r.at ? time_text(r.at) : ""), " ", el("span", { class: "text" }, r.text ?? r.heard ?? ""), r.phone ? el("span", { class: "from" }, ` ${t("fromPhone")}`) : "");
            if (r.audio && !r.phone) li.append(button(t("play"), () => void p.play(r.id), { "data-act": "play" }), button(t("saveSound"), () => void p.save_audio(r), { "data-act": "save" }));
            li.append(button(t("copy"), () => void navigator.clipboard?.writeText(r.text ?? r.heard ?? "").catch(() => undefined), { "data-act": "copy" }));
            if (r.heard && r.heard !== r.text) li.append(button(t("copyHeard"), () => void navigator.clipboard?.writeText(r.heard ?? "").catch(() => undefined), { "data-act": "copy-heard" }));
            if (!r.phone) li.append(button(t("forget"), () => (confirm(t("forgetConfirm")) ? void p.forget(r.id) : undefined), { "data-act": "forget" }));
            render_row_actions(p, r, li);
            list.append(li);
        }
        body.append(list);
    }
}

function render_device_menu(p: MainPage, body: HTMLElement): void {
    const w = p.devicewatch;
    if (!w.menu_open) {
        body.append(button(t("devices"), () => w.open_menu(), { "data-act": "devices" }));
        return;
    }
    const menu = el("div", { class: "device-menu" });
    render_devices(p, menu);
    const recording_uid = (p.session?.status?.devices as { micUid?: unknown } | undefined)?.micUid;
    const chosen = typeof recording_uid === "string" ? recording_uid : (p.device("mic") ?? w.devices?.defaultInput ?? null);
    const meters = el("ul", { class: "mic-meters" });
    for (const d of w.devices?.inputs ?? []) {
        if (d.uid === chosen) continue;
        const refused = w.refused.get(d.uid);
        meters.append(
            el(
                "li",
                { "data-uid": d.uid },
                `${d.name} `,
                refused ? el("span", { class: "error" }, refused) : el("meter", { class: "mic-level", min: "0", max: "1", value: String(meter_fill(w.levels.get(d.uid) ?? 0)) }),
            ),
        );
    }
    menu.append(el("h3", {}, t("otherMicrophones")), meters, button(t("close"), () => void w.close_menu(), { "data-act": "devices-close" }));
    body.append(menu);
}

function verdict_text(v: MicVerdict): string {
    switch (v.kind) {
        case "switch":
            return t("micHeldBack", { system: "Windows" });
        case "busy":
            return t("micBusy");
        case "no-device":
            return t("noMicFound");
        case "muted":
            return t("micMuted");
        case "silent":
            return t("micNoSound");
        case "works":
            return t("micWorks");
        default:
            return t("checkFailed", { text: v.text });
    }
}

function render_permissions(p: MainPage, body: HTMLElement): void {
    body.append(el("h2", {}, t("micPermission")));
    const m = p.missing;
    if (m) body.append(el("div", { class: "missing", "data-why": m.why }, el("p", { class: "error" }, t("cannotUseMic")), el("ol", {}, ...m.steps.map((step) => el("li", {}, step)))));
    else body.append(el("p", { class: "ok" }, t("nothingMissing")));
    if (p.checking) body.append(el("p", { class: "progress", role: "status" }, t("checkingMic")));
    else if (p.mic_check) body.append(el("p", { class: p.mic_check.kind === "works" ? "ok" : "error", "data-check": p.mic_check.kind }, verdict_text(p.mic_check)));
    body.append(button(t("checkMic"), () => void p.check_mic(), { "data-act": "mic-check", ...(p.checking ? { disabled: "" } : {}) }));
    body.append(button(t("openSettings"), () => void p.permissions.open("mic"), { "data-act": "mic-open" }));
}

function render_accounts(p: MainPage, body: HTMLElement): void {
    const me = load_session()?.user.id;
    if (p.accounts.length > 1) {
        body.append(el("h2", {}, t("yourAccounts")));
        body.append(
            el(
                "ul",
                { class: "accounts" },
                ...p.accounts.map((a) => el("li", { "data-account": a.id }, a.name, " ", a.id === me ? el("span", { class: "current" }, t("thisOne")) : button(t("switchAccount"), () => void p.switch_to(a.id), { "data-act": "switch" }))),
            ),
        );
    }
    body.append(el("h2", {}, t("calendars")));
    if (p.calendars.length) body.append(el("ul", { class: "calendars" }, ...p.calendars.map((c) => el("li", { "data-calendar": c.id }, c.name, " ", button(t("remove"), () => void p.forget_calendar(c.id), { "data-act": "calendar-remove" })))));
    else body.append(el("p", {}, t("noCalendar")));
    for (const [id, label] of [["google", "Google"], ["microsoft", "Microsoft"]] as const) body.append(button(t("connectCalendar", { name: label }), () => void p.connect("calendar", id), { "data-act": "calendar", "data-provider": id, ...(p.account_busy ? { disabled: "" } : {}) }));
    body.append(el("h2", {}, t("signIns")));
    for (const [id, label] of [["google", "Google"], ["microsoft", "Microsoft"], ["apple", "Apple"]] as const) body.append(button(t("linkProvider", { name: label }), () => void p.connect("link", id), { "data-act": "link", "data-provider": id, ...(p.account_busy ? { disabled: "" } : {}) }));
    if (p.account_busy) body.append(el("p", { class: "progress", role: "status" }, p.account_busy));
    if (p.account_note) body.append(el("p", { class: p.account_note.ok ? "ok" : "error" }, p.account_note.text));
}

function render_devices(p: MainPage, body: HTMLElement): void {
    body.append(el("h2", {}, t("audioDevices")));
    const devices = p.devicewatch.devices;
    if (p.devicewatch.error) body.append(el("p", { class: "error" }, p.devicewatch.error));
    if (!devices) {
        body.append(el("p", { class: "progress" }, t("lookingForDevices")));
        return;
    }
    for (const [which, label, list] of [["mic", t("microphone"), devices.inputs], ["output", t("computerSoundFrom"), devices.outputs]] as const) {
        const chosen = p.device(which);
        const select = el("select", { "data-device": which });
        select.append(el("option", { value: "" }, t("systemDefault")));
        for (const d of list) select.append(el("option", { value: d.uid, ...(d.uid === chosen ? { selected: "" } : {}) }, d.name));
        if (chosen && !list.some((d) => d.uid === chosen)) select.append(el("option", { value: chosen, selected: "" }, t("deviceGone")));
        select.addEventListener("change", () => {
            const d = list.find((x) => x.uid === select.value) ?? null;
            void p.choose_device(which, d);
        });
        body.append(el("label", { class: "setting" }, `${label} `, select));
    }
}

/// Transcribe again, correct a word and report, with their progress and outcome, on one history row.
function render_row_actions(p: MainPage, r: HistoryRow, li: HTMLElement): void {
    const h = p.history_actions;
    const busy = h.busy.get(r.id);
    const off: Record<string, string> = busy ? { disabled: "" } : {};
    li.append(
        button(t("transcribeAgain"), () => void h.again(r), { "data-act": "again", ...off }),
        button(t("correctWord"), () => h.start_correction(r), { "data-act": "correct", ...off }),
        button(t("report"), () => p.open_problem(r), { "data-act": "report-dictation" }),
    );
    const again = h.heard_again.get(r.id);
    if (again)
        li.append(
            el("p", { class: "again", "data-again": r.id }, el("span", { class: "label" }, `${t("heardAgain")} `), el("span", { class: "text" }, again.heard)),
            button(t("copy"), () => void navigator.clipboard?.writeText(again.heard).catch(() => undefined), { "data-act": "copy-again" }),
        );
    const c = h.correcting;
    if (c && c.id === r.id) {
        const form = el("div", { class: "correct", "data-correct": r.id });
        const heard = el("select", { "data-field": "heard" });
        for (const w of words_of(r.text ?? r.heard)) heard.append(el("option", { value: w, ...(w === c.heard ? { selected: "" } : {}) }, w));
        heard.addEventListener("change", () => (c.heard = heard.value));
        const written = el("input", { type: "text", "data-field": "written", placeholder: t("writtenAs") });
        written.value = c.written;
        written.addEventListener("input", () => (c.written = written.value));
        form.append(
            el("label", {}, `${t("mivoHeard")} `, heard),
            el("label", {}, ` ${t("writeItAs")} `, written),
            button(t("saveWord"), () => void h.correct(r.id, c.heard, c.written), { "data-act": "correct-save", ...off }),
            button(t("cancel"), () => h.cancel_correction(), { "data-act": "correct-cancel" }),
        );
        li.append(form);
    }
    if (busy) li.append(el("p", { class: "progress", role: "status", "data-busy": r.id }, busy));
    const out = h.outcome.get(r.id);
    if (out) li.append(el("p", { class: out.ok ? "ok" : "error", "data-outcome": out.ok ? "ok" : "failed" }, out.text));
}

/// The invitation a sign-in brought: ask for the code by e-mail, then join with it.
function render_join(p: MainPage, body: HTMLElement): void {
    const j = p.joining!;
    const box = el("div", { class: "join", "data-join": j.state }, el("h2", {}, t("invitedToJoin", { name: j.invitation.join_to })));
    if (j.state === "joined") {
        box.append(el("p", { class: "ok" }, t("joined")));
        body.append(box);
        return;
    }
    box.append(button(j.state === "sent" ? t("sendCodeAgain") : t("sendCode"), () => void j.send_code(), { "data-act": "join-send", ...(j.state === "sending" || j.state === "joining" ? { disabled: "" } : {}) }));
    if (j.state === "sent" || j.state === "joining") {
        const code = el("input", { type: "text", class: "join-code", placeholder: t("codeFromEmail"), inputmode: "numeric" });
        code.value = j.code;
        code.addEventListener("input", () => (j.code = code.value));
        box.append(el("p", {}, t("codeSent")), code, button(t("join"), () => void p.join(j.code), { "data-act": "join", ...(j.state === "joining" ? { disabled: "" } : {}) }));
    }
    if (j.state === "sending") box.append(el("p", { class: "progress", role: "status" }, t("sendingCode")));
    if (j.state === "joining") box.append(el("p", { class: "progress", role: "status" }, t("joining")));
    if (j.error) box.append(el("p", { class: "error", "data-join-error": j.error.code }, j.error.text));
    body.append(box);
}
