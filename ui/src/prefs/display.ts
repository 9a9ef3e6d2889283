// Display functions of the pages: speaker tokens, transcripts, durations, clocks, day words, avatars.
// Words not handed in are the page's own language.
import { fill, lang as page_lang, table_of, type UiLanguage } from "../core";

const SPEAKER = /(?<![\p{L}\p{N}_])speaker_(\d+)(?![\p{L}\p{N}_])/giu;
const SPEAKER_LEAD = /^speaker_(\d+)(?![\p{L}\p{N}_])/iu;

export type Names = Readonly<Record<string, string | undefined>>;

/// The name of a speaker label ("speaker_2"): from the name map when it names one, else "Speaker 3".
export function speaker_name(label: string | null | undefined, names: Names, word = table_of(page_lang).speaker): string {
    if (!label) return word;
    const named = (names[label] ?? names[label.toLowerCase()])?.trim();
    if (named) return named;
    const m = /^speaker_(\d+)$/i.exec(label);
    return m ? `${word} ${Number(m[1]) + 1}` : label;
}

export function replace_speakers(text: string, names: Names, word = table_of(page_lang).speaker): string {
    return text.replace(SPEAKER, (whole) => speaker_name(whole, names, word));
}

export interface TranscriptParagraph {
    speaker: string | null;
    text: string;
}

export function transcript_paragraphs(text: string, names: Names, word = table_of(page_lang).speaker): TranscriptParagraph[] {
    const out: TranscriptParagraph[] = [];
    for (const para of text.split(/\n[ \t]*\n/)) {
        const p = para.trim();
        if (!p) continue;
        const token = SPEAKER_LEAD.exec(p);
        if (token && p[token[0].length] === ":") {
            out.push({ speaker: speaker_name(token[0], names, word), text: replace_speakers(p.slice(token[0].length + 1).trim(), names, word) });
            continue;
        }
        const named = /^([^:\n]{1,40}):/.exec(p);
        if (named) {
            out.push({ speaker: replace_speakers((named[1] ?? "").trim(), names, word), text: replace_speakers(p.slice(named[0].length).trim(), names, word) });
            continue;
        }
        out.push({ speaker: null, text: replace_speakers(p, names, word) });
    }
    return out;
}

export interface DurationWords {
    min: string;
    sec: string;
}

export function duration_words(lang: UiLanguage = page_lang): DurationWords {
    const table = table_of(lang);
    return { min: table.min, sec: table.sec };
}

export function format_duration(seconds: number, words: DurationWords = duration_words()): string {
    const s = Math.round(seconds);
    if (s >= 60) return `${Math.round(s / 60)} ${words.min}`;
    return `${seconds > 0 ? Math.max(1, s) : Math.max(0, s)} ${words.sec}`;
}

const two = (n: number): string => String(n).padStart(2, "0");

export function format_clock(seconds: number): string {
    const total = Math.max(0, Math.floor(seconds));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function time_of_day(d: Date): string {
    return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function day_key(d: Date): string {
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export interface DayWords {
    today: string;
    yesterday: string;
    months: readonly string[];
    /// The language's layout of a day of the current year and of another year: "{d}" the day of the
    /// month, "{m}" the month's name, "{y}" the year (German "{d}. {m}", Hungarian "{m} {d}.").
    dayMonth: string;
    dayMonthYear: string;
}

export function day_words(lang: UiLanguage = page_lang): DayWords {
    const table = table_of(lang);
    return { today: table.today, yesterday: table.yesterday, months: table.months.split(","), dayMonth: table.dayMonth, dayMonthYear: table.dayMonthYear };
}

export function day_word(d: Date, now: Date, words: DayWords = day_words(), with_time = false): string {
    const start = (x: Date): number => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
    const days = Math.round((start(now) - start(d)) / 86_400_000);
    const parts = { d: d.getDate(), m: words.months[d.getMonth()] ?? "", y: d.getFullYear() };
    let text: string;
    let year_shown = false;
    if (days === 0) text = words.today;
    else if (days === 1) text = words.yesterday;
    else if (d.getFullYear() === now.getFullYear()) text = fill(words.dayMonth, parts);
    else {
        text = fill(words.dayMonthYear, parts);
        year_shown = true;
    }
    return with_time && !year_shown ? `${text} ${time_of_day(d)}` : text;
}

export interface DayGroup<T> {
    key: string | null;
    items: T[];
}

/// Groups items by local calendar day, newest day first and newest item first; unreadable times last.
export function group_by_day<T>(items: readonly T[], time_of: (item: T) => number | string | Date | null | undefined): DayGroup<T>[] {
    const timed: { item: T; at: number }[] = [];
    const untimed: T[] = [];
    for (const item of items) {
        const v = time_of(item);
        const at = v === null || v === undefined ? NaN : new Date(v).getTime();
        if (Number.isFinite(at)) timed.push({ item, at });
        else untimed.push(item);
    }
    timed.sort((a, b) => b.at - a.at);
    const groups: DayGroup<T>[] = [];
    for (const { item, at } of timed) {
        const key = day_key(new Date(at));
        const g = groups[groups.length - 1];
        if (g && g.key === key) g.items.push(item);
        else groups.push({ key, items: [item] });
    }
    if (untimed.length) groups.push({ key: null, items: untimed });
    return groups;
}

export function initials(name: string | null | undefined, fallback?: string | null): string {
    const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
    if (words.length) return words.slice(0, 2).map((w) => [...w][0] ?? "").join("").toUpperCase();
    const f = (fallback ?? "").trim();
    return f ? ([...f][0] ?? "?").toUpperCase() : "?";
}

export function avatar(doc: Document, name: string | null | undefined, fallback?: string | null, size = 38): HTMLElement {
    const el = doc.createElement("span");
    el.className = "avatar";
    el.textContent = initials(name, fallback);
    el.style.width = el.style.height = `${size}px`;
    el.style.fontSize = `${Math.round(size * 0.36)}px`;
    return el;
}
