// The all-day mode: start, the one-second timer (full status every 15 s, live answers between), and
// the hand-over of each closed meeting: queued first, acknowledged only once the row is stored.
import { read } from "../core/storage";
import type { UploadQueue } from "./queue";
import type { Invoke } from "./recording";
import { failure_sentence, known_failure } from "./known_failures";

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

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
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
    private last_status = 0;
    private last_live = 0;
    private timer: ReturnType<typeof setInterval> | null = null;
    private handed = new Set<string>();

    constructor(private readonly deps: DayDeps) {}

    async start(): Promise<void> {
        this.ended = null;
        try {
            const s = read_day(await this.deps.invoke("plugin:capture|start_all_day", { payload: { limitSec: this.deps.limit_hours() * 3600, micUid: this.deps.device("mic"), outputUid: this.deps.device("output") } }));
            this.take(s);
            this.live = { level: 0, writtenSec: 0 };
            this.error = null;
            this.run_timer();
        } catch (e) {
            const text = text_of(e);
            this.error = failure_sentence(text);
            // A day that runs already (started from another page) is shown as it runs.
            if (known_failure(text) === "allDayAlreadyRuns") {
                const day = await this.deps.invoke("plugin:capture|all_day_status").then(read_day, () => null);
                if (day?.running) {
                    this.attach(day);
                    this.error = null;
                }
            }
        }
        this.deps.changed();
    }

    async stop(keep_held = false): Promise<void> {
        if (this.stopping) return;
        this.stopping = true;
        this.deps.changed();
        try {
            const s = read_day(await this.deps.invoke("plugin:capture|stop_all_day", { payload: { keepHeld: keep_held } }));
            this.take(s);
            this.ended = kept_of(s, this.live.writtenSec);
            await this.hand_over(s.closed);
        } catch (e) {
            this.error = failure_sentence(text_of(e));
        }
        this.stopping = false;
        this.end_timer();
        this.deps.changed();
    }

    /// No more polls (the program is gone).
    halt(): void {
        this.end_timer();
    }

    /// Attaches to a day that already runs.
    attach(s: DayStatus): void {
        this.ended = null;
        this.take(s);
        void this.hand_over(s.closed);
        this.run_timer();
    }

    private take(s: DayStatus): void {
        this.status = s;
        this.last_status = Date.now();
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
                await this.hand_over(s.closed);
                if (!s.running) {
                    this.end_timer();
                    // Stopped elsewhere (another page, the tray, its limit): this page says what it kept too.
                    if (ran && !this.stopping && this.ended === null) this.ended = kept_of(s, this.live.writtenSec);
                }
            } else if (now - this.last_live > 1500) {
                const l = (await this.deps.invoke("plugin:capture|all_day_live")) as Record<string, unknown>;
                this.last_live = Date.now();
                // A day that is stopping (or no longer runs) keeps the time it reached on screen.
                if (l.running === true && !this.stopping) this.live = { level: Math.min(1, Math.max(0, n(l.level) ?? 0)), writtenSec: Math.max(0, n(l.writtenSec) ?? 0) };
                else this.live = { ...this.live, level: 0 };
                // The day ended without this page: its full status is asked at the next tick.
                if (l.running !== true && !this.stopping && this.status?.running === true) this.last_status = 0;
            }
        } catch (e) {
            this.deps.report("all_day_poll", e);
        } finally {
            this.busy = false;
        }
        this.deps.changed();
    }

    /// Each closed meeting: queued; acknowledged only when the row reached storage; then the meeting.
    async hand_over(closed: ClosedMeeting[]): Promise<void> {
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
