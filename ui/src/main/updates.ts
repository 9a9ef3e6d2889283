// Updates: a check 8 s after start-up, a 60 s tick, a check every 2 h; an update found while a
// recording runs waits and is tried again every 15 s; the install follows "mivo://install-update".
import { update_failure_text } from "./update_failure";
import type { Invoke } from "./recording";
import { t } from "../core/text";

export const FIRST_CHECK_MS = 8000;
export const TICK_MS = 60_000;
export const SLEPT_MS = 180_000;
export const CHECK_EVERY_MS = 7_200_000;
export const DEFER_EVERY_MS = 15_000;

export interface Update {
    version: string;
    currentVersion?: string;
    date?: string | null;
    body?: string | null;
}

export type Where = "launch" | "periodic" | "wake" | "menu" | "notice";
interface How {
    where: Where;
    era: number;
    aloud: boolean;
    waited: boolean;
}

export interface Bar {
    text: string;
    action?: { label: string; run: () => void };
}

export interface UpdateDeps {
    invoke: Invoke;
    /// Whether a recording runs (a failed status counts as recording).
    recording(): Promise<boolean>;
    report(place: string, e: unknown): void;
    changed(): void;
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// This build's number: the third part of its version label, or the whole label when all digits.
export function build_number(label: string): number | null {
    if (/^\d+$/.test(label)) return Number(label);
    const m = /^(\d+)\.(\d+)\.(\d+)(?:-|$)/.exec(label);
    return m ? Number(m[3]) : null;
}

export function is_release(label: string): boolean {
    return /^\d+$/.test(label) || /^\d+\.\d+\.\d+-[0-9a-f]{7,40}$/.test(label);
}

/// Whether the minimum-build answer closes this build out (the gate shows).
export function gate_shows(answer: unknown, label: string, recording: boolean): boolean {
    if (recording || !is_release(label)) return false;
    const min = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>).windows : undefined;
    const mine = build_number(label);
    return typeof min === "number" && Number.isInteger(min) && mine !== null && min > mine;
}

export class Updates {
    bar: Bar | null = null;
    busy = false;
    installing = false;
    era = 0;
    armed: { update: Update; how: How; at: number } | null = null;
    deferred: { update: Update; downloaded: boolean; how: How } | null = null;
    last_check = 0;
    private last_tick = 0;
    private tick_timer: ReturnType<typeof setInterval> | null = null;
    private defer_timer: ReturnType<typeof setInterval> | null = null;
    private idle_refused = new Set<string>();
    private idle_asked = new Set<string>();
    moved_offered = false;

    constructor(private readonly deps: UpdateDeps) {}

    private stopped = false;

    /// No more checks (the program is gone).
    stop(): void {
        this.stopped = true;
        if (this.tick_timer !== null) clearInterval(this.tick_timer);
        if (this.defer_timer !== null) clearInterval(this.defer_timer);
        this.tick_timer = null;
        this.defer_timer = null;
    }

    schedule(): void {
        setTimeout(() => {
            if (this.stopped) return;
            void this.quiet_check("launch");
            this.last_tick = Date.now();
            this.tick_timer = setInterval(() => void this.tick(), TICK_MS);
        }, FIRST_CHECK_MS);
    }

    async tick(): Promise<void> {
        const now = Date.now();
        const slept = now - this.last_tick > SLEPT_MS;
        if (now < this.last_tick) this.last_check -= this.last_tick - now;
        this.last_tick = now;
        if (this.armed && !this.idle_asked.has(this.armed.update.version) && !this.idle_refused.has(this.armed.update.version)) {
            const v = this.armed.update.version;
            this.idle_asked.add(v);
            await this.deps.invoke("request_idle_install", { version: v }).catch((e) => {
                this.idle_refused.add(v);
                this.deps.report("request_idle_install", e);
            });
        }
        if (now - this.last_check >= CHECK_EVERY_MS) await this.quiet_check(slept ? "wake" : "periodic");
    }

    private how(where: Where): How {
        return { where, era: this.era, aloud: where === "menu" || where === "notice", waited: false };
    }

    private async check(): Promise<Update | null> {
        this.last_check = Date.now();
        const u = await this.deps.invoke<Update | null>("plugin:updater|check");
        return u && typeof u.version === "string" ? u : null;
    }

    async quiet_check(where: "launch" | "periodic" | "wake"): Promise<void> {
        if (this.busy || this.deferred || this.installing) return;
        this.busy = true;
        let u: Update | null;
        try {
            u = await this.check();
        } catch (e) {
            this.deps.report("update_check", e);
            return;
        } finally {
            this.busy = false;
        }
        if (!u) return;
        if (this.armed?.update.version === u.version) return;
        await this.take(u, false, this.how(where));
    }

    /// Takes an update: deferred while recording, refused when the program cannot replace itself,
    /// downloaded, then armed and offered.
    async take(u: Update, downloaded: boolean, how: How): Promise<void> {
        if (how.era !== this.era || this.busy) return;
        if (await this.deps.recording()) return this.defer(u, downloaded, how);
        const blocked = await this.deps.invoke<string | null>("update_blocked").catch(() => null);
        if (typeof blocked === "string" && blocked) {
            this.offer_move(how.aloud);
            return;
        }
        this.busy = true;
        try {
            if (!downloaded) {
                if (how.aloud) this.say(t("downloadingUpdate", { version: u.version }));
                await this.deps.invoke("plugin:updater|download");
                if (await this.deps.recording()) {
                    this.busy = false;
                    return this.defer(u, true, how);
                }
            }
            if (this.installing) return;
            this.era++;
            this.armed = { update: u, how, at: Date.now() };
            await this.deps.invoke("set_update_armed", { armed: true }).catch((e) => this.deps.report("set_update_armed", e));
            this.offer();
        } catch (e) {
            this.deps.report("update_take", e);
            if (/\(os error (18|30)\)/.test(text_of(e))) this.offer_move(true);
            else if (how.aloud) this.say(update_failure_text(text_of(e)));
        } finally {
            this.busy = false;
            this.deps.changed();
        }
    }

    private offer_move(aloud: boolean): void {
        if (this.moved_offered && !aloud) return;
        this.moved_offered = true;
        this.bar = { text: t("moveToApplications"), action: { label: t("quit"), run: () => void this.deps.invoke("request_quit").catch(() => undefined) } };
        this.deps.changed();
    }

    private offer(): void {
        if (!this.armed) return;
        this.bar = { text: t("readyToInstall", { version: this.armed.update.version }), action: { label: t("install"), run: () => void this.press() } };
        this.deps.changed();
    }

    private say(text: string): void {
        this.bar = { text };
        this.deps.changed();
    }

    dismiss(): void {
        this.bar = null;
        this.deps.changed();
    }

    private async disarm(): Promise<void> {
        if (!this.armed) return;
        this.armed = null;
        await this.deps.invoke("set_update_armed", { armed: false }).catch((e) => this.deps.report("set_update_armed", e));
    }

    /// Keeps the update until no recording runs; looks every 15 s.
    async defer(u: Update, downloaded: boolean, how: How): Promise<void> {
        if (this.armed && this.armed.update.version !== u.version) await this.disarm();
        else if (this.armed) await this.disarm();
        this.deferred = { update: u, downloaded, how };
        if (how.aloud) this.say(t("installsAfterRecording", { version: u.version }));
        if (this.defer_timer !== null) return;
        this.defer_timer = setInterval(() => void this.retry_deferred(), DEFER_EVERY_MS);
    }

    private async retry_deferred(): Promise<void> {
        if (!this.deferred || (await this.deps.recording())) return;
        const d = this.deferred;
        this.deferred = null;
        if (this.defer_timer !== null) clearInterval(this.defer_timer);
        this.defer_timer = null;
        await this.take(d.update, d.downloaded, { ...d.how, era: this.era, waited: true });
    }

    /// The install button.
    async press(): Promise<void> {
        if (this.busy || this.installing) return this.say(t("checkingUpdates"));
        if (!this.armed) return;
        const armed = this.armed;
        if (await this.deps.recording()) return this.defer(armed.update, true, { ...armed.how, aloud: true });
        const ok = await this.deps.invoke<boolean>("request_update_install").catch(() => false);
        if (ok !== true) return this.defer(armed.update, true, { ...armed.how, aloud: true });
    }

    /// "mivo://install-update" with its door.
    async install(door: string): Promise<void> {
        const armed = this.armed;
        await this.disarm();
        if (!armed) {
            if (door === "quit") await this.deps.invoke("request_quit").catch((e) => this.deps.report("request_quit", e));
            else await this.deps.invoke("update_install_running", { running: false }).catch(() => undefined);
            return;
        }
        this.installing = true;
        try {
            await this.deps.invoke("update_install_running", { running: true });
            await this.deps.invoke("plugin:updater|install", { restartAfterInstall: door !== "quit" });
        } catch (e) {
            this.installing = false;
            this.deps.report("update_install", e);
            await this.deps.invoke("update_install_running", { running: false }).catch(() => undefined);
            if (door === "quit") {
                this.say(update_failure_text(text_of(e)));
                await this.deps.invoke("request_quit").catch(() => undefined);
                return;
            }
            this.armed = armed;
            await this.deps.invoke("set_update_armed", { armed: true }).catch((x) => this.deps.report("set_update_armed", x));
            if (door === "idle") this.idle_refused.add(armed.update.version);
            else this.bar = { text: update_failure_text(text_of(e)), action: { label: t("install"), run: () => void this.press() } };
            this.deps.changed();
        }
    }

    /// The tray's or menu's check (loud); `take` takes a found update at once (a clicked notice).
    async menu_check(take = false): Promise<void> {
        await this.deps.invoke("show_window").catch((e) => this.deps.report("show_window", e));
        if (this.busy) return this.say(t("checkingUpdates"));
        if (this.armed) return this.offer();
        if (this.deferred) return this.say(t("installsAfterRecording", { version: this.deferred.update.version }));
        this.say(t("checkingUpdates"));
        this.busy = true;
        let u: Update | null;
        try {
            u = await this.check();
        } catch (e) {
            this.busy = false;
            this.say(t("updatesUnreachable"));
            const url = /\((https:\/\/[^)\s]+)\)/.exec(text_of(e))?.[1];
            let probe = "";
            if (url) probe = await this.deps.invoke<string>("update_probe", { url }).then(String, (x) => `not probed: ${text_of(x)}`);
            this.deps.report("update_check", `${text_of(e)}${probe ? ` — ${probe}` : ""} — online: ${typeof navigator === "undefined" ? "unknown" : navigator.onLine}`);
            return;
        }
        this.busy = false;
        if (!u) return this.say(t("upToDate"));
        const how = this.how(take ? "notice" : "menu");
        if (take) return this.take(u, false, how);
        const found = u;
        this.bar = { text: t("updateAvailable", { version: u.version }), action: { label: t("update"), run: () => void this.take(found, false, this.how("menu")) } };
        this.deps.changed();
    }
}
