// The all-day mode: start, the one-second timer (full status every 15 s, live answers between), and
// the hand-over of each closed meeting: queued first, acknowledged only once the row is stored. The
// meetings of the day are kept in the pages' storage as they are handed over, so that every page of
// the program lists them, after the stop too (the program lists a meeting only until a page took it).
import { read, write } from "../core/storage";
import { unknown_day_texts, type DayWrites } from "./day_trouble";
import type { UploadQueue } from "./queue";
import type { CaptureStatus } from "./recorder";
import type { Invoke } from "./recording";
import { day_failure_text } from "./day_failure";
import { failure_text, known_failure } from "./known_failures";
import { write_trouble_of } from "./write_trouble";

export interface ClosedMeeting {
    id: string;
    path: string;
    startedAt: number;
    fileDurationSec: number;
    wallClockSec: number;
    pieces?: number;
    rate?: number;
    route?: string;
}

export interface DayStatus {
    running: boolean;
    stopping?: boolean;
    startedAt?: number;
    closed: ClosedMeeting[];
    [key: string]: unknown;
}

function n(v: unknown): number | undefined {
    return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

/// Reads an all-day status; closed meetings without their five fields are left out.
export function read_day(v: unknown): DayStatus {
    const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
    const closed: ClosedMeeting[] = [];
    for (const c of Array.isArray(o.closed) ? o.closed : []) {
        const m = c as Record<string, unknown>;
        if (typeof m.id !== "string" || typeof m.path !== "string" || n(m.startedAt) === undefined || n(m.fileDurationSec) === undefined || n(m.wallClockSec) === undefined) continue;
        closed.push({
            id: m.id,
            path: m.path,
            startedAt: n(m.startedAt)!,
            fileDurationSec: n(m.fileDurationSec)!,
            wallClockSec: n(m.wallClockSec)!,
            ...(n(m.pieces) !== undefined ? { pieces: n(m.pieces) } : {}),
            ...(n(m.rate) !== undefined ? { rate: n(m.rate) } : {}),
            ...(typeof m.route === "string" ? { route: m.route } : {}),
        });
    }
    return { ...o, running: o.running === true, stopping: o.stopping === true, startedAt: n(o.startedAt), closed };
}

/// What a stopped day recorded, and what of it was kept once each piece was judged for speech (the
/// rest, where no speech was heard, was rightly dropped).
export interface DayKept {
    meetings: number;
    /// Seconds of sound recorded: the larger of what the pieces hold and what the page last saw written.
    recorded_sec: number;
    /// Seconds kept (speech heard), and seconds dropped (no speech); null when the answer did not say.
    kept_sec: number | null;
    dropped_sec: number | null;
}

/// From the stop's answer (or the status of a day that stopped elsewhere): the meetings it closed (or
/// lists), what it recorded, kept and dropped.
export function kept_of(s: DayStatus, seen_sec: number): DayKept {
    const meetings = n(s.meetingsClosed) ?? s.closed.length;
    const kept = n(s.keptSec);
    const dropped = n(s.silentSec);
    const clamp = (v: number | undefined) => (v === undefined ? null : Math.max(0, v));
    return {
        meetings: Math.max(0, Math.round(meetings)),
        recorded_sec: Math.max(0, seen_sec, (kept ?? 0) + (dropped ?? 0)),
        kept_sec: clamp(kept),
        dropped_sec: clamp(dropped),
    };
}

/// A meeting of the day as the screen lists it.
export interface DayMeeting {
    id: string;
    startedAt: number;
    fileDurationSec: number;
}

/// The storage key of the last day's meetings: {day: the day's startedAt, meetings: DayMeeting[]}.
export const DAY_MEETINGS_KEY = "mivo.allday.meetings";

/// The meetings kept for the day that started at `day` (none for another day).
export function stored_meetings(day: number | undefined): DayMeeting[] {
    if (day === undefined) return [];
    try {
        const v = JSON.parse(read(DAY_MEETINGS_KEY) ?? "null") as { day?: unknown; meetings?: unknown } | null;
        if (!v || v.day !== day || !Array.isArray(v.meetings)) return [];
        return v.meetings.filter((m): m is DayMeeting => typeof m?.id === "string" && n(m.startedAt) !== undefined && n(m.fileDurationSec) !== undefined);
    } catch {
        return [];
    }
}

/// Where the pages keep what the running day records, as its start answered it (the status does not
/// say), so that every page of the program can tell.
const DAY_SOURCES_KEY = "mivo.allday.sources";

export interface DaySources {
    microphone: boolean;
    system: boolean;
}

function sources_in(v: unknown): DaySources | null {
    const o = v as { microphone?: unknown; system?: unknown } | null;
    return typeof o?.microphone === "boolean" && typeof o.system === "boolean" ? { microphone: o.microphone, system: o.system } : null;
}

/// What the day records: the microphone, the computer's sound or both; null when no page saw its start.
export function day_sources(s: DayStatus | null): DaySources | null {
    if (!s) return null;
    const own = sources_in(s);
    if (own) return own;
    try {
        const v = JSON.parse(read(DAY_SOURCES_KEY) ?? "null") as { day?: unknown } | null;
        return v && s.startedAt !== undefined && v.day === s.startedAt ? sources_in(v) : null;
    } catch {
        return null;
    }
}

/// Adds the day's meetings to those kept for it (the kept list of an earlier day gives way).
function keep_meetings(day: number | undefined, meetings: readonly ClosedMeeting[]): void {
    if (day === undefined || !meetings.length) return;
    const kept = stored_meetings(day);
    const known = new Set(kept.map((m) => m.id));
    const added = meetings.filter((m) => !known.has(m.id)).map((m) => ({ id: m.id, startedAt: m.startedAt, fileDurationSec: m.fileDurationSec }));
    if (added.length) write(DAY_MEETINGS_KEY, JSON.stringify({ day, meetings: [...kept, ...added] }));
}

/// The meetings of the day that a status shows: those kept for it and those it lists, by their start.
export function day_meetings(s: DayStatus | null): DayMeeting[] {
    if (!s) return [];
    const all = stored_meetings(s.startedAt);
    const known = new Set(all.map((m) => m.id));
    for (const m of s.closed) if (!known.has(m.id)) all.push({ id: m.id, startedAt: m.startedAt, fileDurationSec: m.fileDurationSec });
    return all.sort((a, b) => a.startedAt - b.startedAt);
}

/// The capture's write figures of a status, when it tells of write trouble.
function writes_of(st: Record<string, unknown> | null): DayWrites | null {
    if (!st || typeof st.writeError !== "string" || !write_trouble_of(st.writeError)) return null;
    return { error: st.writeError, waiting_sec: n(st.writeWaitingSec) ?? 0, lost_sec: n(st.writeLostSec) ?? 0 };
}

/// The names (without extension) of the files uploaded from this computer, as the queue keeps them.
function uploaded_names(): Set<string> {
    try {
        const v = JSON.parse(read("mivo.uploaded.ids") ?? "[]") as unknown;
        return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
    } catch {
        return new Set();
    }
}

function file_stem(path: string): string {
    return (path.split(/[\\/]/).pop() ?? path).replace(/\.[^.]*$/, "");
}

export interface DayDeps {
    invoke: Invoke;
    queue: UploadQueue;
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }): Promise<T>;
    build: string;
    limit_hours(): number;
    device(which: "mic" | "output"): string | null;
    report(place: string, e: unknown): void;
    changed(): void;
}

export class AllDay {
    status: DayStatus | null = null;
    live: { level: number; writtenSec: number } = { level: 0, writtenSec: 0 };
    error: string | null = null;
    /// A stop asked for and not yet answered (a day's stop can take tens of seconds).
    stopping = false;
    /// What the day kept, once it was stopped here.
    ended: DayKept | null = null;
    /// The capture's write figures while the day records and its writes are in trouble (null: no
    /// trouble, or the day does not record; undefined: it records and the capture was not heard yet).
    writes: DayWrites | null | undefined = undefined;
    /// The capture's live status while the day records (what each half delivers, as the Record
    /// screen reads it); null when the day does not record or the status could not be had.
    capture: CaptureStatus | null = null;
    private last_status = 0;
    private last_live = 0;
    private timer: ReturnType<typeof setInterval> | null = null;
    private handed = new Set<string>();
    private reported = new Set<string>();

    constructor(private readonly deps: DayDeps) {
        // Another page handed a meeting of the day over: it is listed here too.
        if (typeof window !== "undefined")
            window.addEventListener("storage", (e) => {
                if (e.key === DAY_MEETINGS_KEY) this.deps.changed();
            });
    }

    /// The meetings of the day shown.
    meetings(): DayMeeting[] {
        return day_meetings(this.status);
    }

    async start(): Promise<void> {
        this.ended = null;
        this.writes = undefined;
        this.capture = null;
        try {
            const s = read_day(await this.deps.invoke("plugin:capture|start_all_day", { payload: { limitSec: this.deps.limit_hours() * 3600, micUid: this.deps.device("mic"), outputUid: this.deps.device("output") } }));
            const sources = sources_in(s);
            if (sources && s.startedAt !== undefined) write(DAY_SOURCES_KEY, JSON.stringify({ day: s.startedAt, ...sources }));
            this.take(s);
            this.live = { level: 0, writtenSec: 0 };
            this.error = null;
            this.run_timer();
        } catch (e) {
            const text = failure_text(e);
            // The program's text goes into the problem report; the screen says it in a sentence.
            this.error = day_failure_text("start", text);
            // A day that runs already (started from another page) is shown as it runs.
            if (known_failure(text) === "allDayAlreadyRuns") {
                const day = await this.deps.invoke("plugin:capture|all_day_status").then(read_day, () => null);
                if (day?.running) {
                    this.attach(day);
                    this.error = null;
                }
            }
            if (this.error !== null) this.deps.report("all_day_start", text);
        }
        this.deps.changed();
    }

    async stop(keep_held = false): Promise<void> {
        if (this.stopping) return;
        this.stopping = true;
        this.deps.changed();
        let stopped = false;
        try {
            const s = read_day(await this.deps.invoke("plugin:capture|stop_all_day", { payload: { keepHeld: keep_held } }));
            this.take(s);
            this.error = null;
            this.ended = kept_of(s, this.live.writtenSec);
            this.writes = null;
            this.capture = null;
            stopped = true;
            await this.hand_over(s.closed, s.startedAt);
        } catch (e) {
            this.error = day_failure_text("stop", failure_text(e));
            this.deps.report("all_day_stop", e);
        }
        this.stopping = false;
        // A stop that failed leaves the day as the program holds it: the page asks again at once and
        // goes on asking, so that a day that ends after all (or runs on) is shown as it is.
        if (stopped) this.end_timer();
        else {
            this.last_status = 0;
            this.run_timer();
        }
        this.deps.changed();
    }

    /// No more polls (the program is gone).
    halt(): void {
        this.end_timer();
    }

    /// Attaches to a day that already runs.
    attach(s: DayStatus): void {
        this.ended = null;
        this.writes = undefined;
        this.take(s);
        void this.hand_over(s.closed, s.startedAt);
        this.run_timer();
    }

    /// A page opened after the day was stopped (today) shows what the day kept and its meetings, as the
    /// pages that saw it stop do; a day stopped on an earlier date is not this day's to show.
    show_ended(s: DayStatus, now = new Date()): void {
        const stopped = n(s.stoppedAt);
        if (s.running || s.startedAt === undefined || stopped === undefined || new Date(stopped).toDateString() !== now.toDateString()) return;
        this.take(s);
        this.ended = kept_of(s, 0);
        void this.hand_over(s.closed, s.startedAt);
    }

    private take(s: DayStatus): void {
        this.status = s;
        this.last_status = Date.now();
        // What the page has no sentence of goes into the problem report, once.
        for (const text of unknown_day_texts(s)) {
            if (this.reported.has(text)) continue;
            this.reported.add(text);
            this.deps.report("all_day_fault", new Error(text));
        }
    }

    run_timer(): void {
        if (this.timer !== null) return;
        this.timer = setInterval(() => void this.tick(), 1000);
    }

    private end_timer(): void {
        if (this.timer !== null) clearInterval(this.timer);
        this.timer = null;
    }

    private busy = false;
    async tick(): Promise<void> {
        if (this.busy) return;
        this.busy = true;
        try {
            const now = Date.now();
            if (now - this.last_status >= 15_000) {
                const ran = this.status?.running === true;
                const s = read_day(await this.deps.invoke("plugin:capture|all_day_status"));
                this.take(s);
                await this.hand_over(s.closed, s.startedAt);
                if (!s.running) {
                    this.end_timer();
                    this.writes = null;
                    this.capture = null;
                    // Stopped elsewhere (another page, the tray, its limit) or after a stop that gave up
                    // waiting: this page says what it kept too, and a failure of the stop is over.
                    if (ran && !this.stopping && this.ended === null) {
                        this.ended = kept_of(s, this.live.writtenSec);
                        this.error = null;
                    }
                }
            } else if (now - this.last_live > 1500) {
                const l = (await this.deps.invoke("plugin:capture|all_day_live")) as Record<string, unknown>;
                this.last_live = Date.now();
                // A day that is stopping (or no longer runs) keeps the time it reached on screen.
                if (l.running === true && !this.stopping) this.live = { level: Math.min(1, Math.max(0, n(l.level) ?? 0)), writtenSec: Math.max(0, n(l.writtenSec) ?? 0) };
                else this.live = { ...this.live, level: 0 };
                // The day ended without this page: its full status is asked at the next tick.
                if (l.running !== true && !this.stopping && this.status?.running === true) this.last_status = 0;
                // What the disk refused while the day records, as the capture counts it now.
                if (l.running === true && !this.stopping) {
                    const st = await this.deps.invoke<Record<string, unknown> | null>("plugin:capture|capture_status").then(
                        (v) => v,
                        () => undefined,
                    );
                    // A status that cannot be had leaves what waits unknown.
                    this.writes = st === undefined ? undefined : writes_of(st);
                    this.capture = st ? (st as CaptureStatus) : null;
                } else {
                    this.writes = null;
                    this.capture = null;
                }
            }
        } catch (e) {
            this.deps.report("all_day_poll", e);
        } finally {
            this.busy = false;
        }
        this.deps.changed();
    }

    /// Each closed meeting (of the day that started at `day`): kept among the day's meetings; queued;
    /// acknowledged only when the row reached storage; then the meeting.
    async hand_over(closed: ClosedMeeting[], day?: number): Promise<void> {
        keep_meetings(day, closed);
        for (const m of closed) {
            if (this.handed.has(m.id)) continue;
            // Another page that shows the same day took this meeting first (its row is stored, or
            // already uploaded): it is not queued or made again here, only acknowledged.
            if (this.deps.queue.row_of(m.id) || uploaded_names().has(file_stem(m.path))) {
                this.handed.add(m.id);
                await this.deps.invoke("plugin:capture|all_day_ack", { payload: { id: m.id } }).catch((e) => this.deps.report("all_day_ack", e));
                continue;
            }
            const stored = this.deps.queue.enqueue(
                m.id,
                {
                    audio: m.path,
                    fileDurationSec: m.fileDurationSec,
                    wallClockSec: m.wallClockSec,
                    pausedSec: 0,
                    pauses: 0,
                    sleptSec: 0,
                    lostSec: 0,
                    mime: m.path.endsWith(".ogg") ? "audio/ogg" : "audio/mp4",
                    interruptions: 0,
                    restartAttempts: 0,
                    client: { build: this.deps.build, allDay: true, pieces: m.pieces ?? 0, sampleRate: m.rate ?? null, route: m.route ?? null },
                },
                { startedAt: new Date(m.startedAt).toISOString() },
            );
            if (!stored) continue; // the native side offers it again
            this.handed.add(m.id);
            try {
                await this.deps.invoke("plugin:capture|all_day_ack", { payload: { id: m.id } });
            } catch (e) {
                this.deps.report("all_day_ack", e);
            }
            this.deps
                .request("/v1/recordings", { method: "POST", body: { id: m.id, startedAt: new Date(m.startedAt).toISOString(), notes: "", origin: "recorded", keepPrivate: true, surface: "windows" } })
                .catch((e) => {
                    this.deps.report("meeting_create", e);
                    // Its sound does not count as uploaded until the meeting is made.
                    this.deps.queue.mark_unmade(m.id);
                });
        }
    }
}
