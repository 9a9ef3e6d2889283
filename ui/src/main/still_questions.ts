// The still-recording questions of a running meeting recording: the watcher (still.ts) fed from each
// capture status; the question it asks shown above the controls, posted as a notice and, the first
// time each is asked, told to the meeting; the stop it decides handed back to the session.
import type { Invoke } from "../commands";
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import type { CaptureStatus } from "./recorder";
import { StillWatcher, type Question } from "./still";

const STILL_TEXTS: Record<Question, StringKey> = {
    cap: "stillCap",
    long: "stillLong",
    call_ended: "stillCallEnded",
    silence: "stillSilence",
    over: "stillOver",
};

export interface StillDeps {
    invoke: Invoke;
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }, token?: string): Promise<T>;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    changed(): void;
}

export class StillQuestions {
    /// The question shown above the controls.
    question: Question | null = null;
    private watcher: StillWatcher | null = null;
    private readonly posted = new Set<Question>();
    private last_speech = 0;

    constructor(
        private readonly deps: StillDeps,
        private readonly id: string,
    ) {}

    /// The recording runs: watching begins, with the account's limit in seconds.
    begin(limit_sec: number, now: number): void {
        this.watcher = new StillWatcher(limit_sec, now);
    }

    /// Feeds one status of the recording; answers the stop the watcher decided on, else null.
    feed(s: CaptureStatus, written: number, started_at: number): "auto_cap" | "auto_silence" | null {
        if (!this.watcher) return null;
        const now = Date.now();
        const level = Number(s.level) || 0;
        const mic = Number(s.micLevel) || 0;
        const src = (s.sources ?? {}) as { sys?: boolean; sysHeardSec?: number; micSpeechSec?: number };
        let heard_until: number | null = null;
        if (typeof src.sysHeardSec === "number" && src.sysHeardSec > 0) heard_until = started_at + src.sysHeardSec * 1000;
        if (typeof src.micSpeechSec === "number" && src.micSpeechSec > this.last_speech) {
            this.last_speech = src.micSpeechSec;
            heard_until = now;
        }
        const action = this.watcher.feed(
            { written, paused: s.paused === true, stopped: false, heard: level >= 0.015, far: src.sys === true && level >= 0.015 && level > mic, heard_until, in_call: null, event_end: null },
            now,
        );
        if (!action) return null;
        if ("stop" in action) return action.stop;
        const first = !this.posted.has(action.ask);
        this.posted.add(action.ask);
        this.question = action.ask;
        this.deps.changed();
        this.deps.invoke("post_still_notice", { title: t("stillTitle"), body: t(STILL_TEXTS[action.ask]) }).catch((e) => this.deps.report("post_still_notice", e));
        if (first)
            this.deps
                .request(`/v1/recordings/${encodeURIComponent(this.id)}/still`, { method: "POST", body: { trigger: action.ask, surface: "windows", quietSec: 0 } })
                .catch((e) => this.deps.report("still_post", e));
        return null;
    }

    /// The question shown above the controls, in the page's language.
    text(): string | null {
        return this.question ? t(STILL_TEXTS[this.question]) : null;
    }

    /// Keep recording: the watcher starts over from `written`, and a question asked is withdrawn.
    keep(written: number, now: number): void {
        this.watcher?.keep(written, now);
        if (this.question !== null) this.deps.invoke("withdraw_still_notice").catch((e) => this.deps.report("withdraw_still_notice", e));
        this.question = null;
    }

    /// Nothing is asked any more (the recording ended without this page).
    drop(): void {
        this.question = null;
    }
}
