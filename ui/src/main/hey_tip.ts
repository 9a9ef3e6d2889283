// The pill's tip about the spoken conversation, offered after a pasted dictation to someone who has
// not used the phrase yet: at most three times, a day apart, and never again once closed with its
// button or once the phrase was used. The example request names one of the person's recent meetings.
import { read, write } from "../core/storage";

export const TIP_KEY = "mivo.desktop.hey.tip";
export const TIP_DELAY_MS = 1000;
export const TIP_TIMES = 3;
export const TIP_EVERY_MS = 24 * 60 * 60_000;
export const MEETINGS_FRESH_MS = 10 * 60_000;

/// What is kept between runs: how often the tip was shown and when last, whether the person closed
/// it, whether the phrase was used.
export interface TipMemory {
    shown: number;
    at: number;
    closed: boolean;
    used: boolean;
}

export function tip_memory(): TipMemory {
    try {
        const v = JSON.parse(read(TIP_KEY) ?? "null") as Partial<TipMemory> | null;
        if (v && typeof v === "object")
            return {
                shown: Number.isInteger(v.shown) && v.shown! >= 0 ? v.shown! : 0,
                at: typeof v.at === "number" && Number.isFinite(v.at) ? v.at : 0,
                closed: v.closed === true,
                used: v.used === true,
            };
    } catch {
        /* an unreadable memory reads as none */
    }
    return { shown: 0, at: 0, closed: false, used: false };
}

function keep(m: TipMemory): boolean {
    return write(TIP_KEY, JSON.stringify(m));
}

/// Whether the tip may be offered now.
export function tip_due(m: TipMemory, now: number): boolean {
    return !m.used && !m.closed && m.shown < TIP_TIMES && (m.shown === 0 || now - m.at >= TIP_EVERY_MS);
}

/// The example request: a question about the newest meeting with a title, else a general one.
export function example_request(titles: readonly string[]): string {
    const title = titles.find((t) => t.trim() !== "")?.trim();
    return title ? `“Hey Mivo, what did we agree in ${title}?”` : "“Hey Mivo, what did I promise in my last meeting?”";
}

/// Titles of the meetings in a meetings list answer, in its order.
export function titles_of(answer: unknown): string[] {
    const a = answer as { recordings?: unknown; items?: unknown } | unknown[] | null;
    const list = Array.isArray(a) ? a : Array.isArray(a?.recordings) ? a.recordings : Array.isArray(a?.items) ? a.items : [];
    return (list as { title?: unknown }[]).map((m) => (m && typeof m.title === "string" ? m.title : "")).filter((t) => t.trim() !== "");
}

export interface TipDeps {
    emit(event: string, payload: unknown): void;
    request<T = unknown>(path: string): Promise<T>;
    account(): string | null;
    /// The label of the first dictation trigger, shown in a key cap.
    key(): string;
    report(place: string, e: unknown): void;
    count?(event: string, props: Record<string, unknown>): void;
    now?(): number;
}

export class HeyTip {
    private pending: ReturnType<typeof setTimeout> | null = null;
    private meetings: { account: string; at: number; titles: string[] } | null = null;

    constructor(private readonly deps: TipDeps) {}

    private now(): number {
        return this.deps.now ? this.deps.now() : Date.now();
    }

    /// A dictation was pasted: when the tip is due, it goes to the pill 1000 ms later.
    pasted(): void {
        const account = this.deps.account();
        if (!account || this.pending !== null || !tip_due(tip_memory(), this.now())) return;
        let titles: string[] | null = this.meetings && this.meetings.account === account && this.now() - this.meetings.at < MEETINGS_FRESH_MS ? this.meetings.titles : null;
        if (titles === null)
            this.deps.request("/v1/recordings").then(
                (answer) => {
                    titles = titles_of(answer);
                    this.meetings = { account, at: this.now(), titles };
                },
                (e) => this.deps.report("hey_tip_meetings", e),
            );
        this.pending = setTimeout(() => {
            this.pending = null;
            if (this.deps.account() !== account || !tip_due(tip_memory(), this.now())) return;
            this.deps.emit("mivo://pill-tip", { say: example_request(titles ?? []), key: this.deps.key() });
        }, TIP_DELAY_MS);
    }

    /// The phrase started a conversation: the tip has done its work.
    phrase_used(): void {
        const m = tip_memory();
        if (!m.used) keep({ ...m, used: true });
    }

    /// The pill's "tip_shown" and "tip_gone" acts.
    pill_act(act: string, why: unknown): void {
        const m = tip_memory();
        if (act === "tip_shown") {
            if (!keep({ ...m, shown: m.shown + 1, at: this.now() })) this.deps.report("hey_tip", "the tip's memory could not be stored");
        } else if (act === "tip_gone" && why === "x") keep({ ...m, closed: true });
        this.deps.count?.(act, { why: typeof why === "string" ? why : null });
    }
}
