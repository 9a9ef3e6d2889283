// The history upload: one run at a time over what the program has not sent yet (deletions first,
// then each dictation with its sound), each under the account it belongs to; a run that meets a
// failure worth trying again waits longer each time (30 s doubling to 30 min).
import { read } from "../core/storage";
import { ApiError } from "./api";
import type { Request } from "./dictation_ticket";
import type { Invoke } from "./recording";

export interface HistoryUploadDeps {
    invoke: Invoke;
    request: Request;
    /// The signed-in account id, or null.
    account(): string | null;
    surface: string;
    report(place: string, e: unknown): void;
    /// The service holds the sound of this history id now.
    sound_arrived(history: string): void;
}

/// Whether this device can act for `user`: it is the signed-in account, or one whose key it keeps.
export function holds(account: string | null, user: string): boolean {
    return user === account || (() => {
        try {
            return typeof (JSON.parse(read("mivo.account-keys") ?? "{}") as Record<string, unknown>)[user] === "string";
        } catch {
            return false;
        }
    })();
}

/// A request made as `user`: the signed-in account's own, else with the key kept for that account.
export function as_account(request: Request, account: string | null, user: string, path: string, opts: { method: string; body?: unknown }): Promise<unknown> {
    if (user === account) return request(path, opts);
    const keys = JSON.parse(read("mivo.account-keys") ?? "{}") as Record<string, string>;
    const token = keys[user];
    if (!token) return Promise.reject(new ApiError("this device holds no key to that account", 0));
    return request(path, opts, token);
}

export class HistoryUpload {
    private timer: ReturnType<typeof setTimeout> | null = null;
    private running = false;
    private again = false;
    private wait = 30_000;

    constructor(private readonly deps: HistoryUploadDeps) {}

    /// A run in `ms`, in place of the one planned.
    schedule(ms: number): void {
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = setTimeout(() => {
            this.timer = null;
            void this.run();
        }, ms);
    }

    /// A run of the history upload that begins after the run now under way has ended (waiting at
    /// most `ms` for it), for actions that need the service to hold what is unsent now.
    async after(ms: number): Promise<void> {
        const end = Date.now() + ms;
        while (this.running && Date.now() < end) await new Promise((ok) => setTimeout(ok, 50));
        await this.run();
    }

    /// One run over the unsent history: deletions first, then uploads with their sound.
    async run(): Promise<void> {
        if (this.running) {
            this.again = true;
            return;
        }
        this.running = true;
        let retry = false;
        let next_due: number | null = null;
        try {
            do {
                this.again = false;
                const u = await this.deps.invoke<{ deletes?: { id: string; user?: string | null }[]; unsent?: Record<string, unknown>[]; nextDueMs?: number | null }>("dictation_unsent");
                next_due = typeof u?.nextDueMs === "number" ? u.nextDueMs : null;
                for (const d of u?.deletes ?? []) {
                    if (d.user) {
                        try {
                            await as_account(this.deps.request, this.deps.account(), d.user, `/v1/dictations/${encodeURIComponent(d.id)}`, { method: "DELETE" });
                        } catch (e) {
                            const s = e instanceof ApiError ? e.status : 0;
                            if (s === 0 || s >= 500 || [401, 403, 408, 425, 429].includes(s)) {
                                retry = true;
                                continue;
                            }
                            this.deps.report("dictation_delete", e);
                        }
                    }
                    await this.deps.invoke("dictation_mark", { id: d.id, kind: "unsent" }).catch((e) => this.deps.report("dictation_mark", e));
                }
                for (const row of u?.unsent ?? []) {
                    const user = typeof row.user === "string" ? row.user : null;
                    if (!user || !holds(this.deps.account(), user)) continue;
                    let audio: string | null = null;
                    if (typeof row.audio === "string" && row.audio) {
                        try {
                            audio = await this.deps.invoke<string>("dictation_sound", { audio: row.audio });
                        } catch {
                            retry = true;
                            continue;
                        }
                    }
                    const body = { saidAt: row.saidAt, heard: row.heard, pasted: row.pasted, language: row.language, ms: row.ms, waitMs: row.waitMs, cleanup: row.cleanup, tripped: row.tripped, outcome: row.outcome, audio, surface: this.deps.surface };
                    let kind = "uploaded";
                    try {
                        const answer = (await as_account(this.deps.request, this.deps.account(), user, `/v1/dictations/${encodeURIComponent(String(row.id))}`, { method: "PUT", body })) as { audio?: unknown } | null;
                        if (answer?.audio === true) this.deps.sound_arrived(String(row.id));
                    } catch (e) {
                        const s = e instanceof ApiError ? e.status : 0;
                        if (s === 410) kind = "gone";
                        else if (s > 0 && s < 500 && ![401, 403, 408, 425, 429].includes(s)) kind = "refused";
                        else {
                            retry = true;
                            break;
                        }
                    }
                    await this.deps.invoke("dictation_mark", { id: row.id, kind }).catch((e) => this.deps.report("dictation_mark", e));
                }
            } while (this.again && !retry);
        } catch (e) {
            this.deps.report("dictation_unsent", e);
            retry = true;
        } finally {
            this.running = false;
        }
        if (retry) {
            this.schedule(this.wait);
            this.wait = Math.min(30 * 60_000, this.wait * 2);
        } else {
            this.wait = 30_000;
            if (next_due !== null) this.schedule(Math.max(1000, next_due - Date.now() + 1000));
        }
    }
}
