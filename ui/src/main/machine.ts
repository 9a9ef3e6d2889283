// The machine as the main page sees it: the Windows microphone permission (the privacy switches and
// the microphone check), the device lists, the other microphones' meters, sound-file imports and
// meeting attachments.
import { read, remove, write } from "../core/storage";
import { t } from "../core/text";
import { devices_failure_text, meter_refusal_text } from "./device_failure";
import { common_failure, common_sentence } from "./known_failures";
import type { Invoke } from "./recording";

export type MicSwitch = "device" | "user" | "desktopApps" | "thisApp";
const SWITCHES: readonly string[] = ["device", "user", "desktopApps", "thisApp"];

function is_switch(v: unknown): v is MicSwitch {
    return typeof v === "string" && SWITCHES.includes(v);
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// What the microphone check found.
export type MicVerdict =
    | { kind: "switch"; switch: MicSwitch }
    | { kind: "busy" }
    | { kind: "no-device" }
    | { kind: "muted" }
    | { kind: "silent" }
    | { kind: "works" }
    | { kind: "failed"; text: string };

/// Reads a "permissions_mic_check" answer: a switch still off, a recording holding the microphone,
/// no microphone, a muted one, silence, else a working microphone. Null is a failed check.
export function read_mic_check(answer: unknown): MicVerdict {
    if (!answer || typeof answer !== "object") return { kind: "failed", text: t("micCheckNoAnswer") };
    const a = answer as { switch?: unknown; listened?: unknown; device?: unknown; muted?: unknown; sound?: unknown };
    if (is_switch(a.switch)) return { kind: "switch", switch: a.switch };
    if (a.listened === false) return { kind: "busy" };
    if (!a.device) return { kind: "no-device" };
    if (a.muted === true) return { kind: "muted" };
    if (a.sound === false) return { kind: "silent" };
    return { kind: "works" };
}

/// The Windows Settings labels the steps cite, per Windows display language.
export interface SettingsLabels {
    settings: string;
    privacy: string;
    microphone: string;
    system: string;
    sound: string;
    device: string;
    user: string;
    desktopApps: string;
    allow: string;
}

export const SETTINGS_LABELS: Record<string, SettingsLabels> = {
    en: {
        settings: "Settings",
        privacy: "Privacy & security",
        microphone: "Microphone",
        system: "System",
        sound: "Sound",
        device: "Microphone access",
        user: "Let apps access your microphone",
        desktopApps: "Let desktop apps access your microphone",
        allow: "On",
    },
    de: {
        settings: "Einstellungen",
        privacy: "Datenschutz und Sicherheit",
        microphone: "Mikrofon",
        system: "System",
        sound: "Sound",
        device: "Mikrofonzugriff",
        user: "Apps den Zugriff auf Ihr Mikrofon erlauben",
        desktopApps: "Desktop-Apps den Zugriff auf Ihr Mikrofon erlauben",
        allow: "Ein",
    },
};

/// The labels for the first preferred language that has a table, else English.
export function labels_for(preferred: readonly string[]): SettingsLabels {
    for (const raw of preferred) {
        const code = raw.toLowerCase().replace(/_/g, "-");
        const hit = SETTINGS_LABELS[code] ?? SETTINGS_LABELS[code.split("-")[0]!];
        if (hit) return hit;
    }
    return SETTINGS_LABELS.en!;
}

/// The steps that turn the named switch on.
export function switch_steps(which: MicSwitch, l: SettingsLabels): string[] {
    const path = `${l.settings} › ${l.privacy} › ${l.microphone}`;
    const open = t("openPath", { path });
    if (which === "device") return [open, t("turnSwitch", { label: l.device, state: l.allow })];
    if (which === "user") return [open, t("turnSwitch", { label: l.user, state: l.allow })];
    if (which === "desktopApps") return [open, t("turnSwitch", { label: l.desktopApps, state: l.allow })];
    return [open, t("turnMivo", { state: l.allow })];
}

/// One missing permission and how to fix it.
export interface Missing {
    key: "mic";
    why: MicSwitch | "muted" | "no-device" | "silent";
    steps: string[];
}

export class Permissions {
    /// The last microphone check's verdict (memory only).
    last: MicVerdict | null = null;

    constructor(
        private readonly invoke: Invoke,
        private readonly labels: SettingsLabels,
        private readonly report: (place: string, e: unknown) => void,
    ) {}

    /// The privacy switch that is off, stored under "mivo.desktop.permission.micSwitch"; a failure
    /// reads as no answer.
    async mic_switch(): Promise<MicSwitch | null> {
        let off: unknown = null;
        try {
            off = await this.invoke("permissions_mic_switch");
        } catch (e) {
            this.report("permissions_mic_switch", e);
            return null;
        }
        if (is_switch(off)) write("mivo.desktop.permission.micSwitch", off);
        else remove("mivo.desktop.permission.micSwitch");
        return is_switch(off) ? off : null;
    }

    /// At most one missing permission: the microphone, by the switch that is off, else by the last
    /// microphone check (muted, no microphone, no sound), else nothing.
    async read(): Promise<Missing | null> {
        const off = await this.mic_switch();
        if (off) return { key: "mic", why: off, steps: switch_steps(off, this.labels) };
        const l = this.labels;
        const sound = `${l.settings} › ${l.system} › ${l.sound}`;
        switch (this.last?.kind) {
            case "muted":
                return { key: "mic", why: "muted", steps: [t("openPath", { path: sound }), t("unmuteUnder", { place: l.microphone })] };
            case "no-device":
                return { key: "mic", why: "no-device", steps: [t("connectMic"), t("checkListed", { place: sound })] };
            case "silent":
                return { key: "mic", why: "silent", steps: [t("openPath", { path: sound }), t("raiseVolume")] };
            default:
                return null;
        }
    }

    /// The microphone check for the chosen microphone; a working one marks the permission granted.
    async check(micUid: string | null): Promise<MicVerdict> {
        let answer: unknown = null;
        try {
            answer = await this.invoke("permissions_mic_check", { micUid });
        } catch (e) {
            // The check answers whatever it finds: a failure is the page's bridge or the program's own.
            const common = common_failure(text_of(e));
            this.last = { kind: "failed", text: common_sentence(common ?? "fault") };
            this.report("mic_check", e);
            return this.last;
        }
        this.last = read_mic_check(answer);
        if (this.last.kind === "works") write("mivo.desktop.permission.mic", "granted");
        return this.last;
    }

    /// Opens the system settings page for a key. The microphone's opens the sound settings instead
    /// when no switch is off but the microphone was found silent or denied.
    async open(key: "mic" | "sound" | "accessibility" | "input" | "dictation"): Promise<boolean> {
        let page: string = key;
        if (key === "mic" && !read("mivo.desktop.permission.micSwitch")) {
            const k = this.last?.kind;
            if (k === "silent" || k === "muted" || k === "no-device" || read("mivo.desktop.permission.mic") === "denied") page = "sound";
        }
        try {
            return !!(await this.invoke("permissions_open", { key: page }));
        } catch (e) {
            this.report("permissions_open", e);
            return false;
        }
    }
}

/// A shown level: the larger of the new level and 0.55 times the previous one.
export function decayed(level: number, previous: number): number {
    return Math.max(Number.isFinite(level) ? level : 0, 0.55 * previous);
}

/// A linear level drawn on a 60 dB scale from 0 to 1 (0 for a level of 0 or less).
export function meter_fill(level: number): number {
    if (!(level > 0)) return 0;
    return Math.max(0, Math.min(1, (20 * Math.log10(Math.min(1, level)) + 60) / 60));
}

export interface DeviceList {
    inputs: { uid: string; name: string }[];
    outputs: { uid: string; name: string }[];
    defaultInput: string | null;
    defaultOutput: string | null;
}

function read_devices(d: unknown): DeviceList {
    const a = (d ?? {}) as Record<string, unknown>;
    const list = (v: unknown) => (Array.isArray(v) ? v : []).filter((x): x is { uid: string; name: string } => !!x && typeof (x as { uid?: unknown }).uid === "string").map((x) => ({ uid: x.uid, name: String(x.name ?? x.uid) }));
    return {
        inputs: list(a.inputs),
        outputs: list(a.outputs),
        defaultInput: typeof a.defaultInput === "string" ? a.defaultInput : null,
        defaultOutput: typeof a.defaultOutput === "string" ? a.defaultOutput : null,
    };
}

export const DEVICES_EVERY_MS = 2000;
/// The program's word that the sound's devices, defaults or streams may have changed.
export const SOUND_CHANGED = "mivo://sound-changed";

export type Listen = (event: string, handler: () => void) => () => void;

/// The device lists of the settings section and the recording screen's device menu: asked when shown,
/// then each time the program tells that the sound or what records changed ("mivo://sound-changed",
/// "mivo://recording-changed"); a program whose sound layer cannot tell (its lists say "watched":
/// false) is asked every 2000 ms while shown instead. A change only when something differs. While the
/// menu is open the other microphones are metered after each capture status answer.
export class DeviceWatch {
    devices: DeviceList | null = null;
    recording = false;
    error: string | null = null;
    /// uid → shown level (already decayed) and uid → refusal text.
    levels = new Map<string, number>();
    refused = new Map<string, string>();
    private timer: ReturnType<typeof setInterval> | null = null;
    private showing = false;
    private unlisten: (() => void)[] = [];
    /// Whether the program's last list said it tells of every change.
    private watched = false;
    private seen = "";
    private metering = false;
    private in_flight = false;

    constructor(
        private readonly invoke: Invoke,
        private readonly changed: () => void,
        private readonly report: (place: string, e: unknown) => void,
        private readonly listen?: Listen,
    ) {}

    get shown(): boolean {
        return this.showing;
    }

    show(): void {
        if (this.showing) return;
        this.showing = true;
        if (this.listen) {
            const look = () => {
                if (this.showing) void this.refresh();
            };
            this.unlisten = [this.listen(SOUND_CHANGED, look), this.listen("mivo://recording-changed", look)];
        }
        void this.refresh();
    }

    hide(): void {
        this.showing = false;
        for (const u of this.unlisten) u();
        this.unlisten = [];
        this.poll_while_shown(false);
        if (this.metering) void this.close_menu();
    }

    /// The timer of a program that cannot tell of changes: on while shown, off otherwise.
    private poll_while_shown(on: boolean): void {
        if (on && this.timer === null) this.timer = setInterval(() => void this.refresh(), DEVICES_EVERY_MS);
        if (!on && this.timer !== null) {
            clearInterval(this.timer);
            this.timer = null;
        }
    }

    async refresh(): Promise<void> {
        let watched = this.watched;
        const [list, state] = await Promise.all([
            this.invoke("plugin:capture|list_devices").then(
                (d) => {
                    watched = this.listen !== undefined && (d as { watched?: unknown } | null)?.watched === true;
                    return read_devices(d);
                },
                (e) => {
                    this.report("record_device", e);
                    this.error = devices_failure_text(text_of(e));
                    return null;
                },
            ),
            this.invoke<{ recording?: boolean }>("offer_state").catch(() => ({ recording: false })),
        ]);
        this.watched = watched;
        this.poll_while_shown(this.showing && !this.watched);
        const devices = list ?? this.devices;
        const recording = state?.recording === true;
        if (list) this.error = null;
        const key = JSON.stringify([devices, recording, this.error]);
        if (key === this.seen) return;
        this.seen = key;
        this.devices = devices;
        this.recording = recording;
        this.changed();
    }

    open_menu(): void {
        this.metering = true;
        this.levels.clear();
        this.refused.clear();
        this.changed();
    }

    get menu_open(): boolean {
        return this.metering;
    }

    async close_menu(): Promise<void> {
        this.metering = false;
        this.levels.clear();
        this.changed();
        await this.invoke("plugin:capture|mic_levels", { uids: [] }).catch((e) => this.report("mic_levels", e));
    }

    /// After a capture status answer: meters every input but the one recording, unless a metering
    /// call is still in flight.
    async status_seen(recording_uid: string | null): Promise<void> {
        if (!this.metering || this.in_flight || !this.devices) return;
        const uids = this.devices.inputs.map((d) => d.uid).filter((u) => u !== recording_uid);
        if (uids.length === 0) return;
        this.in_flight = true;
        try {
            const a = await this.invoke<{ levels?: Record<string, unknown>; refused?: Record<string, unknown> }>("plugin:capture|mic_levels", { uids });
            if (!this.metering) return;
            for (const u of uids) this.levels.set(u, decayed(Number(a?.levels?.[u] ?? 0), this.levels.get(u) ?? 0));
            this.refused.clear();
            for (const [u, why] of Object.entries(a?.refused ?? {})) this.refused.set(u, meter_refusal_text(String(why)));
            this.changed();
        } catch (e) {
            this.report("mic_levels", e);
        } finally {
            this.in_flight = false;
        }
    }
}

// Imports and attachments.

export const IMPORT_EXTENSIONS = ["m4a", "aac", "mp3", "wav", "flac", "ogg", "opus", "webm"];
export const IMPORT_VIDEOS = ["mp4", "m4v", "mov"];

const AUDIO_TYPES: Record<string, string> = {
    m4a: "audio/mp4",
    mp4: "audio/mp4",
    aac: "audio/aac",
    mp3: "audio/mpeg",
    wav: "audio/wav",
    flac: "audio/flac",
    ogg: "audio/ogg",
    opus: "audio/ogg",
    webm: "audio/webm",
};

function extension(name: string): string {
    const dot = name.lastIndexOf(".");
    return dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
}

/// The type of an imported sound file by its extension, or null ("badtype").
export function audio_type(name: string): string | null {
    return AUDIO_TYPES[extension(name)] ?? null;
}

const FILE_TYPES: Record<string, string> = {
    png: "image/png",
    jpg: "image/jpeg",
    jpeg: "image/jpeg",
    gif: "image/gif",
    webp: "image/webp",
    heic: "image/heic",
    heif: "image/heif",
    bmp: "image/bmp",
    tif: "image/tiff",
    tiff: "image/tiff",
    svg: "image/svg+xml",
    pdf: "application/pdf",
    txt: "text/plain",
    md: "text/markdown",
    csv: "text/csv",
    rtf: "application/rtf",
    html: "text/html",
    json: "application/json",
    doc: "application/msword",
    docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    xls: "application/vnd.ms-excel",
    xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    ppt: "application/vnd.ms-powerpoint",
    pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    odt: "application/vnd.oasis.opendocument.text",
    ods: "application/vnd.oasis.opendocument.spreadsheet",
    odp: "application/vnd.oasis.opendocument.presentation",
    key: "application/vnd.apple.keynote",
    pages: "application/vnd.apple.pages",
    numbers: "application/vnd.apple.numbers",
    zip: "application/zip",
    mp3: "audio/mpeg",
    m4a: "audio/mp4",
    wav: "audio/wav",
    mp4: "video/mp4",
    mov: "video/quicktime",
};

/// The type of an attached file by its lower-cased extension.
export function file_type(name: string): string {
    return FILE_TYPES[extension(name)] ?? "application/octet-stream";
}

export interface Picked {
    path: string;
    name: string;
    mime: string;
    durationSec: number;
    bytes: number;
}

/// Picks a sound file: null when cancelled; "nosound" and "badtype" fail as those words.
export async function pick_audio(invoke: Invoke): Promise<Picked | null> {
    let a: Partial<Picked> | null;
    try {
        // The panel is titled as the button that opens it, in the page's language.
        a = await invoke<Partial<Picked> | null>("pick_audio", { extensions: IMPORT_EXTENSIONS, videos: IMPORT_VIDEOS, title: t("importSound") });
    } catch (e) {
        const t = text_of(e);
        if (t === "nosound" || t.startsWith("unreadable")) throw new Error("nosound");
        throw e;
    }
    if (!a || typeof a.path !== "string") return null;
    const name = typeof a.name === "string" && a.name ? a.name : a.path.split(/[\\/]/).pop() ?? a.path;
    const mime = typeof a.mime === "string" && a.mime ? a.mime : audio_type(name);
    if (!mime) throw new Error("badtype");
    return { path: a.path, name, mime, durationSec: Number(a.durationSec) || 0, bytes: Number(a.bytes) || 0 };
}

export interface PickedFile {
    path: string;
    name: string;
    bytes: number;
    mime: string;
}

/// Picks a file to attach: null when cancelled; a file without a name is called "file".
export async function pick_file(invoke: Invoke): Promise<PickedFile | null> {
    const a = await invoke<{ path?: unknown; name?: unknown; bytes?: unknown } | null>("pick_file");
    if (!a || typeof a.path !== "string") return null;
    const name = typeof a.name === "string" && a.name ? a.name : "file";
    return { path: a.path, name, bytes: Number(a.bytes) || 0, mime: file_type(name) };
}
