// The upload pass's lock ("mivo.lock.upload"), which the program's pages share through their storage:
// only one page sends the upload queue at a time. The lock names the page that holds it and the
// program's run that page belongs to: only one copy of the program runs at a time, so a lock of
// another run was left by a run that has ended (a quit or a kill during an upload) and is free at
// once, while another page of this run keeps it until it is done or has made no progress for 35
// minutes.
import { read, write } from "../core/storage";

const LOCK_KEY = "mivo.lock.upload";
const LOCK_TAKEOVER_MS = 35 * 60_000;

/// The lock as a page finds it: free, its own, left by a run that has ended, held by another page of
/// this run, or held without progress for longer than a pass may take (then taken over and reported).
export type LockState = "free" | "mine" | "ended_run" | "other_page" | "stale";

export function lock_state(text: string | null, me: { holder: string; run: string | null }, now: number): LockState {
    let v: unknown;
    try {
        v = JSON.parse(text ?? "null");
    } catch {
        return "free"; // an unreadable lock is free
    }
    if (!v || typeof v !== "object") return "free";
    const lock = v as { holder?: unknown; run?: unknown; at?: unknown };
    if (typeof lock.holder !== "string") return "free";
    if (lock.holder === me.holder) return "mine";
    // A page outside the program knows no run: for it only the time counts.
    if (me.run !== null && lock.run !== me.run) return "ended_run";
    if (typeof lock.at !== "number" || !Number.isFinite(lock.at)) return "free";
    return now - lock.at < LOCK_TAKEOVER_MS ? "other_page" : "stale";
}

/// This page's hold of the lock.
export class UploadLock {
    private readonly holder = Math.random().toString(16).slice(2);

    /// `run`: the name of the program's run that shows the page (null outside the program);
    /// `report`: where a lock taken over from a stale pass is told.
    constructor(
        private readonly run: () => string | null,
        private readonly report: (place: string, e: unknown) => void,
    ) {}

    /// Takes the lock unless another page of this run holds it.
    take(): boolean {
        const state = lock_state(read(LOCK_KEY), { holder: this.holder, run: this.run() }, Date.now());
        if (state === "other_page") return false;
        if (state === "stale") this.report("upload_lock_taken", new Error("an upload pass held the lock without progress for 35 minutes"));
        this.touch();
        return true;
    }

    /// Says the pass still makes progress.
    touch(): void {
        write(LOCK_KEY, JSON.stringify({ holder: this.holder, run: this.run(), at: Date.now() }));
    }

    free(): void {
        write(LOCK_KEY, "null");
    }
}
