// When the upload queue's next pass runs: after a failed attempt 5, 15, 45 and then every 120 s (a row
// not tried yet waits 120 s too), 2 minutes while another page of this run holds the lock, and never
// once the queue is halted.
import type { QueueRow } from "./queue_rows";

/// The wait before the next pass, by how many attempts the row has had (the first entry stands for
/// none, and for four or more).
export const RETRY_AFTER_MS = [120_000, 5000, 15_000, 45_000] as const;
/// How soon a page that found the lock held by another page of this run looks again.
export const LOCK_HELD_AGAIN_MS = 120_000;

export function next_pass_ms(attempts: number): number {
    return attempts >= 1 && attempts <= 3 ? RETRY_AFTER_MS[attempts]! : RETRY_AFTER_MS[0];
}

/// After a pass: the wait before the next one, set by the first row (oldest first) that still waits
/// and is not on its way; null when no row waits.
export function next_pass_after(rows: readonly Pick<QueueRow, "recordingId" | "terminal" | "attempts">[], sending: ReadonlySet<string>): number | null {
    const next = rows.find((r) => !r.terminal && !sending.has(r.recordingId));
    return next ? next_pass_ms(next.attempts) : null;
}

/// The one timer of the next pass: a new wait replaces the one set before; halted, it sets none.
export class PassTimer {
    private timer: ReturnType<typeof setTimeout> | null = null;
    private stopped = false;

    constructor(private readonly run: () => void) {}

    get halted(): boolean {
        return this.stopped;
    }

    schedule(ms: number): void {
        if (this.stopped) return;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = setTimeout(() => {
            this.timer = null;
            this.run();
        }, ms);
    }

    halt(): void {
        this.stopped = true;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }
}
