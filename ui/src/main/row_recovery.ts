// How a queued row recovers from what stands in its upload's way, by asking the service: its meeting
// made when the service did not make it at the start, or made again when it is gone; its owner found
// among the accounts this device holds keys to; its sound found already there. What it learns is
// written to the row; the upload pass (queue.ts) decides when to ask.
import { ApiError } from "./api";
import { is_import, type QueueRow } from "./queue_rows";
import { account_keys, type Session } from "./session";
import { audio_arrived, meeting_refused } from "./upload_verdict";

const REBUILD_LIMIT = 3;

export interface RecoveryDeps {
    request<T = unknown>(path: string, opts?: { method?: string; body?: unknown }, token?: string): Promise<T>;
    session(): Session | null;
    /// Makes a new meeting id (UUID version 4).
    uuid(): string;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    changed?(): void;
}

/// The queue's rows as the recovery changes them.
export interface RowStore {
    rows(): QueueRow[];
    save(rows: QueueRow[]): boolean;
    update(id: string, change: (r: QueueRow) => void): void;
}

/// Whose a row is: an account, whether the service holds its sound already; or "doubt" when no
/// account could be told (the row waits).
export type Owner = { account: string; landed: boolean } | "doubt";

export class RowRecovery {
    constructor(
        private readonly deps: RecoveryDeps,
        private readonly store: RowStore,
    ) {}

    /// Makes the meeting of a row whose meeting the service did not make at the start; null when it
    /// is made (or turns out to exist), else the failure's text ("meeting not made: HTTP 400 …").
    async make_meeting(row: QueueRow, token: string): Promise<string | null> {
        const body = { id: row.recordingId, startedAt: row.startedAt, notes: "", origin: is_import(row.capture) ? "import" : "recorded", ...(row.title ? { title: row.title } : {}), keepPrivate: true, surface: "windows" };
        try {
            await this.deps.request("/v1/recordings", { method: "POST", body }, token);
            return null;
        } catch (e) {
            this.deps.report("upload_meeting", e);
            const status = e instanceof ApiError ? e.status : 0;
            // A meeting made by an earlier try whose answer was lost is there already.
            if (status >= 400 && status <= 499 && status !== 401) {
                try {
                    await this.deps.request(`/v1/recordings/${encodeURIComponent(row.recordingId)}`, {}, token);
                    return null;
                } catch {
                    /* not there: the refusal stands */
                }
            }
            const words = e instanceof Error ? e.message : String(e);
            return `meeting not made: ${status > 0 ? `HTTP ${status} ` : ""}${words}`;
        }
    }

    /// A meeting that could not be made: a refusal (a 4xx other than 401) stops the row, which keeps
    /// its file and waits for the person's try, and the pass goes on; anything else (the service or
    /// the network is down, the session gone) leaves the row waiting and stops the pass. Answers
    /// whether the pass goes on.
    unmade_failed(row: QueueRow, text: string): boolean {
        const refused = meeting_refused(text);
        this.store.update(row.recordingId, (r) => {
            r.lastError = text;
            if (refused) r.terminal = true;
        });
        this.deps.changed?.();
        return refused;
    }

    /// Whether the service already holds this meeting's audio.
    async landed(row: QueueRow, token: string): Promise<boolean> {
        try {
            const m = await this.deps.request<Record<string, unknown>>(`/v1/recordings/${encodeURIComponent(row.recordingId)}`, {}, token);
            return audio_arrived(m);
        } catch {
            return false;
        }
    }

    /// A new meeting for a row whose meeting is gone: the same id when it is a UUID, else a new one
    /// (the old id stays the row's alias). Null when none was made; a row rebuilt three times stops.
    async rebuild(row: QueueRow, token: string): Promise<string | null> {
        if ((row.rebuilds ?? 0) >= REBUILD_LIMIT) {
            this.store.update(row.recordingId, (r) => (r.terminal = true));
            return null;
        }
        const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(row.recordingId);
        const id = uuid ? row.recordingId : this.deps.uuid();
        try {
            await this.deps.request(
                "/v1/recordings",
                { method: "POST", body: { id, startedAt: row.startedAt, notes: "", origin: "recorded", ...(row.title ? { title: row.title } : {}), keepPrivate: true, surface: "windows" } },
                token,
            );
        } catch (e) {
            this.deps.report("upload_rebuild", e);
            this.store.update(row.recordingId, (r) => (r.rebuilds = (r.rebuilds ?? 0) + 1));
            return null;
        }
        const rows = this.store.rows();
        const r = rows.find((x) => x.recordingId === row.recordingId);
        if (!r) return null;
        r.rebuilds = (r.rebuilds ?? 0) + 1;
        if (id !== r.recordingId) {
            r.aliases = [...(r.aliases ?? []), r.recordingId];
            r.recordingId = id;
        }
        this.store.save(rows);
        return id;
    }

    /// The owner of a row that names none: the first account this device holds a key to whose
    /// meeting it is (not one shared with it), else the signed-in account when every account said
    /// it has no such meeting and it was never found not to own it.
    async find_owner(row: QueueRow): Promise<Owner> {
        const session = this.deps.session();
        if (!session) return "doubt";
        const tokens: [string, string][] = [[session.user.id, session.token], ...Object.entries(account_keys())];
        let doubt = false;
        for (const [account, token] of tokens) {
            try {
                const m = await this.deps.request<Record<string, unknown>>(`/v1/recordings/${encodeURIComponent(row.recordingId)}`, {}, token);
                if (m.sharedBy) continue;
                this.store.update(row.recordingId, (r) => (r.user = account));
                return { account, landed: audio_arrived(m) };
            } catch (e) {
                if (!(e instanceof ApiError) || (e.status !== 404 && e.status !== 403)) doubt = true;
            }
        }
        if (doubt) return "doubt";
        if ((row.notOwnedBy ?? []).includes(session.user.id)) return "doubt";
        this.store.update(row.recordingId, (r) => (r.user = session.user.id));
        return { account: session.user.id, landed: false };
    }
}
