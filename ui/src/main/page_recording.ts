// The main page's recordings: opening the recording screen (onto a meeting or a day that runs, or a new
// recording), a recording or a day started elsewhere shown here too, call offers taken, and the
// recordings left on disk swept into the upload queue.
import { read, remove } from "../core/storage";
import { t } from "../core/text";
import { read_day } from "./allday";
import { BUILD } from "./build";
import type { QueueRow } from "./queue_rows";
import { type CaptureStatus, is_live_meeting, status_within } from "./recorder";
import { RecordingSession, uuid4 } from "./recording";
import { load_session } from "./session";
import type { PageHost } from "./page_host";

/// What the recording's part sees of the page.
export type RecordingHost = Pick<PageHost, "allday" | "api" | "conversation" | "day_note" | "device" | "devicewatch" | "draw" | "env" | "invoke" | "link_title" | "offers" | "queue" | "report" | "screen" | "session" | "show">;

const BROWSERS = ["Chrome", "Safari", "Firefox", "Edge"];

/// The automatic title of a meeting recorded while a meeting application has the microphone open.
export function auto_title(app: string | null): string | null {
    if (!app) return null;
    return BROWSERS.includes(app) ? t("meetingIn", { app }) : t("callIn", { app });
}

/// Opens the recording screen: attaches to a running meeting recording, else shows a running
/// all-day mode, else (when asked to) starts a new recording. Never starts over a running one: a
/// recording (or the Record tab) asked for while the day runs shows the day, which says that it
/// records the meeting already.
/// Answers whether it chose a screen (not so when `start` is false and nothing runs).
export async function open_recording(page: RecordingHost, opts: { start?: boolean } = {}): Promise<boolean> {
    if (!load_session()) {
        page.show("signin");
        return true;
    }
    if (page.session && (page.session.phase === "recording" || page.session.phase === "starting" || page.session.phase === "stopping")) {
        page.show("record");
        return true;
    }
    const s = await status_within(page.invoke);
    if (is_live_meeting(s)) {
        attach(page, s!);
        return true;
    }
    if (await day_runs(page)) {
        page.show("allday");
        day_refused(page);
        return true;
    }
    if (opts.start === false) return false;
    let title: string | null = null;
    if (page.link_title && Date.now() - page.link_title.at <= 30_000) title = page.link_title.name;
    page.link_title = null;
    const parked = parked_title(page);
    void page.conversation.end("recording");
    page.session = new_session(page, { title: title ?? parked, auto_title: auto_title(page.offers.call_app()) });
    page.show("record");
    await page.session.start();
    const failed = page.session.phase === "failed" && page.session.error;
    if (failed && /already.{0,20}(recording|open)/.test(page.session.error!)) {
        const again = await status_within(page.invoke);
        if (is_live_meeting(again)) attach(page, again!);
        else if (await day_runs(page)) {
            page.session = null;
            page.show("allday");
            day_refused(page);
        }
    }
    return true;
}

/// A recording was asked for while the day runs: the day's screen says that the day records the
/// meeting already, and what the person can do.
function day_refused(page: RecordingHost): void {
    page.day_note = true;
    page.draw();
}

/// Whether an all-day day runs (and is not stopping). The page asks the program each time: the day
/// may have been started from another page since this one last looked; a running day is attached.
async function day_runs(page: RecordingHost): Promise<boolean> {
    const known = page.allday.status;
    if (known?.running && !known.stopping) return true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const day = await Promise.race([
        page.invoke("plugin:capture|all_day_status").catch(() => null),
        new Promise<null>((ok) => {
            timer = setTimeout(() => ok(null), 1500);
        }),
    ]).finally(() => clearTimeout(timer));
    const read = day ? read_day(day) : null;
    if (!read?.running || read.stopping) return false;
    page.allday.attach(read);
    return true;
}

function parked_title(page: RecordingHost): string | null {
    try {
        const v = JSON.parse(read("mivo.start-parked") ?? "null") as { name?: string; at?: number } | null;
        remove("mivo.start-parked");
        return v && typeof v.name === "string" && typeof v.at === "number" && Date.now() - v.at <= 15 * 60_000 ? v.name : null;
    } catch {
        return null;
    }
}

function new_session(page: RecordingHost, opts: { title?: string | null; auto_title?: string | null; attach?: CaptureStatus }): RecordingSession {
    return new RecordingSession(
        {
            invoke: page.invoke,
            queue: page.queue,
            request: (path, o = {}, token) => page.api.request(path, o, "json", token),
            token: () => load_session()?.token ?? null,
            api_base: page.env.api_base,
            lang: page.env.lang,
            build: BUILD,
            ua: page.env.ua,
            device: (w) => page.device(w),
            report: (p, e, props) => page.report(p, e, props),
            changed: () => page.draw(),
            // The finished recording stays on screen with its way to the service.
            finished: () => page.draw(),
            limit_sec: () => {
                const h = Number(read("recordingLimit"));
                return ([2, 4, 8, 12].includes(h) ? h : 12) * 3600;
            },
            status_seen: (st) => {
                const uid = (st.devices as { micUid?: unknown } | undefined)?.micUid;
                void page.devicewatch.status_seen(typeof uid === "string" ? uid : (page.device("mic") ?? page.devicewatch.devices?.defaultInput ?? null));
            },
        },
        opts,
    );
}

/// Whether the page holds a meeting recording that runs (or starts, or stops).
export function holds_meeting(page: RecordingHost): boolean {
    const phase = page.session?.phase;
    return phase === "recording" || phase === "starting" || phase === "stopping";
}

/// Screens that show what the program records: a recording or a day found running elsewhere takes
/// their place, as a page opened now would land; any other screen stays, and its tab says it.
function shows_state(page: RecordingHost): boolean {
    return page.screen === "uploads" || (page.screen === "record" && !holds_meeting(page)) || page.screen === "allday";
}

/// A meeting recording started elsewhere (another page, the tray, a link) is shown here too.
export function took_over_meeting(page: RecordingHost, s: CaptureStatus): void {
    const move = shows_state(page);
    page.session = new_session(page, { attach: s });
    if (move) page.show("record");
    else page.draw();
}

/// A day started elsewhere is shown here too.
export function took_over_day(page: RecordingHost, d: ReturnType<typeof read_day>): void {
    page.allday.attach(d);
    if (page.screen === "uploads" || (page.screen === "record" && !page.session)) page.show("allday");
    else page.draw();
}

export function attach(page: RecordingHost, s: CaptureStatus): void {
    page.session = new_session(page, { attach: s });
    page.show("record");
}

/// Recordings left on disk become adopted rows.
export async function sweep(page: RecordingHost, tries = 0): Promise<void> {
    let a: { files?: unknown[]; inventory?: unknown[]; retryInMs?: number };
    try {
        a = await page.invoke("plugin:capture|orphan_recordings");
    } catch (e) {
        page.report("orphan_recordings", e);
        return;
    }
    const names = new Set<string>();
    for (const f of Array.isArray(a.inventory) ? a.inventory : []) {
        const name = typeof f === "string" ? f : (f as { name?: unknown })?.name;
        if (typeof name === "string") names.add(name.split(/[\\/]/).pop() ?? name);
    }
    page.queue.listed_files = names;
    const uploaded = new Set(JSON.parse(read("mivo.uploaded.ids") ?? "[]") as string[]);
    const refused = new Set(JSON.parse(read("mivo.refused.ids") ?? "[]") as string[]);
    for (const raw of Array.isArray(a.files) ? a.files : []) {
        const f = raw as { path?: string; name?: string; durationSec?: number; bytes?: number; modifiedAt?: number; state?: Record<string, unknown> };
        if (typeof f.path !== "string" || !(Number(f.durationSec) > 0)) continue;
        const name = (f.name ?? f.path.split("/").pop() ?? "").replace(/\.[^.]*$/, "");
        if (uploaded.has(name) || refused.has(name)) continue;
        const rows: QueueRow[] = page.queue.rows();
        const same = rows.find((r) => r.recordingId === name);
        if (same) {
            if (same.capture.audio !== f.path) {
                same.capture.audio = f.path;
                page.queue.save(rows);
            }
            continue;
        }
        if (rows.some((r) => r.capture.audio === f.path)) continue;
        const state = f.state ?? {};
        const dur = Number(f.durationSec);
        page.queue.enqueue(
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
    if (Number(a.retryInMs) > 0 && tries < 2) setTimeout(() => void sweep(page, tries + 1), Number(a.retryInMs));
}

/// Taking a call offer: a running recording is shown instead; otherwise the offer is settled and
/// the call recorded.
export async function take_offer(page: RecordingHost, id: string): Promise<void> {
    const s = await status_within(page.invoke);
    if (is_live_meeting(s)) {
        attach(page, s!);
        return;
    }
    page.offers.settle(id, true);
    await open_recording(page);
}
