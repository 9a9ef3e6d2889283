// What the program records, for a page that shows nothing running: a meeting recording or an
// all-day day may start on another page, from the tray or from a link, and the capture sends no
// events. While the page holds neither, it asks every WATCH_MS (at once when it is shown again) and
// hands over what runs, so that every open page shows the program's state within one poll.
import { read_day, type DayStatus } from "./allday";
import { is_live_meeting, status_within, type CaptureStatus, type Invoke } from "./recording";

export const WATCH_MS = 2000;

export interface WatchDeps {
    invoke: Invoke;
    /// Whether the page holds neither a running meeting recording nor a running day (only then it asks).
    idle(): boolean;
    /// A meeting recording runs that the page does not hold.
    meeting(s: CaptureStatus): void;
    /// A day runs that the page does not hold.
    day(s: DayStatus): void;
}

export class ProgramWatch {
    private timer: ReturnType<typeof setInterval> | null = null;
    private busy = false;

    constructor(private readonly deps: WatchDeps) {}

    start(): void {
        if (this.timer !== null) return;
        const shown = () => typeof document === "undefined" || document.visibilityState !== "hidden";
        this.timer = setInterval(() => {
            if (shown()) void this.poll();
        }, WATCH_MS);
        if (typeof document !== "undefined")
            document.addEventListener("visibilitychange", () => {
                if (this.timer !== null && shown()) void this.poll();
            });
    }

    stop(): void {
        if (this.timer !== null) clearInterval(this.timer);
        this.timer = null;
    }

    /// One look: the meeting recording first (it wins the recording screen), then the day. The cheap
    /// live answer says whether a day runs; only then is its full status asked.
    async poll(): Promise<void> {
        if (this.busy || !this.deps.idle()) return;
        this.busy = true;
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
        }
    }
}
