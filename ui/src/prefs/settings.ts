// The user's dictation and offer preferences, kept in the pages' shared local storage so that every
// window reads and writes the same values.
import { emit } from "../event";
import { is_ui_language, lang as page_lang, read, remove, surface as page_surface, write, type Surface, type UiLanguage } from "../core";

export const KEY_LANG = "mivo.dictation.lang";
export const KEY_MIC = "mivo.dictation.mic";
export const KEY_STYLE = "mivo.dictation.style";
export const KEY_STYLES = "mivo.dictation.styles";
export const KEY_TRIGGERS = "mivo.desktop.dictate.mouse";
export const KEY_TICK = "mivo.desktop.dictate.tick";
export const KEY_QUOTE = "mivo.desktop.dictate.quote";
export const KEY_WAKE = "mivo.desktop.hey.wake";
export const KEY_OFFERS = "mivo.desktop.offers";
export const KEY_MUTED = "mivo.desktop.offers.muted";

// ---- dictation language and microphone

export function dictation_language(ui: UiLanguage = page_lang): "auto" | UiLanguage {
    const v = read(KEY_LANG);
    if (v === "auto") return "auto";
    return is_ui_language(v) ? v : ui;
}

export function set_dictation_language(code: string): boolean {
    return write(KEY_LANG, code) && read(KEY_LANG) === code;
}

export function dictation_mic(): string | null {
    const v = read(KEY_MIC);
    return v === null || v === "" ? null : v;
}

export function set_dictation_mic(name: string | null): boolean {
    if (name === null) return remove(KEY_MIC) && read(KEY_MIC) === null;
    return write(KEY_MIC, name) && read(KEY_MIC) === name;
}

export function tell_pill_language(code: string): void {
    emit("mivo://pill-language", { code });
}

export function tell_pill_mic(name: string | null): void {
    emit("mivo://pill-mic", { name });
}

export function tell_pill(): void {
    tell_pill_language(dictation_language());
    tell_pill_mic(dictation_mic());
}

// ---- styles

export interface Style {
    id: string;
    name: string;
    about: string;
    builtIn: boolean;
}
export interface StyleRecord {
    account: string;
    defaultStyle: string;
    list: Style[];
}

function is_style(v: unknown): v is Style {
    if (typeof v !== "object" || v === null) return false;
    const s = v as Record<string, unknown>;
    return typeof s.id === "string" && typeof s.name === "string" && typeof s.about === "string" && typeof s.builtIn === "boolean";
}

export function is_style_record(v: unknown): v is StyleRecord {
    if (typeof v !== "object" || v === null || Array.isArray(v)) return false;
    const r = v as Record<string, unknown>;
    return (
        typeof r.account === "string" &&
        typeof r.defaultStyle === "string" &&
        Array.isArray(r.list) &&
        r.list.length > 0 &&
        r.list.every(is_style)
    );
}

export function style_record(account?: string): StyleRecord | null {
    const text = read(KEY_STYLES);
    if (text === null) return null;
    let v: unknown;
    try {
        v = JSON.parse(text);
    } catch {
        return null;
    }
    if (!is_style_record(v)) return null;
    if (account !== undefined && v.account !== account) return null;
    return v;
}

export function set_style_record(record: StyleRecord | null): boolean {
    if (record === null) return remove(KEY_STYLES) && read(KEY_STYLES) === null;
    const text = JSON.stringify(record);
    return write(KEY_STYLES, text) && read(KEY_STYLES) === text;
}

export function chosen_style(record: StyleRecord | null): string | null {
    if (!record) return null;
    const v = read(KEY_STYLE);
    return v !== null && record.list.some((s) => s.id === v) ? v : record.defaultStyle;
}

export function set_chosen_style(id: string): boolean {
    return write(KEY_STYLE, id) && read(KEY_STYLE) === id;
}

export function style_kind(record: StyleRecord | null, id: string | null): string {
    const s = record?.list.find((x) => x.id === id);
    if (!s || id === null) return "unknown";
    return s.builtIn ? id : "own";
}

// ---- triggers

export interface Triggers {
    fn: boolean;
    mice: number[];
    shortcuts: string[];
}

const RIGHT_KEYS = ["ctrl", "opt", "alt", "cmd", "win"];
const MODIFIERS = ["ctrl", "opt", "alt", "shift", "cmd", "win", "fn"];
const MAX_SHORTCUTS = 7;

export function default_trigger(surface: Surface = page_surface): { id: string; label: string } {
    return surface === "windows" ? { id: "ctrl-win", label: "Ctrl + Win" } : { id: "fn", label: "fn" };
}

export function modifier_names(surface: Surface = page_surface): string {
    return surface === "windows" ? "Ctrl, Alt, Shift, Win" : "⌘ ⌥ ⌃ ⇧ fn";
}

export function is_mouse_button(v: unknown): v is number {
    return typeof v === "number" && Number.isInteger(v) && v >= 2 && v <= 63;
}

export function is_shortcut_id(v: unknown): v is string {
    if (typeof v !== "string") return false;
    if (v.startsWith("right-")) return RIGHT_KEYS.includes(v.slice(6));
    const parts = v.split("-");
    return parts.length >= 2 && parts.every((p) => MODIFIERS.includes(p)) && new Set(parts).size === parts.length;
}

function clean_mice(v: unknown): number[] {
    if (!Array.isArray(v)) return [];
    return [...new Set(v.filter(is_mouse_button))].sort((a, b) => a - b);
}

function clean_shortcuts(v: unknown, surface: Surface): string[] {
    if (!Array.isArray(v)) return [];
    const default_id = default_trigger(surface).id;
    const out: string[] = [];
    for (const s of v) {
        if (out.length >= MAX_SHORTCUTS) break;
        if (is_shortcut_id(s) && s !== default_id && !out.includes(s)) out.push(s);
    }
    return out;
}

const DEFAULT_TRIGGERS: Triggers = { fn: true, mice: [], shortcuts: [] };

/// Reads trigger settings from their stored text (an object, or an older bare mouse-button number).
export function parse_triggers(text: string | null, surface: Surface = page_surface): Triggers {
    if (text === null) return { ...DEFAULT_TRIGGERS };
    let v: unknown;
    try {
        v = JSON.parse(text);
    } catch {
        return { ...DEFAULT_TRIGGERS };
    }
    if (typeof v === "number") return { fn: true, mice: is_mouse_button(v) ? [v] : [], shortcuts: [] };
    if (typeof v !== "object" || v === null || Array.isArray(v)) return { ...DEFAULT_TRIGGERS, mice: [], shortcuts: [] };
    const o = v as Record<string, unknown>;
    const mice = clean_mice(o.mice);
    const shortcuts = clean_shortcuts(o.shortcuts, surface);
    const fn = o.fn !== false || (mice.length === 0 && shortcuts.length === 0);
    return { fn, mice, shortcuts };
}

export function triggers(surface: Surface = page_surface): Triggers {
    return parse_triggers(read(KEY_TRIGGERS), surface);
}

export function set_triggers(t: Triggers, surface: Surface = page_surface): boolean {
    const mice = clean_mice(t.mice);
    const shortcuts = clean_shortcuts(t.shortcuts, surface);
    if (t.fn === false && mice.length === 0 && shortcuts.length === 0) return false;
    const value = { fn: t.fn !== false, mice, shortcuts };
    if (!write(KEY_TRIGGERS, JSON.stringify(value))) return false;
    const back = triggers(surface);
    return back.fn === value.fn && back.mice.join() === mice.join() && back.shortcuts.join() === shortcuts.join();
}

export function has_key_trigger(t: Triggers): boolean {
    return t.fn || t.shortcuts.length > 0;
}

const KEY_NAMES: Readonly<Record<string, string>> = { ctrl: "Ctrl", alt: "Alt", shift: "Shift", win: "Win" };
const KEY_SYMBOLS: Readonly<Record<string, string>> = { ctrl: "⌃", opt: "⌥", shift: "⇧", cmd: "⌘" };

export function shortcut_label(id: string, template = "Right {key}", surface: Surface = page_surface): string {
    const d = default_trigger(surface);
    if (id === d.id) return d.label;
    if (id.startsWith("right-")) {
        const key = id.slice(6);
        return template.replace("{key}", KEY_NAMES[key] ?? key);
    }
    const parts = id.split("-");
    if (surface === "windows") return parts.map((p) => KEY_NAMES[p] ?? p).join(" + ");
    const has_fn = parts.includes("fn");
    return parts.filter((p) => p !== "fn").map((p) => KEY_SYMBOLS[p] ?? p).join("") + (has_fn ? " fn" : "");
}

export function trigger_label(template = "Right {key}", surface: Surface = page_surface, t: Triggers = triggers(surface)): string | null {
    if (t.fn) return default_trigger(surface).label;
    const first = t.shortcuts[0];
    return first === undefined ? null : shortcut_label(first, template, surface);
}

// ---- flags

export const tick = (): boolean => read(KEY_TICK) === "1";
export const set_tick = (on: boolean): void => void write(KEY_TICK, on ? "1" : "0");
export const quote = (): boolean => read(KEY_QUOTE) !== "0";
export const set_quote = (on: boolean): void => void write(KEY_QUOTE, on ? "1" : "0");
export const hey_wake = (): boolean => read(KEY_WAKE) === "1";
export const set_hey_wake = (on: boolean): void => void write(KEY_WAKE, on ? "1" : "0");
export const offers_on = (): boolean => read(KEY_OFFERS) !== "off";
export const set_offers_on = (on: boolean): void => void write(KEY_OFFERS, on ? "on" : "off");

// ---- muted meeting applications

export interface MutedApp {
    id: string;
    name: string;
}

const muted_subscribers = new Set<() => void>();

export function muted_apps(): MutedApp[] {
    const text = read(KEY_MUTED);
    if (text === null) return [];
    let v: unknown;
    try {
        v = JSON.parse(text);
    } catch {
        return [];
    }
    if (!Array.isArray(v)) return [];
    return v
        .filter((e): e is MutedApp => typeof e === "object" && e !== null && typeof e.id === "string" && typeof e.name === "string")
        .map((e) => ({ id: e.id, name: e.name }));
}

export function is_muted(name: string): boolean {
    return muted_apps().some((e) => e.name === name);
}

export function set_muted(id: string, name: string, on: boolean): boolean {
    const list = muted_apps().filter((e) => e.name !== name);
    if (on) list.push({ id, name });
    if (!write(KEY_MUTED, JSON.stringify(list))) return false;
    if (is_muted(name) !== on) return false;
    for (const s of [...muted_subscribers]) s();
    return true;
}

export function on_muted_change(callback: () => void): () => void {
    muted_subscribers.add(callback);
    return () => void muted_subscribers.delete(callback);
}
