// Times, clocks and sizes as the main page shows them, in the page's language.
import { lang as page_lang } from "../../core/text";
import { day_word } from "../../prefs/display";

/// The page language's code as Intl spells it.
export function intl_locale(code: string): string {
    return code === "sr-latn" ? "sr-Latn" : code === "sr" ? "sr-Cyrl" : code === "pt-br" ? "pt-BR" : code;
}

// One formatter per language: making one costs about a millisecond (the first far more), and a list
// of a hundred dictations asks for a hundred times.
const clock_formats = new Map<string, Intl.DateTimeFormat>();

/// A time of day in the page's language.
export function time_text(at: number | string | Date, code: string = page_lang): string {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    let f = clock_formats.get(code);
    if (!f) {
        f = new Intl.DateTimeFormat(intl_locale(code), { hour: "2-digit", minute: "2-digit" });
        clock_formats.set(code, f);
    }
    return f.format(d);
}

/// A day and its time of day in the page's language ("today 09:30", "5. Januar 09:30").
export function date_time_text(at: number | string, now = new Date()): string {
    const d = new Date(at);
    return Number.isNaN(d.getTime()) ? "" : day_word(d, now, undefined, true);
}

/// Elapsed time as a clock: "m:ss" below an hour, then "h:mm:ss".
export function clock_text(sec: number): string {
    const s = Math.max(0, Math.floor(sec));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    return `${h > 0 ? `${h}:` : ""}${String(m).padStart(h > 0 ? 2 : 1, "0")}:${String(r).padStart(2, "0")}`;
}

/// A file size in megabytes (kilobytes below one), in the page's language.
export function size_text(bytes: number, code: string = page_lang): string {
    if (!(bytes > 0)) return "";
    const mb = bytes >= 1_000_000;
    return new Intl.NumberFormat(intl_locale(code), { style: "unit", unit: mb ? "megabyte" : "kilobyte", maximumFractionDigits: mb ? 1 : 0 }).format(mb ? bytes / 1_000_000 : Math.max(1, bytes / 1000));
}
