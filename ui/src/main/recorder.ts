// The capture as the recording screen drives it: the start that a stop may cancel, the stop through
// the hand-over, and the status asked with a time limit.

export const STATUS_LIMIT_MS = 1500;

import type { Invoke } from "../commands";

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
