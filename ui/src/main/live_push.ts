// The live push of a running meeting recording: at the start and every 90 s the program is asked to
// send the stretches written that the service does not hold yet ("push_live"), again within one round
// while parts went out and the service is still behind.
import type { Invoke } from "../commands";
import { text_of } from "./thrown_text";

export const LIVE_EVERY_MS = 90_000;
export const LIVE_ROUNDS = 60;

export interface LivePushDeps {
    invoke: Invoke;
    token(): string | null;
    api_base: string;
    lang: string;
}

/// What the recording being pushed is now: its file (null until the capture named it), and whether
/// it still records.
export interface PushedRecording {
    readonly id: string;
    path(): string | null;
    recording(): boolean;
}

export interface LiveStats {
    attempts: number;
    parts: number;
    bytes: number;
    failures: number;
    resynced: number;
    lead: number;
    first_failure: string | null;
}

interface PushAnswer {
    sent?: number;
    held?: number;
    before?: number;
    reach?: number;
    failed?: string | null;
    resynced?: number;
}

export class LivePush {
    /// What the pushes did so far.
    readonly stats: LiveStats = { attempts: 0, parts: 0, bytes: 0, failures: 0, resynced: 0, lead: 0, first_failure: null };
    private running = false;
    private timer: ReturnType<typeof setInterval> | null = null;

    constructor(
        private readonly deps: LivePushDeps,
        private readonly rec: PushedRecording,
    ) {}

    /// A round now, then one every 90 s.
    begin(): void {
        void this.round();
        this.timer = setInterval(() => void this.round(), LIVE_EVERY_MS);
    }

    /// No more rounds.
    end(): void {
        if (this.timer !== null) clearInterval(this.timer);
        this.timer = null;
    }

    /// One push round: repeated while the service is behind and parts went out.
    async round(): Promise<void> {
        if (this.running || !this.rec.recording()) return;
        const token = this.deps.token();
        const path = this.rec.path();
        if (!token || !path) return;
        this.running = true;
        const live = this.stats;
        try {
            for (let round = 0; round < LIVE_ROUNDS && this.rec.recording(); round++) {
                live.attempts++;
                let a: PushAnswer | null;
                try {
                    a = await this.deps.invoke("push_live", { req: { apiBase: this.deps.api_base, token, recordingId: this.rec.id, path: this.rec.path(), lang: this.deps.lang } });
                } catch (e) {
                    live.failures++;
                    live.first_failure ??= text_of(e);
                    break;
                }
                a ??= {};
                const sent = Number(a.sent) || 0;
                live.parts += sent;
                live.bytes = Math.max(live.bytes, Number(a.reach) || 0);
                live.lead = (Number(a.held) || 0) - (Number(a.before) || 0);
                live.resynced += Number(a.resynced) || 0;
                if (a.failed) {
                    live.failures++;
                    live.first_failure ??= a.failed;
                }
                if (!(sent > 0 && (Number(a.reach) || 0) < (Number(a.held) || 0))) break;
            }
        } finally {
            this.running = false;
        }
    }
}
