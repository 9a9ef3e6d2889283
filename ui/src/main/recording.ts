// A meeting recording from start to the queue: the start that a stop may cancel, the 250 ms status
// poll, live pushes every 90 s, and the stop through the hand-over.
import { write } from "../core/storage";
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import type { RecordStep } from "./record_failure";
import type { UploadQueue } from "./queue";
import type { CaptureRecord } from "./queue_rows";
import { StillWatcher, type Question } from "./still";
import { write_loss_of, type WriteLoss } from "./write_trouble";

import type { Invoke } from "../commands";
export type { Invoke };

export const POLL_MS = 250;
export const LIVE_EVERY_MS = 90_000;
export const LIVE_ROUNDS = 60;
export const STATUS_LIMIT_MS = 1500;
export const STOP_REPORT_MS = 10_000;
export const CANCEL_BEFORE_SEC = 10;
export const NOTES_SAVE_MS = 1500;

export interface CaptureStatus {
    recording?: boolean;
    pendingStop?: boolean;
    split?: boolean;
    paused?: boolean;
    stalled?: boolean;
    recovering?: boolean;
    elapsedSec?: number;
    writtenSec?: number;
    level?: number;
    micLevel?: number;
    meetingId?: string | null;
    startedAt?: number | null;
    path?: string | null;
    stoppedBy?: string | null;
    writeError?: string;
    [key: string]: unknown;
}

/// A new meeting id: a UUID version 4 from random bytes.
export function uuid4(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
    const b = random(16);
    b[6] = (b[6]! & 0x0f) | 0x40;
    b[8] = (b[8]! & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/// Asks the capture status with a time limit; no answer counts as nothing running.
export async function status_within(invoke: Invoke, ms = STATUS_LIMIT_MS): Promise<CaptureStatus | null> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
        return await Promise.race([
            invoke<CaptureStatus>("plugin:capture|capture_status"),
            new Promise<null>((ok) => {
                timer = setTimeout(() => ok(null), ms);
            }),
        ]);
    } catch {
        return null;
    } finally {
        clearTimeout(timer);
    }
}

/// A status that shows a live meeting recording.
export function is_live_meeting(s: CaptureStatus | null): boolean {
    return !!s && (s.recording === true || s.pendingStop === true) && s.split !== true;
}

function num(v: unknown, digits?: number): number {
    const n = typeof v === "number" && Number.isFinite(v) ? v : 0;
    return digits === undefined ? n : Math.round(n * 10 ** digits) / 10 ** digits;
}

const ONE_DECIMAL = ["micMeanDb", "micPeakDb", "sysMeanDb", "sysPeakDb", "longestGapSec", "micSec", "sysSec", "switchLostSec", "micLateSec", "sysLateSec", "micSpeechDb", "micFloorDb", "micSpeechSec", "micSoundSec", "sysSoundSec", "backWorstSec", "slowestSoundSec", "sleptSec"];
const NULLABLE = ["micDownSec", "sysDownSec", "micReopenSec", "sysReopenSec"];
const CLIENT_FIELDS = [
    "source", "microphone", "system", "micBuffers", "sysBuffers", "micMeanDb", "micPeakDb", "sysMeanDb", "sysPeakDb", "bytes", "stalls",
    "restartsRecovered", "longestGapSec", "gaps", "gapsAt", "micSec", "sysSec", "micLost", "sysLost", "micLateSec", "sysLateSec", "reanchors",
    "micRate", "positionsCounted", "clocksRefused", "deviceChanges", "switches", "switchLostSec", "lastRestartError", "halvesDied", "halvesBack",
    "sleptSec", "sleeps", "stallHeard", "stallPlaying", "backWorstSec", "slowestSoundSec", "micDownSec", "sysDownSec", "micReopenSec",
    "sysReopenSec", "halfBack", "micSpeechDb", "micFloorDb", "micSpeechSec", "sysHeard", "micSoundSec", "sysSoundSec", "sysPath", "os", "outputs",
];

/// The recording record kept of one finished recording, from the stop answer.
export function record_of(answer: Record<string, unknown> | null, build: string, ua: string): CaptureRecord {
    const stop: Record<string, unknown> = answer ?? {};
    const client: Record<string, unknown> = { build, ua };
    for (const k of CLIENT_FIELDS) {
        const v = stop[k];
        if (NULLABLE.includes(k)) client[k] = typeof v === "number" && Number.isFinite(v) ? Math.round(v * 10) / 10 : null;
        else if (k === "gapsAt") client[k] = Array.isArray(v) ? v.map((p) => (Array.isArray(p) ? p.map((x) => num(x, 1)) : p)) : [];
        else if (ONE_DECIMAL.includes(k)) client[k] = num(v, 1);
        else if (typeof v === "string") {
            if (v !== "") client[k] = v;
        } else if (v === undefined || v === null) {
            if (!["source", "lastRestartError", "sysPath", "os", "outputs", "microphone", "system", "sysHeard", "halfBack"].includes(k)) client[k] = 0;
        } else client[k] = v;
    }
    return {
        audio: String(stop.path ?? ""),
        fileDurationSec: num(stop.fileDurationSec),
        wallClockSec: num(stop.wallClockSec),
        pausedSec: num(stop.pausedSec),
        pauses: num(stop.pauses),
        sleptSec: num(stop.sleptSec),
        lostSec: num(stop.lostSec),
        mime: typeof stop.mime === "string" && stop.mime ? stop.mime : "audio/ogg",
        interruptions: num(stop.stalls),
        restartAttempts: num(stop.restarts),
        client,
    };
}

/// The recorder as the page uses it: a stop that arrives while the start is pending cancels it.
export class Recorder {
    private pending: Promise<boolean> | null = null;
    private cancelled = false;

    constructor(private readonly invoke: Invoke) {}

    async start(payload: Record<string, unknown>): Promise<Record<string, unknown>> {
        this.cancelled = false;
        const p = this.invoke<Record<string, unknown>>("plugin:capture|start_capture", { payload });
        this.pending = p.then(
            () => true,
            () => false,
        );
        let answer: Record<string, unknown>;
        try {
            answer = await p;
        } catch (e) {
            if (this.cancelled) throw new Error("start cancelled — no microphone was ever opened");
            throw e;
        } finally {
            this.pending = null;
        }
        if (this.cancelled) throw new Error("start cancelled — the microphone it opened was closed");
        return answer;
    }

    /// The stop through the hand-over: set_handover true, stop_capture, set_handover false.
    async stop(): Promise<Record<string, unknown>> {
        if (this.pending) {
            this.cancelled = true;
            const started = await this.pending;
            if (!started) throw new Error("not recording");
        }
        await this.invoke("set_handover", { open: true }).catch(() => undefined);
        try {
            return await this.invoke<Record<string, unknown>>("plugin:capture|stop_capture");
        } finally {
            await this.invoke("set_handover", { open: false }).catch(() => undefined);
        }
    }
}

export function cleaned_text(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// The permission marks written from every capture start answer.
export function mark_permissions(answer: Record<string, unknown>): void {
    const d = (answer.devices ?? {}) as { micMissing?: unknown; outputMissing?: unknown };
    if (d.outputMissing === "denied") write("mivo.desktop.permission.system", "denied");
    else if (answer.system === true) write("mivo.desktop.permission.system", "granted");
    if (d.micMissing === "denied") write("mivo.desktop.permission.mic", "denied");
    else if (answer.microphone === true) write("mivo.desktop.permission.mic", "granted");
}

/// Start failures by their text.
export function start_failure_kind(text: string): "already" | "windows-mic" | "windows-no-mic" | "call" | "cancelled" | "other" {
    if (/already.{0,20}(recording|open)/.test(text)) return "already";
    if (text.startsWith("start cancelled")) return "cancelled";
    const m = /permission denied:\s*([a-z-]+)/.exec(text);
    if (m?.[1] === "windows-mic") return "windows-mic";
    if (m?.[1] === "windows-no-mic") return "windows-no-mic";
    if (text.includes("a call is using the microphone")) return "call";
    return "other";
}

export interface SessionDeps {
    invoke: Invoke;
    queue: UploadQueue;
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }, token?: string): Promise<T>;
    token(): string | null;
    api_base: string;
    lang: string;
    build: string;
    ua: string;
    device(which: "mic" | "output"): string | null;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    changed(): void;
    /// Opens the finished meeting's page.
    finished?(id: string): void;
    /// The account's recording limit in seconds (12 h when not given).
    limit_sec?(): number;
    /// Each capture status answer of the poll.
    status_seen?(s: CaptureStatus): void;
}

const STILL_TEXTS: Record<Question, StringKey> = {
    cap: "stillCap",
    long: "stillLong",
    call_ended: "stillCallEnded",
    silence: "stillSilence",
    over: "stillOver",
};

/// "ended": the recording was stopped without this page (another page stopped it and took its summary).
export type Phase = "starting" | "recording" | "stopping" | "finished" | "failed" | "cancelled" | "ended";

export interface LiveStats {
    attempts: number;
    parts: number;
    bytes: number;
    failures: number;
    resynced: number;
    lead: number;
    first_failure: string | null;
}

/// One recording on the recording screen.
export class RecordingSession {
    phase: Phase = "starting";
    id: string;
    title: string | null;
    auto_title: string | null;
    status: CaptureStatus | null = null;
    /// The program's text of the last failure, and the step that failed (the screen says it in a sentence).
    error: string | null = null;
    error_step: RecordStep = "start";
    written = 0;
    path: string | null = null;
    started_at = Date.now();
    notes = "";
    stop_reason: string | null = null;
    /// What the disk's refusals cost the finished recording, when writing it ever failed.
    write_loss: WriteLoss | null = null;
    live: LiveStats = { attempts: 0, parts: 0, bytes: 0, failures: 0, resynced: 0, lead: 0, first_failure: null };
    readonly recorder: Recorder;
    private poll_timer: ReturnType<typeof setTimeout> | null = null;
    private live_timer: ReturnType<typeof setInterval> | null = null;
    private live_running = false;
    private stopping: Promise<void> | null = null;
    private generation = 0;
    still: StillWatcher | null = null;
    /// The question shown above the controls.
    question: Question | null = null;
    private remote_seen = new Set<string>();
    private posted_still = new Set<Question>();
    private last_speech = 0;
    /// The paused state the last hold press asked for while its commands run, whether they run, and
    /// how many were answered (a status asked before an answer came does not undo it).
    private hold_wanted: boolean | null = null;
    private hold_running = false;
    private holds_answered = 0;
    /// Status answers in a row that say nothing records any more (without a stop waiting for the page).
    private gone_answers = 0;
    /// Whether the service made the meeting at the start: null while it has not answered (or when this
    /// page did not make it, for a recording it attached to).
    private meeting_made: boolean | null = null;
    private meeting_asked: Promise<boolean> | null = null;

    constructor(
        private readonly deps: SessionDeps,
        opts: { id?: string; title?: string | null; auto_title?: string | null; attach?: CaptureStatus } = {},
    ) {
        this.recorder = new Recorder(deps.invoke);
        this.id = opts.id ?? opts.attach?.meetingId ?? uuid4();
        this.title = opts.title ?? null;
        this.auto_title = opts.auto_title ?? null;
        if (opts.attach) {
            this.phase = "recording";
            this.status = opts.attach;
            this.path = opts.attach.path ?? null;
            this.written = opts.attach.writtenSec ?? opts.attach.elapsedSec ?? 0;
            this.started_at = opts.attach.startedAt ?? Date.now() - 1000 * (opts.attach.elapsedSec ?? 0);
            this.begin_running();
        }
    }

    /// Starts a new recording: the meeting on the service and the capture, side by side.
    async start(): Promise<void> {
        const gen = ++this.generation;
        this.phase = "starting";
        this.error = null;
        this.deps.changed();
        const token = this.deps.token();
        const created = this.deps
            .request("/v1/recordings", {
                method: "POST",
                body: { id: this.id, startedAt: new Date(this.started_at).toISOString(), notes: "", origin: "recorded", ...(this.title ? { title: this.title } : {}), ...(this.auto_title ? { autoTitle: this.auto_title } : {}), keepPrivate: true, surface: "windows" },
            }, token ?? undefined)
            .then(() => true)
            .catch((e) => {
                this.deps.report("meeting_create", e);
                return false;
            })
            .then((ok) => {
                if (gen === this.generation) this.meeting_made = ok;
                return ok;
            });
        this.meeting_asked = created;
        try {
            const answer = await this.recorder.start({
                meetingId: this.id,
                sourceId: null,
                microphone: true,
                system: true,
                micUid: this.deps.device("mic"),
                outputUid: this.deps.device("output"),
            });
            if (gen !== this.generation) return;
            mark_permissions(answer);
            this.path = typeof answer.path === "string" ? answer.path : null;
            this.phase = "recording";
            this.deps.changed();
            void created.then((ok) => {
                if (ok) this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}/recording`, { method: "POST" }, token ?? undefined).catch((e) => this.deps.report("meeting_recording", e));
            });
            this.begin_running();
        } catch (e) {
            const text = cleaned_text(e);
            if (start_failure_kind(text) === "cancelled") return;
            this.phase = "failed";
            this.failed_at("start", text);
            this.deps.changed();
            // Nothing was captured: the meeting made for it goes.
            void created.then((ok) => {
                if (ok) this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}`, { method: "DELETE" }, token ?? undefined).catch(() => undefined);
            });
        }
    }

    private begin_running(): void {
        this.still = new StillWatcher(this.deps.limit_sec?.() ?? 12 * 3600, Date.now());
        this.poll();
        void this.push_round();
        this.live_timer = setInterval(() => void this.push_round(), LIVE_EVERY_MS);
    }

    /// The status poll: asked again 250 ms after each answer.
    private async poll(): Promise<void> {
        this.poll_timer = null;
        if (this.phase !== "recording") return;
        let s: CaptureStatus | null = null;
        const holds = this.holds_answered;
        try {
            s = await this.deps.invoke<CaptureStatus>("plugin:capture|capture_status");
        } catch {
            s = null; // a failed poll skips a beat
        }
        if (this.phase !== "recording") return;
        // A hold answered (or still running) since this status was asked: the hold's answer stands.
        if (s && (this.hold_running || holds !== this.holds_answered)) s = { ...s, paused: this.status?.paused === true };
        if (s) {
            this.status = s;
            // Once nothing records the program counts nothing: the length written so far stands.
            if (s.recording !== false || s.pendingStop === true) this.written = s.writtenSec ?? s.elapsedSec ?? this.written;
            if (typeof s.path === "string" && s.path) this.path = s.path;
            this.deps.changed();
            this.deps.status_seen?.(s);
            if (s.recording === false && s.pendingStop === true) {
                void this.stop(s.stoppedBy === "limit" ? "auto_cap" : s.stoppedBy === "remote" ? "remote" : "lock_screen");
                return;
            }
            // Nothing records and no stop waits for a page: another page stopped it. Two answers in a
            // row, so that one odd answer ends nothing.
            this.gone_answers = s.recording === false && s.pendingStop !== true ? this.gone_answers + 1 : 0;
            if (this.gone_answers >= 2) {
                this.ended_elsewhere();
                return;
            }
            const remote = s.remoteAnswer as { kind?: string; at?: unknown } | undefined;
            if (remote && typeof remote.kind === "string" && !this.remote_seen.has(`${remote.kind}:${String(remote.at)}`)) {
                this.remote_seen.add(`${remote.kind}:${String(remote.at)}`);
                if (remote.kind === "keep") this.keep_going();
                else if (remote.kind === "stop" && this.written >= CANCEL_BEFORE_SEC) {
                    void this.stop("remote");
                    return;
                }
            }
            if (this.watch(s)) return;
        }
        this.poll_timer = setTimeout(() => void this.poll(), POLL_MS);
    }

    /// One push round: repeated while the service is behind and parts went out.
    async push_round(): Promise<void> {
        if (this.live_running || this.phase !== "recording") return;
        const token = this.deps.token();
        if (!token || !this.path) return;
        this.live_running = true;
        try {
            for (let round = 0; round < LIVE_ROUNDS && this.phase === "recording"; round++) {
                this.live.attempts++;
                let a: { sent?: number; held?: number; before?: number; reach?: number; failed?: string | null; resynced?: number } | null;
                try {
                    a = await this.deps.invoke("push_live", { req: { apiBase: this.deps.api_base, token, recordingId: this.id, path: this.path, lang: this.deps.lang } });
                } catch (e) {
                    this.live.failures++;
                    this.live.first_failure ??= cleaned_text(e);
                    break;
                }
                a ??= {};
                const sent = Number(a.sent) || 0;
                this.live.parts += sent;
                this.live.bytes = Math.max(this.live.bytes, Number(a.reach) || 0);
                this.live.lead = (Number(a.held) || 0) - (Number(a.before) || 0);
                this.live.resynced += Number(a.resynced) || 0;
                if (a.failed) {
                    this.live.failures++;
                    this.live.first_failure ??= a.failed;
                }
                if (!(sent > 0 && (Number(a.reach) || 0) < (Number(a.held) || 0))) break;
            }
        } finally {
            this.live_running = false;
        }
    }

    /// No more polls or pushes (the program is gone).
    halt(): void {
        this.end_running();
    }

    private end_running(): void {
        if (this.poll_timer !== null) clearTimeout(this.poll_timer);
        this.poll_timer = null;
        if (this.live_timer !== null) clearInterval(this.live_timer);
        this.live_timer = null;
    }

    /// Stops once; the button, a native stop seen in the status and the pill's stop all come here.
    stop(reason = "button"): Promise<void> {
        if (this.stopping) return this.stopping;
        this.stopping = this.do_stop(reason).finally(() => {
            if (this.phase === "failed" || this.phase === "recording") this.stopping = null;
        });
        return this.stopping;
    }

    private async do_stop(reason: string): Promise<void> {
        this.end_running();
        const cancel = this.written < CANCEL_BEFORE_SEC && reason === "cancel";
        this.stop_reason = reason;
        this.phase = "stopping";
        this.error = null;
        this.deps.changed();
        const slow = setTimeout(() => this.deps.report("stop_slow", new Error("the stop has not answered within 10 s")), STOP_REPORT_MS);
        let answer: Record<string, unknown>;
        try {
            answer = await this.recorder.stop();
        } catch (e) {
            clearTimeout(slow);
            const text = cleaned_text(e);
            // Another page's stop took the recording first (both saw the program's own stop): it is
            // queued there, and nothing is left to stop here.
            if (/^nothing is recording\b/.test(text) && !is_live_meeting(await status_within(this.deps.invoke))) {
                this.ended_elsewhere();
                return;
            }
            this.phase = "failed";
            this.failed_at("stop", text);
            this.deps.changed();
            return;
        }
        clearTimeout(slow);
        this.write_loss = write_loss_of(answer, this.status);
        const record = record_of(answer, this.deps.build, this.deps.ua);
        if (cancel && record.fileDurationSec < CANCEL_BEFORE_SEC) {
            const token = this.deps.token();
            await this.deps.invoke("abandon_live", { req: { apiBase: this.deps.api_base, token: token ?? "", recordingId: this.id, path: "", lang: this.deps.lang } }).catch((e) => this.deps.report("abandon_live", e));
            await this.deps.invoke("discard_local", { path: record.audio }).catch((e) => this.deps.report("discard_local", e));
            await this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}`, { method: "DELETE" }, token ?? undefined).catch(() => undefined);
            this.phase = "cancelled";
            this.deps.changed();
            return;
        }
        if (this.notes_timer !== null) clearTimeout(this.notes_timer);
        // A meeting the service did not make is made before the upload, so that a sound the service
        // holds without a meeting never counts as uploaded; one still on its way marks the row later.
        const unmade = this.meeting_made === false;
        this.deps.queue.enqueue(this.id, record, { ...(this.title ? { title: this.title } : {}), keepPrivate: true, startedAt: new Date(this.started_at).toISOString(), draftKey: `mivo.draft.${this.id}`, ...(unmade ? { unmade: true } : {}) });
        if (this.meeting_made === null && this.meeting_asked) {
            const id = this.id;
            void this.meeting_asked.then((ok) => {
                if (!ok) this.deps.queue.mark_unmade(id);
            });
        }
        if (this.notes.trim()) {
            this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}`, { method: "PATCH", body: { notes: this.notes } }).catch((e) => this.deps.report("notes_save", e));
        }
        if (record.lostSec > 0 || record.interruptions > 0) this.deps.report("recording_losses", new Error("the recording lost audio"), { lostSec: record.lostSec, stalls: record.interruptions });
        this.phase = "finished";
        this.deps.changed();
        this.deps.finished?.(this.id);
    }

    /// A failure of `step`: its text is kept for the screen's sentence and goes into the problem report.
    private failed_at(step: RecordStep, text: string): void {
        this.error = text;
        this.error_step = step;
        this.deps.report(`record_${step}`, text);
    }

    /// The recording ended without this page: it says so and asks nothing more.
    private ended_elsewhere(): void {
        this.end_running();
        // Notes typed here and not yet sent go to the meeting now.
        if (this.notes_timer !== null) {
            clearTimeout(this.notes_timer);
            this.notes_timer = null;
            this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}`, { method: "PATCH", body: { notes: this.notes, notesTimeline: [{ at: this.written, length: this.notes.length }] } }).catch((e) => this.deps.report("notes_save", e));
        }
        this.question = null;
        this.phase = "ended";
        this.error = null;
        this.deps.changed();
    }

    /// Feeds the still-recording watcher; answers true when it stopped the recording.
    private watch(s: CaptureStatus): boolean {
        if (!this.still) return false;
        const now = Date.now();
        const level = Number(s.level) || 0;
        const mic = Number(s.micLevel) || 0;
        const src = (s.sources ?? {}) as { sys?: boolean; sysHeardSec?: number; micSpeechSec?: number };
        let heard_until: number | null = null;
        if (typeof src.sysHeardSec === "number" && src.sysHeardSec > 0) heard_until = this.started_at + src.sysHeardSec * 1000;
        if (typeof src.micSpeechSec === "number" && src.micSpeechSec > this.last_speech) {
            this.last_speech = src.micSpeechSec;
            heard_until = now;
        }
        const action = this.still.feed(
            { written: this.written, paused: s.paused === true, stopped: false, heard: level >= 0.015, far: src.sys === true && level >= 0.015 && level > mic, heard_until, in_call: null, event_end: null },
            now,
        );
        if (!action) return false;
        if ("stop" in action) {
            void this.stop(action.stop);
            return true;
        }
        const first = !this.posted_still.has(action.ask);
        this.posted_still.add(action.ask);
        this.question = action.ask;
        this.deps.changed();
        this.deps.invoke("post_still_notice", { title: t("stillTitle"), body: t(STILL_TEXTS[action.ask]) }).catch((e) => this.deps.report("post_still_notice", e));
        if (first)
            this.deps
                .request(`/v1/recordings/${encodeURIComponent(this.id)}/still`, { method: "POST", body: { trigger: action.ask, surface: "windows", quietSec: 0 } })
                .catch((e) => this.deps.report("still_post", e));
        return false;
    }

    /// The question shown above the controls, in the page's language.
    still_text(): string | null {
        return this.question ? t(STILL_TEXTS[this.question]) : null;
    }

    /// Keep recording (the card's keep, or a keep answered elsewhere).
    keep_going(): void {
        this.still?.keep(this.written, Date.now());
        if (this.question !== null) this.deps.invoke("withdraw_still_notice").catch((e) => this.deps.report("withdraw_still_notice", e));
        this.question = null;
        this.deps.changed();
    }

    private notes_timer: ReturnType<typeof setTimeout> | null = null;

    /// Typing in the notes: a local draft at once, the meeting's notes 1500 ms after the last key.
    type_notes(text: string): void {
        this.notes = text;
        write(`mivo.draft.${this.id}`, text);
        if (this.notes_timer !== null) clearTimeout(this.notes_timer);
        this.notes_timer = setTimeout(() => {
            this.notes_timer = null;
            this.deps.request(`/v1/recordings/${encodeURIComponent(this.id)}`, { method: "PATCH", body: { notes: this.notes, notesTimeline: [{ at: this.written, length: this.notes.length }] } }).catch((e) => this.deps.report("notes_save", e));
        }, NOTES_SAVE_MS);
    }

    /// Whether the recording stands paused as the person last asked (a press not yet answered counts).
    get paused(): boolean {
        return this.hold_wanted ?? this.status?.paused === true;
    }

    /// A press on the hold button turns the state shown at once; the commands follow one at a time,
    /// each answer taken as the new state (the next status poll confirms it), so N presses give N
    /// changes however quickly they come.
    press_hold(): Promise<void> {
        this.hold_wanted = !this.paused;
        this.deps.changed();
        return this.run_holds();
    }

    /// Pause (true) or resume (false).
    pause(on: boolean): Promise<void> {
        this.hold_wanted = on;
        this.deps.changed();
        return this.run_holds();
    }

    private async run_holds(): Promise<void> {
        if (this.hold_running) return;
        this.hold_running = true;
        try {
            while (this.hold_wanted !== null && this.hold_wanted !== (this.status?.paused === true) && this.phase === "recording") {
                const want = this.hold_wanted;
                try {
                    await this.deps.invoke(want ? "plugin:capture|pause_capture" : "plugin:capture|resume_capture");
                } catch (e) {
                    this.failed_at(want ? "pause" : "resume", cleaned_text(e));
                    break;
                }
                this.holds_answered++;
                this.status = { ...(this.status ?? {}), paused: want };
                this.error = null;
            }
        } finally {
            this.hold_running = false;
            this.hold_wanted = null;
            this.deps.changed();
        }
    }
}

interface Halves {
    mic?: boolean;
    sys?: boolean;
    micLive?: boolean;
    sysLive?: boolean;
    micSilent?: boolean;
    sysSilent?: boolean;
    micEverHeard?: boolean;
    sysEverHeard?: boolean;
    sysElsewhere?: { kind?: string; name?: string } | null;
}

interface Devices {
    mic?: string | null;
    output?: string | null;
    micFellBack?: boolean;
    outputFellBack?: boolean;
    micMissing?: string | null;
    outputMissing?: string | null;
}

/// The line under a running recording: what is heard (first rule that applies), then device notes.
export function source_lines(status: CaptureStatus | null): string[] {
    const s = (status?.sources ?? {}) as Halves;
    const d = (status?.devices ?? {}) as Devices;
    const out: string[] = [];
    const line = ((): string | null => {
        if (!s.mic && !s.sys) return null;
        if (s.mic && s.sys && !s.micLive && !s.sysLive && s.micEverHeard && s.sysEverHeard) return null;
        if (!s.micLive && !s.sysLive) return s.mic || d.micMissing === "denied" ? t("heardNothingCheck") : t("heardNothing");
        if (s.mic && !s.micLive && s.micEverHeard) return t("micStopped");
        if (s.sys && !s.sysLive && s.sysEverHeard) return t("soundStopped");
        if (s.micSilent) return d.mic ? t("micSilentNamed", { mic: d.mic }) : t("micSilent");
        if (s.sysElsewhere) return s.sysElsewhere.kind === "app" ? (s.sysElsewhere.name ? t("soundInApp", { name: s.sysElsewhere.name }) : t("soundInOtherApp")) : s.sysElsewhere.name ? t("soundOnDevice", { name: s.sysElsewhere.name }) : t("soundOnOtherDevice");
        if (s.sysSilent) return t("soundSilent");
        if (s.micLive && s.sysLive) return null;
        if (s.sysLive) return d.micMissing === "denied" ? t("micNotAllowed") : d.micMissing === "noDevice" ? t("noMicConnected") : t("micFailed");
        return d.outputMissing === "noDevice" ? t("noOutputDevice") : t("soundFailed");
    })();
    if (line) out.push(line);
    if (d.micFellBack) out.push(d.mic ? t("micFellBack", { name: d.mic }) : t("micFellBackDefault"));
    if (d.outputFellBack) out.push(d.output ? t("outputFellBack", { name: d.output }) : t("outputFellBackDefault"));
    return out;
}
