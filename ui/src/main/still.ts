// "Still recording?": fed every status answer of a running recording, it asks whether the recording
// should go on and stops forgotten ones (the limit, long silence).

export type Question = "cap" | "long" | "call_ended" | "silence" | "over";

export interface StillInput {
    written: number;
    paused: boolean;
    stopped: boolean;
    /// Sound is heard now.
    heard: boolean;
    /// The far side is heard now.
    far: boolean;
    /// Unix ms until which speech was heard, when the status says so.
    heard_until: number | null;
    /// A meeting application is in a call (null: not known).
    in_call: boolean | null;
    /// The end of the attached calendar event (Unix ms), when there is one.
    event_end: number | null;
}

export type StillAction = { ask: Question } | { stop: "auto_cap" | "auto_silence" } | null;

const CAP_WARN_SEC = 600;
const ASK_AGAIN_MS = 1_800_000;
const SILENCE_MS = 900_000;
const HOUR_MS = 3_600_000;

export class StillWatcher {
    question: { kind: Question; at: number; count: number } | null = null;
    asked = new Set<Question>();
    private limit: number;
    private cap_asked = false;
    private last_heard: number;
    private far_heard: number;
    private last_answer = 0;
    private kept_at: number | null = null;
    private long_next = 4 * 3600;
    private call_since: number | null = null;
    private call_gone_since: number | null = null;
    private call_asked = false;
    private over_asked = false;

    constructor(
        private readonly base_limit: number,
        now: number,
    ) {
        this.limit = base_limit;
        this.last_heard = now;
        this.far_heard = now;
    }

    get limit_sec(): number {
        return this.limit;
    }

    feed(i: StillInput, now: number): StillAction {
        if (i.paused || i.stopped) {
            this.last_answer = now;
            return null;
        }
        if (this.last_answer && now - this.last_answer > 30_000 && i.heard_until === null) this.last_heard = now;
        this.last_answer = now;
        if (i.heard) this.last_heard = now;
        if (i.heard_until !== null) this.last_heard = Math.max(this.last_heard, i.heard_until);
        if (i.far) this.far_heard = now;
        if (i.in_call === true) {
            this.call_since ??= now;
            this.call_gone_since = null;
        } else if (i.in_call === false && this.call_since !== null) this.call_gone_since ??= now;

        // The limit.
        if (i.written >= this.limit) {
            if (this.question?.kind === "cap" && now - this.question.at < CAP_WARN_SEC * 1000) return null;
            return { stop: "auto_cap" };
        }
        if (i.written >= this.limit - CAP_WARN_SEC && !this.cap_asked) {
            this.cap_asked = true;
            return this.ask("cap", now);
        }
        // An open question.
        const q = this.question;
        if (q && q.kind !== "cap") {
            if (now - q.at >= ASK_AGAIN_MS) {
                if (this.last_heard <= q.at) return { stop: "auto_silence" };
                return this.ask(q.kind, now);
            }
            return null;
        }
        const kept_lately = this.kept_at !== null && now - this.kept_at < HOUR_MS;
        if (i.written >= this.long_next) {
            this.long_next += 2 * 3600;
            if (!kept_lately) return this.ask("long", now);
        }
        if (kept_lately) return null;
        if (this.call_gone_since !== null && now - this.call_gone_since >= 30_000 && !this.call_asked) {
            this.call_asked = true;
            const after_keep = this.kept_at !== null && this.call_gone_since - this.kept_at < HOUR_MS;
            if (!after_keep) return this.ask("call_ended", now);
        }
        if (now - this.last_heard >= SILENCE_MS) return this.ask("silence", now);
        if (!this.over_asked && i.event_end !== null && now - i.event_end > 600_000 && now - this.far_heard >= 120_000) {
            this.over_asked = true;
            return this.ask("over", now);
        }
        return null;
    }

    private ask(kind: Question, now: number): StillAction {
        const count = this.question?.kind === kind ? this.question.count + 1 : 1;
        this.question = { kind, at: now, count };
        this.asked.add(kind);
        return { ask: kind };
    }

    /// The person keeps the recording: the question goes, sound counts as heard now, and a limit
    /// less than 30 minutes away moves up by one more limit.
    keep(written: number, now: number): void {
        this.question = null;
        this.last_heard = now;
        this.kept_at = now;
        if (this.limit - written < 1800) {
            while (this.limit - written < 1800) this.limit += this.base_limit;
            this.cap_asked = false;
        }
    }
}
