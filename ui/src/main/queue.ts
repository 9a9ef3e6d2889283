// The upload queue ("mivo.pending"): the pass that sends recordings still to upload, one pass at a
// time (under the lock of upload_lock.ts, shared with the program's other pages), how an upload lands
// and what a failed one does to its row. What a failure means is judged in upload_verdict.ts, how a
// row recovers (its meeting made or rebuilt, its owner found) is row_recovery.ts's, when the next pass
// runs is upload_schedule.ts's, and the rows' shape and storage are queue_rows.ts's.
import type { PageCommand } from "../commands";
import { read, write } from "../core/storage";
import { ApiError } from "./api";
import { base_name, is_import, parse_rows, push_list, type CaptureRecord, type QueueRow } from "./queue_rows";
import { RowRecovery, type RecoveryDeps } from "./row_recovery";
import { account_keys, forget_owner, parked_owners, set_account_keys } from "./session";
import { UploadLock } from "./upload_lock";
import { LOCK_HELD_AGAIN_MS, next_pass_after, PassTimer } from "./upload_schedule";
import { classify_failure, failure_status, stops_pass, wakes_at_load } from "./upload_verdict";

const MAX_ROWS = 500;
const NO_ANSWER_MS = 30 * 60_000;

export interface QueueDeps extends RecoveryDeps {
    invoke<T = unknown>(cmd: PageCommand, args?: Record<string, unknown>): Promise<T>;
    api_base: string;
    lang: string;
    /// The name of the program's run that shows the page (null outside the program).
    run?: string | null;
}

export interface UploadAnswer {
    bytes?: number;
    status?: string;
    duplicateOf?: string | null;
    assembled?: unknown;
}

/// A meeting whose recording reached the service while the page runs.
export interface UploadedRow {
    recordingId: string;
    title?: string;
    startedAt: string;
    durationSec: number;
    aliases?: string[];
}

const KEEP_UPLOADED = 20;

export class UploadQueue {
    /// Meetings uploaded while the page runs, newest first.
    uploaded: UploadedRow[] = [];
    private memory: QueueRow[] | null = null;
    private sending = new Set<string>();
    private running = false;
    private readonly timer = new PassTimer(() => void this.pass());
    private readonly lock: UploadLock;
    private readonly recovery: RowRecovery;
    /// The last pass found the lock held by another page of this run: the rows wait on it.
    waits_on_other_page = false;
    /// File names the last sweep of the disk listed.
    listed_files = new Set<string>();

    constructor(private readonly deps: QueueDeps) {
        this.lock = new UploadLock(() => deps.run ?? null, (place, e) => deps.report(place, e));
        this.recovery = new RowRecovery(deps, { rows: () => this.rows(), save: (rows) => this.save(rows), update: (id, change) => this.update(id, change) });
    }

    rows(): QueueRow[] {
        return this.memory ?? parse_rows(read("mivo.pending"));
    }

    /// Writes the list; answers whether it reached storage (else it is kept in memory for the session).
    save(rows: QueueRow[]): boolean {
        const kept = rows.slice(-MAX_ROWS);
        const plain = kept.map(({ sentBytes: _s, totalBytes: _t, ...r }) => r);
        if (write("mivo.pending", JSON.stringify(plain))) {
            this.memory = null;
            this.keep_progress(kept);
            return true;
        }
        const lean = plain.map(({ keepPrivate: _k, title: _t, ...r }) => r);
        if (write("mivo.pending", JSON.stringify(lean))) {
            this.memory = null;
            this.keep_progress(kept);
            return true;
        }
        this.memory = kept;
        return false;
    }

    private progress = new Map<string, { sent: number; total: number }>();
    private keep_progress(rows: QueueRow[]): void {
        for (const r of rows) if (r.totalBytes) this.progress.set(r.recordingId, { sent: r.sentBytes ?? 0, total: r.totalBytes });
    }

    progress_of(id: string): { sent: number; total: number } | null {
        return this.progress.get(id) ?? null;
    }

    is_sending(id: string): boolean {
        return this.sending.has(id);
    }

    has(id: string): boolean {
        return this.row_of(id) !== null;
    }

    /// The queued row of a meeting (by its id or an earlier id).
    row_of(id: string): QueueRow | null {
        return this.rows().find((r) => r.recordingId === id || r.aliases?.includes(id)) ?? null;
    }

    /// The meeting, when its recording was uploaded while the page runs.
    uploaded_row(id: string): UploadedRow | null {
        return this.uploaded.find((r) => r.recordingId === id || r.aliases?.includes(id)) ?? null;
    }

    /// A row that was given up waits again and is sent at once.
    retry(id: string): void {
        this.update(id, (r) => {
            r.terminal = false;
            r.attempts = 0;
        });
        this.deps.changed?.();
        void this.pass();
    }

    /// Forgets a row whose sound is gone; a later sweep does not adopt its name again.
    forget_gone(id: string): void {
        const row = this.rows().find((r) => r.recordingId === id);
        if (!row?.audioGone) return;
        push_list("mivo.refused.ids", base_name(row.capture.audio).replace(/\.[^.]*$/, ""));
        this.drop(id);
        this.deps.changed?.();
    }

    /// Forgets a row whose file Mivo may not read any more: the person imports the file again.
    forget_refused_path(id: string): void {
        if (!this.rows().find((r) => r.recordingId === id)?.pathRefused) return;
        this.drop(id);
        this.deps.changed?.();
    }

    /// The service did not make a queued row's meeting: the row's next pass makes it before the
    /// upload, and an upload already on its way is not taken for the meeting's.
    mark_unmade(id: string): void {
        if (!this.row_of(id)) return;
        this.update(id, (r) => (r.unmade = true));
        this.deps.changed?.();
    }

    /// Gives a row's local file up: an import through "discard_import" (which deletes only Mivo's own
    /// copies in the imports folder, never a file the person picked), a recording through "discard_local".
    private async discard(row: QueueRow): Promise<void> {
        const c = row.capture;
        const cmd = is_import(c) ? "discard_import" : "discard_local";
        await this.deps.invoke(cmd, { path: c.audio }).catch((e) => this.deps.report(cmd, e));
    }

    /// No more passes (the program is gone).
    halt(): void {
        this.timer.halt();
    }

    /// At load: terminal rows whose last failure may heal wait again.
    wake_terminal(): void {
        const rows = this.rows();
        let changed = false;
        for (const r of rows) {
            if (!wakes_at_load(r)) continue;
            r.terminal = false;
            r.attempts = 0;
            changed = true;
        }
        if (changed) this.save(rows);
    }

    /// Queues a finished recording; answers whether the row reached storage. Starts a pass.
    enqueue(id: string, capture: CaptureRecord, extra: Partial<QueueRow> = {}): boolean {
        const rows = this.rows();
        const now = Date.now();
        const found = rows.find((r) => r.recordingId === id);
        if (found) {
            found.capture = capture;
        } else {
            const owner = parked_owners()[id] ?? this.deps.session()?.user.id;
            const started = new Date(now - 1000 * ((capture.wallClockSec ?? capture.fileDurationSec) + capture.pausedSec + capture.sleptSec));
            rows.push({
                recordingId: id,
                capture,
                at: now,
                attempts: 0,
                startedAt: extra.startedAt ?? started.toISOString(),
                ...(owner ? { user: owner } : {}),
                ...extra,
            });
        }
        const stored = this.save(rows);
        this.deps.changed?.();
        void this.pass();
        return stored;
    }

    /// Progress of a running upload ("mivo://upload-reach").
    reach(payload: unknown): void {
        const p = payload as { recordingId?: unknown; sent?: unknown; total?: unknown } | null;
        if (!p || typeof p.recordingId !== "string") return;
        const sent = Number(p.sent);
        const total = Number(p.total);
        if (!Number.isFinite(sent) || !Number.isFinite(total) || sent < 0 || total <= 0) return;
        const row = this.rows().find((r) => r.recordingId === p.recordingId || r.aliases?.includes(p.recordingId as string));
        if (!row) return;
        this.progress.set(row.recordingId, { sent, total });
        this.deps.changed?.();
    }

    /// The token of the account that owns a meeting.
    token_of(row: Pick<QueueRow, "recordingId" | "user">): string {
        const session = this.deps.session();
        const owner = parked_owners()[row.recordingId] ?? row.user;
        if (!owner || (session && owner === session.user.id)) {
            if (!session) throw new ApiError("not signed in", 0);
            return session.token;
        }
        const held = account_keys()[owner];
        if (held) return held;
        throw new ApiError("this device holds no key to the account that recorded it", 0);
    }

    /// One upload pass over the rows, oldest first.
    async pass(): Promise<void> {
        if (this.running || this.timer.halted) return;
        if (!this.deps.session()) return;
        if (!this.lock.take()) {
            // Another page sends the rows: this one says so and looks again later.
            if (!this.waits_on_other_page) {
                this.waits_on_other_page = true;
                this.deps.changed?.();
            }
            this.timer.schedule(LOCK_HELD_AGAIN_MS);
            return;
        }
        if (this.waits_on_other_page) {
            this.waits_on_other_page = false;
            this.deps.changed?.();
        }
        this.running = true;
        try {
            const ids = this.rows().map((r) => r.recordingId);
            for (const id of ids) {
                const row = this.rows().find((r) => r.recordingId === id);
                if (!row || row.terminal || this.sending.has(id)) continue;
                const go_on = await this.send_row(row);
                this.lock.touch();
                if (!go_on) break;
            }
        } finally {
            this.running = false;
            this.lock.free();
        }
        const next = next_pass_after(this.rows(), this.sending);
        if (next !== null) this.timer.schedule(next);
    }

    private update(id: string, change: (r: QueueRow) => void): void {
        const rows = this.rows();
        const r = rows.find((x) => x.recordingId === id);
        if (!r) return;
        change(r);
        this.save(rows);
    }

    private drop(id: string): void {
        this.save(this.rows().filter((r) => r.recordingId !== id));
        this.progress.delete(id);
    }

    /// Sends one row; answers whether the pass goes on.
    private async send_row(row: QueueRow): Promise<boolean> {
        const session = this.deps.session();
        if (!row.user && session) {
            const owner = await this.recovery.find_owner(row);
            if (owner === "doubt") return true;
            // The row goes on as the account found owns it: its key sends the sound and the notes.
            row = { ...row, user: owner.account };
            if (owner.landed) {
                await this.finished(row, null);
                return true;
            }
        }
        let token: string;
        try {
            token = this.token_of(row);
        } catch {
            return true; // the owner's key is not held: the row waits
        }
        this.sending.add(row.recordingId);
        this.update(row.recordingId, (r) => (r.attempts += 1));
        this.deps.changed?.();
        if (row.unmade) {
            const made = await this.recovery.make_meeting(row, token);
            if (made !== null) {
                this.sending.delete(row.recordingId);
                return this.recovery.unmade_failed(row, made);
            }
            this.update(row.recordingId, (r) => delete r.unmade);
        }
        const c = row.capture;
        let answer: UploadAnswer;
        let timer: ReturnType<typeof setTimeout> | undefined;
        try {
            const started = Date.now();
            answer = await Promise.race([
                this.deps.invoke<UploadAnswer>("upload_recording", {
                    req: {
                        apiBase: this.deps.api_base,
                        token,
                        recordingId: row.recordingId,
                        path: c.audio,
                        mime: c.mime || "audio/ogg",
                        singleFile: is_import(c),
                        durationSec: c.fileDurationSec > 0 ? c.fileDurationSec : null,
                        wallClockSec: c.wallClockSec,
                        interruptions: c.interruptions,
                        client: JSON.stringify(c.client ?? {}),
                        lang: this.deps.lang,
                    },
                }),
                new Promise<never>((_ok, fail) => {
                    timer = setTimeout(
                        () => fail(`upload failed: no answer in ${Math.round((Date.now() - started) / 1000)} s — the attempt has not answered`),
                        NO_ANSWER_MS,
                    );
                }),
            ]);
        } catch (e) {
            clearTimeout(timer);
            this.sending.delete(row.recordingId);
            const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
            return this.act_on_failure(row, token, text);
        }
        clearTimeout(timer);
        this.sending.delete(row.recordingId);
        await this.finished(row, answer);
        return true;
    }

    private async finished(row: QueueRow, answer: UploadAnswer | null): Promise<void> {
        // The service refused the meeting while its sound was on its way: the sound stays queued and
        // goes again once the meeting is made.
        if (this.row_of(row.recordingId)?.unmade) {
            this.deps.changed?.();
            return;
        }
        this.drop(row.recordingId);
        const done: UploadedRow = { recordingId: row.recordingId, startedAt: row.startedAt, durationSec: row.capture.fileDurationSec, ...(row.title ? { title: row.title } : {}), ...(row.aliases ? { aliases: row.aliases } : {}) };
        this.uploaded = [done, ...this.uploaded.filter((u) => u.recordingId !== row.recordingId)].slice(0, KEEP_UPLOADED);
        const name = base_name(row.capture.audio);
        push_list("mivo.uploaded", name);
        push_list("mivo.uploaded.ids", name.replace(/\.[^.]*$/, ""));
        if (row.draftKey) {
            const notes = read(row.draftKey);
            if (notes) {
                try {
                    await this.deps.request(`/v1/recordings/${encodeURIComponent(row.recordingId)}`, { method: "PATCH", body: { notes } }, this.token_of(row));
                } catch (e) {
                    this.deps.report("upload_notes", e);
                }
            }
        }
        if (!answer || !("assembled" in answer)) await this.discard(row);
        this.deps.changed?.();
    }

    /// What a failed upload does to its row, by what the failure means; answers whether the pass goes on.
    private async act_on_failure(row: QueueRow, token: string, text: string): Promise<boolean> {
        this.update(row.recordingId, (r) => (r.lastError = text));
        this.deps.report("upload", text, { attempts: row.attempts + 1, waitedMs: Date.now() - row.at });
        const verdict = classify_failure(text, this.listed_files.has(base_name(row.capture.audio)));
        const status = failure_status(text);
        if (status === 401 && token !== this.deps.session()?.token) {
            const keys = account_keys();
            for (const [k, t] of Object.entries(keys)) if (t === token) delete keys[k];
            set_account_keys(keys);
        }
        switch (verdict.kind) {
            case "deleted":
                this.drop(row.recordingId);
                await this.discard(row);
                if (!verdict.keep_notes && row.draftKey) write(row.draftKey, "");
                this.deps.changed?.();
                return true;
            case "check_landed":
                if (await this.recovery.landed(row, token)) {
                    await this.finished(row, null);
                    return true;
                }
                break;
            case "rebuild": {
                const id = await this.recovery.rebuild(row, token);
                if (id === null) return true;
                const again = this.rows().find((r) => r.recordingId === id);
                return again ? this.send_row(again) : true;
            }
            case "not_owner":
                this.update(row.recordingId, (r) => {
                    const me = this.deps.session()?.user.id;
                    if (me && !(r.notOwnedBy ?? []).includes(me)) r.notOwnedBy = [...(r.notOwnedBy ?? []), me];
                    delete r.user;
                });
                forget_owner(row.recordingId);
                break;
            case "unjoinable":
                this.update(row.recordingId, (r) => {
                    r.unjoinable = true;
                    r.terminal = true;
                });
                break;
            case "audio_gone":
                this.update(row.recordingId, (r) => {
                    r.audioGone = true;
                    r.terminal = true;
                });
                break;
            case "path_refused":
                this.update(row.recordingId, (r) => {
                    r.pathRefused = true;
                    r.terminal = true;
                });
                break;
            case "refused":
                this.update(row.recordingId, (r) => (r.terminal = true));
                push_list("mivo.refused.ids", base_name(row.capture.audio).replace(/\.[^.]*$/, ""));
                break;
            case "wait":
                break;
        }
        this.deps.changed?.();
        return !stops_pass(text);
    }
}
