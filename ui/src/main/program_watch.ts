// What the program records, for a page that shows nothing running: a meeting recording or an
// all-day day may start on another page, from the tray or from a link. The program says each time a
// recording opens, ends or is halted ("mivo://recording-changed"); while the page holds neither a
// meeting nor a day, it looks then (and once as it starts, and when it is shown again) and hands over
// what runs, so that every open page shows the program's state without asking on a timer.
import { read_day, type DayStatus } from "./allday";
import { is_live_meeting, status_within, type CaptureStatus } from "./recorder";
import type { Invoke } from "./recording";

export const RECORDING_CHANGED = "mivo://recording-changed";

export interface WatchDeps {
    invoke: Invoke;
    /// Listens to a program event; gives the way to stop listening.
    listen(event: string, handler: () => void): () => void;
    /// Whether the page holds neither a running meeting recording nor a running day (only then it asks).
    idle(): boolean;
    /// A meeting recording runs that the page does not hold.
    meeting(s: CaptureStatus): void;
    /// A day runs that the page does not hold.
    day(s: DayStatus): void;
}

export class ProgramWatch {
    private unlisten: (() => void) | null = null;
    private busy = false;
    /// The program told of a change while a look ran (or while the page was hidden): look again.
    private again = false;

    constructor(private readonly deps: WatchDeps) {}

    start(): void {
        if (this.unlisten !== null) return;
        this.unlisten = this.deps.listen(RECORDING_CHANGED, () => this.changed());
        if (typeof document !== "undefined")
            document.addEventListener("visibilitychange", () => {
                if (this.unlisten !== null && this.shown()) void this.poll();
            });
        void this.poll();
    }

    stop(): void {
        this.unlisten?.();
        this.unlisten = null;
    }

    private shown(): boolean {
        return typeof document === "undefined" || document.visibilityState !== "hidden";
    }

    private changed(): void {
        if (this.shown()) void this.poll();
        else this.again = true;
    }

    /// One look: the meeting recording first (it wins the recording screen), then the day. The cheap
    /// live answer says whether a day runs; only then is its full status asked.
    async poll(): Promise<void> {
        if (this.busy) {
            this.again = true;
            return;
        }
        if (!this.deps.idle()) return;
        this.busy = true;
        this.again = false;
        try {
            const s = await status_within(this.deps.invoke);
            if (!this.deps.idle()) return;
            if (is_live_meeting(s)) {
                this.deps.meeting(s!);
                return;
            }
            const live = (await this.deps.invoke<Record<string, unknown> | null>("plugin:capture|all_day_live").catch(() => null)) ?? {};
            if (live.running !== true) return;
            const day = read_day(await this.deps.invoke("plugin:capture|all_day_status").catch(() => null));
            if (day.running && !day.stopping && this.deps.idle()) this.deps.day(day);
        } finally {
            this.busy = false;
            if (this.again && this.unlisten !== null && this.shown()) void this.poll();
        }
    }
}
