// The upload queue's rows as the pages' storage keeps them ("mivo.pending"): a recording's figures
// and how its upload went, read back leniently, and the lists of file names kept beside them
// (uploaded, refused).
import { read, write } from "../core/storage";

export interface CaptureRecord {
    audio: string;
    fileDurationSec: number;
    wallClockSec: number | null;
    pausedSec: number;
    pauses: number;
    sleptSec: number;
    lostSec: number;
    mime: string;
    interruptions: number;
    restartAttempts: number;
    client: Record<string, unknown>;
}

export interface QueueRow {
    recordingId: string;
    capture: CaptureRecord;
    at: number;
    draftKey?: string;
    user?: string;
    attempts: number;
    startedAt: string;
    keepPrivate?: boolean;
    title?: string;
    aliases?: string[];
    terminal?: boolean;
    audioGone?: boolean;
    unjoinable?: boolean;
    /// Mivo may not read its file: outside the data folder, and not picked since the program started.
    pathRefused?: boolean;
    /// The service did not make the meeting when the recording started: it is made before the upload.
    unmade?: boolean;
    notOwnedBy?: string[];
    lastError?: string;
    revivedFrom?: string;
    adopted?: boolean;
    rebuilds?: number;
    sentBytes?: number;
    totalBytes?: number;
}

/// Whether a row holds an imported sound file (sent alone, and given up with "discard_import").
export function is_import(c: CaptureRecord): boolean {
    return (c.client as { origin?: unknown } | undefined)?.origin === "import";
}

export function parse_rows(text: string | null): QueueRow[] {
    try {
        const v = JSON.parse(text ?? "[]") as unknown;
        return Array.isArray(v) ? (v.filter((r) => r && typeof r.recordingId === "string" && r.capture) as QueueRow[]) : [];
    } catch {
        return [];
    }
}

function list_key(key: string): string[] {
    try {
        const v = JSON.parse(read(key) ?? "[]") as unknown;
        return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
    } catch {
        return [];
    }
}

/// Adds a name to the end of a stored list (once; the newest 500 are kept).
export function push_list(key: string, value: string): void {
    const all = list_key(key).filter((x) => x !== value);
    all.push(value);
    write(key, JSON.stringify(all.slice(-500)));
}

export function base_name(path: string): string {
    return path.split(/[\\/]/).pop() ?? path;
}
