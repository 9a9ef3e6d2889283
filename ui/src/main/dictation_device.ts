// The device report: this device's dictation settings and microphones, sent to the account when
// dictation is armed and after each change of them (the newest report wins), and a change typed on
// another device, taken into the settings here before arming.
import { write } from "../core/storage";
import { dictation_language, dictation_mic, KEY_QUOTE, KEY_TICK, set_dictation_language, set_dictation_mic, set_triggers, triggers } from "../prefs/settings";
import type { Request } from "./dictation_ticket";
import { read_settings } from "./dictation_settings";
import type { Invoke } from "./recording";
import { within } from "./within";

export const DEVICE_WAIT_MS = 3000;

export interface DeviceDeps {
    invoke: Invoke;
    request: Request;
    surface: string;
    report(place: string, e: unknown): void;
    /// Something the settings screen shows changed.
    changed?(): void;
    /// Whether dictation is armed now.
    armed(): boolean;
    /// Sends the triggers, the tick and the quote paste to the program.
    send_triggers(): Promise<void>;
}

export class DeviceReport {
    private seq = 0;

    constructor(private readonly deps: DeviceDeps) {}

    /// A change typed on another device: applied to the settings here; answers its time, or null.
    async take_change(): Promise<number | null> {
        const got = await within(this.deps.request<{ wanted?: Record<string, unknown> | null; wantedAt?: unknown }>("/v1/me/dictation/device"), DEVICE_WAIT_MS);
        const w = got?.wanted;
        if (!w || typeof w !== "object" || typeof got?.wantedAt !== "number") return null;
        const t = triggers("windows");
        const next = {
            fn: typeof w.key === "string" ? w.key === "ctrl-win" : w.key === null ? false : t.fn,
            mice: Array.isArray(w.mice) ? (w.mice as number[]) : t.mice,
            shortcuts: Array.isArray(w.shortcuts) ? (w.shortcuts as string[]) : t.shortcuts,
        };
        if (!set_triggers(next, "windows")) set_triggers({ ...next, fn: true }, "windows");
        if (typeof w.tick === "boolean") write(KEY_TICK, w.tick ? "1" : "0");
        if (typeof w.quote === "boolean") write(KEY_QUOTE, w.quote ? "1" : "0");
        if (typeof w.lang === "string") set_dictation_language(w.lang);
        if (w.mic === null || typeof w.mic === "string") set_dictation_mic((w.mic as string | null) || null);
        if (this.deps.armed()) await this.deps.send_triggers();
        this.deps.changed?.();
        return got!.wantedAt as number;
    }

    /// Reports this device's dictation settings and microphones; the newest report wins.
    async send(took: number | null): Promise<void> {
        const seq = ++this.seq;
        const m = await within(this.deps.invoke<{ devices?: unknown[] }>("dictate_mics"), DEVICE_WAIT_MS);
        if (seq !== this.seq || !this.deps.armed()) return;
        const s = read_settings();
        const body = {
            surface: this.deps.surface,
            key: s.trigger ? "ctrl-win" : null,
            mice: s.mice,
            shortcuts: s.shortcuts,
            mic: dictation_mic(),
            lang: dictation_language(),
            tick: s.tick,
            quote: s.quote,
            mics: Array.isArray(m?.devices) ? m!.devices : [],
            took,
        };
        const sent = this.deps.request("/v1/me/dictation/device", { method: "PUT", body }).then(
            () => true,
            (e) => {
                this.deps.report("dictation_device", e);
                return false;
            },
        );
        await within(sent, DEVICE_WAIT_MS);
    }
}
