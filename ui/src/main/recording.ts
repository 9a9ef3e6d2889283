// A meeting recording on the recording screen, from its start to the queue: the start that a stop may
// cancel, the 250 ms status poll, the pause, the notes, and the stop (recording_stop.ts), with the live
// pushes (live_push.ts) and the still-recording questions (still_questions.ts) meanwhile.
import { write } from "../core/storage";
import { t } from "../core/text";
import { LivePush, type LivePushDeps, type LiveStats } from "./live_push";
import type { RecordStep } from "./record_failure";
import { Recorder, type CaptureStatus } from "./recorder";
import { CANCEL_BEFORE_SEC, stop_recording, type StopDeps, type StoppedMeeting } from "./recording_stop";
import type { Question } from "./still";
import { StillQuestions } from "./still_questions";
import { text_of } from "./thrown_text";
import type { WriteLoss } from "./write_trouble";

import type { Invoke } from "../commands";
export type { Invoke };

export const POLL_MS = 250;
export const NOTES_SAVE_MS = 1500;

/// A new meeting id: a UUID version 4 from random bytes.
export function uuid4(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
    const b = random(16);
    b[6] = (b[6]! & 0x0f) | 0x40;
    b[8] = (b[8]! & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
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

export interface SessionDeps extends StopDeps, LivePushDeps {
    device(which: "mic" | "output"): string | null;
    changed(): void;
    /// Opens the finished meeting's page.
    finished?(id: string): void;
    /// The account's recording limit in seconds (12 h when not given).
    limit_sec?(): number;
    /// Each capture status answer of the poll.
    status_seen?(s: CaptureStatus): void;
}

/// "ended": the recording was stopped without this page (another page stopped it and took its summary).
export type Phase = "starting" | "recording" | "stopping" | "finished" | "failed" | "cancelled" | "ended";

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
    readonly recorder: Recorder;
    private readonly push: LivePush;
    private poll_timer: ReturnType<typeof setTimeout> | null = null;
    private stopping: Promise<void> | null = null;
    private generation = 0;
    private readonly still: StillQuestions;
    private remote_seen = new Set<string>();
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
        this.push = new LivePush(deps, { id: this.id, path: () => this.path, recording: () => this.phase === "recording" });
        this.still = new StillQuestions(deps, this.id);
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
            const text = text_of(e);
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
        this.still.begin(this.deps.limit_sec?.() ?? 12 * 3600, Date.now());
        this.poll();
        this.push.begin();
    }

    /// What the live pushes did so far.
    get live(): LiveStats {
        return this.push.stats;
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
            const still_stop = this.still.feed(s, this.written, this.started_at);
            if (still_stop) {
                void this.stop(still_stop);
                return;
            }
        }
        this.poll_timer = setTimeout(() => void this.poll(), POLL_MS);
    }

    /// No more polls or pushes (the program is gone).
    halt(): void {
        this.end_running();
    }

    private end_running(): void {
        if (this.poll_timer !== null) clearTimeout(this.poll_timer);
        this.poll_timer = null;
        this.push.end();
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
        const end = await stop_recording(this.deps, this.recorder, cancel, () => this.stopped_meeting());
        switch (end.kind) {
            case "elsewhere":
                this.ended_elsewhere();
                return;
            case "failed":
                this.phase = "failed";
                this.failed_at("stop", end.text);
                this.deps.changed();
                return;
            case "cancelled":
                this.write_loss = end.write_loss;
                this.phase = "cancelled";
                this.deps.changed();
                return;
            case "queued":
                this.write_loss = end.write_loss;
                // The notes went with the row.
                if (this.notes_timer !== null) clearTimeout(this.notes_timer);
                this.phase = "finished";
                this.deps.changed();
                this.deps.finished?.(this.id);
        }
    }

    private stopped_meeting(): StoppedMeeting {
        return { id: this.id, title: this.title, started_at: this.started_at, notes: this.notes, status: this.status, made: this.meeting_made, asked: this.meeting_asked };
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
        this.still.drop();
        this.phase = "ended";
        this.error = null;
        this.deps.changed();
    }

    /// The question shown above the controls, and its text in the page's language.
    get question(): Question | null {
        return this.still.question;
    }

    still_text(): string | null {
        return this.still.text();
    }

    /// Keep recording (the card's keep, or a keep answered elsewhere).
    keep_going(): void {
        this.still.keep(this.written, Date.now());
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
                    this.failed_at(want ? "pause" : "resume", text_of(e));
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
