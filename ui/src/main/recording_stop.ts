// The stop of a meeting recording: the recorder's stop (a problem report when it is slow), then what
// becomes of the file: a cancel in the first 10 s discards it with its meeting, anything else goes to
// the upload queue with the notes typed during it. The recording record is read from the stop's answer.
import type { Invoke } from "../commands";
import type { UploadQueue } from "./queue";
import type { CaptureRecord } from "./queue_rows";
import { is_live_meeting, status_within, type CaptureStatus, type Recorder } from "./recorder";
import { text_of } from "./thrown_text";
import { write_loss_of, type WriteLoss } from "./write_trouble";

/// A cancel before this many seconds were written discards the recording.
export const CANCEL_BEFORE_SEC = 10;
export const STOP_REPORT_MS = 10_000;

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

export interface StopDeps {
    invoke: Invoke;
    queue: UploadQueue;
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }, token?: string): Promise<T>;
    token(): string | null;
    api_base: string;
    lang: string;
    build: string;
    ua: string;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
}

/// What the stop reads of the recording once the recorder answered.
export interface StoppedMeeting {
    id: string;
    title: string | null;
    started_at: number;
    notes: string;
    /// The last capture status seen.
    status: CaptureStatus | null;
    /// Whether the service made the meeting at the start: null while it has not answered (or when
    /// this page did not make it), and the ask itself while it runs.
    made: boolean | null;
    asked: Promise<boolean> | null;
}

/// How a stop ended: it failed (the recording may still run); another page's stop took the recording
/// first; the file was discarded; or it is queued. What the disk's refusals cost comes with the file.
export type StopEnd = { kind: "failed"; text: string } | { kind: "elsewhere" } | { kind: "cancelled" | "queued"; write_loss: WriteLoss | null };

/// Stops the recording and discards (`cancel`, when the file is under 10 s) or queues its file.
export async function stop_recording(deps: StopDeps, recorder: Recorder, cancel: boolean, meeting: () => StoppedMeeting): Promise<StopEnd> {
    const slow = setTimeout(() => deps.report("stop_slow", new Error("the stop has not answered within 10 s")), STOP_REPORT_MS);
    let answer: Record<string, unknown>;
    try {
        answer = await recorder.stop();
    } catch (e) {
        clearTimeout(slow);
        const text = text_of(e);
        // Another page's stop took the recording first (both saw the program's own stop): it is
        // queued there, and nothing is left to stop here.
        if (/^nothing is recording\b/.test(text) && !is_live_meeting(await status_within(deps.invoke))) return { kind: "elsewhere" };
        return { kind: "failed", text };
    }
    clearTimeout(slow);
    const m = meeting();
    const write_loss = write_loss_of(answer, m.status);
    const record = record_of(answer, deps.build, deps.ua);
    if (cancel && record.fileDurationSec < CANCEL_BEFORE_SEC) {
        await discard(deps, m.id, record);
        return { kind: "cancelled", write_loss };
    }
    queue(deps, m, record);
    return { kind: "queued", write_loss };
}

/// A cancelled recording's live stretches, file and meeting go.
async function discard(deps: StopDeps, id: string, record: CaptureRecord): Promise<void> {
    const token = deps.token();
    await deps.invoke("abandon_live", { req: { apiBase: deps.api_base, token: token ?? "", recordingId: id, path: "", lang: deps.lang } }).catch((e) => deps.report("abandon_live", e));
    await deps.invoke("discard_local", { path: record.audio }).catch((e) => deps.report("discard_local", e));
    await deps.request(`/v1/recordings/${encodeURIComponent(id)}`, { method: "DELETE" }, token ?? undefined).catch(() => undefined);
}

function queue(deps: StopDeps, m: StoppedMeeting, record: CaptureRecord): void {
    // A meeting the service did not make is made before the upload, so that a sound the service
    // holds without a meeting never counts as uploaded; one still on its way marks the row later.
    const unmade = m.made === false;
    deps.queue.enqueue(m.id, record, { ...(m.title ? { title: m.title } : {}), keepPrivate: true, startedAt: new Date(m.started_at).toISOString(), draftKey: `mivo.draft.${m.id}`, ...(unmade ? { unmade: true } : {}) });
    if (m.made === null && m.asked) {
        void m.asked.then((ok) => {
            if (!ok) deps.queue.mark_unmade(m.id);
        });
    }
    if (m.notes.trim()) {
        deps.request(`/v1/recordings/${encodeURIComponent(m.id)}`, { method: "PATCH", body: { notes: m.notes } }).catch((e) => deps.report("notes_save", e));
    }
    if (record.lostSec > 0 || record.interruptions > 0) deps.report("recording_losses", new Error("the recording lost audio"), { lostSec: record.lostSec, stalls: record.interruptions });
}
