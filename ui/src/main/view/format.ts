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

/// A time of day in the page's language, in that language's own short form, 12- or 24-hour and with
/// or without a leading zero as the language writes it ("6:13 AM", "06:13"): every time the page
/// shows is said this way.
export function time_text(at: number | string | Date, code: string = page_lang): string {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    let f = clock_formats.get(code);
    if (!f) {
        f = new Intl.DateTimeFormat(intl_locale(code), { timeStyle: "short" });
        clock_formats.set(code, f);
    }
    return f.format(d);
}

/// A day as a label, its first letter a capital in the page's language ("Today", "Yesterday",
/// "5. Januar").
export function day_text(at: number | string | Date, now = new Date(), code: string = page_lang): string {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    const word = day_word(d, now);
    return word.charAt(0).toLocaleUpperCase(intl_locale(code)) + word.slice(1);
}

/// A day and its time of day, the one way the page says both ("Today 9:30 AM", "5. Januar 09:30");
/// a day of another year is said without its time.
export function date_time_text(at: number | string | Date, now = new Date(), code: string = page_lang): string {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    const day = day_text(d, now, code);
    const same_year = d.getFullYear() === now.getFullYear() || now.getTime() - d.getTime() < 2 * 86_400_000;
    return same_year ? `${day} ${time_text(d, code)}` : day;
}

const number_formats = new Map<string, Intl.NumberFormat>();

/// A count in the page language's own way of writing numbers ("50,003", "50.003", "50 003"): every
/// count the page shows is written this way.
export function count_text(n: number, code: string = page_lang): string {
    let f = number_formats.get(code);
    if (!f) {
        f = new Intl.NumberFormat(intl_locale(code));
        number_formats.set(code, f);
    }
    return f.format(n);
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
