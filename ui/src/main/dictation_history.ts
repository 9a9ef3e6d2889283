// The dictation screen's history at any size: the screen draws one window of a hundred rows of what
// the search leaves (newest first), and moves it newer or older, or to either end; searching,
// copying, forgetting and transcribing again still reach every dictation, since the search runs over
// the whole history and each row's actions act on that row.
//
// Reading a long journal takes the program a fifth of a second and more, and the page as long again
// to take its answer in, so the page reads its newest window first (a small answer at any size, with
// the count of all) and shows it at once, and the whole history once the screen was opened, in the
// background, for the search and the window's moves. After that only the newest window is read again: a dictation that
// ends while the screen shows is put in the list at once from its final text, takes the delivered
// (cleaned) text as soon as the delivery wrote it ("dictation-said"), and the journal's whole row
// replaces it a moment later; a forgotten dictation leaves the list at once, while the program
// rewrites the journal.
import type { PageHost } from "./page_host";
import { forget_failed_dictation } from "./failed_dictations";
import { load_session } from "./session";
import { time_text } from "./view/format";

/// What the dictation history's list sees of the page.
export type HistoryListHost = Pick<PageHost, "draw" | "history" | "history_gone" | "history_search" | "history_total" | "history_whole" | "load_history" | "read_whole_history" | "screen">;

/// After a sign-in: when the page reads the newest window in the background (a page that opened
/// signed in reads it at once).
export const HISTORY_WARM_MS = 1000;
/// Rows drawn at a time.
export const HISTORY_WINDOW = 100;
/// After a final text: when the history is read again (the delivery has written its lines by then).
export const HISTORY_REFRESH_MS = 2500;

type Row = PageHost["history"][number];
export type WindowMove = "newest" | "newer" | "older" | "oldest";

interface ListState {
    /// The first row of the window, in the rows the search leaves.
    start: number;
    /// The rows the search left, for this history and this search text.
    source: Row[] | null;
    needle: string;
    rows: Row[];
    refresh: ReturnType<typeof setTimeout> | null;
}

const states = new WeakMap<HistoryListHost, ListState>();

function state_of(p: HistoryListHost): ListState {
    let s = states.get(p);
    if (!s) {
        s = { start: 0, source: null, needle: "", rows: [], refresh: null };
        states.set(p, s);
    }
    return s;
}

function matches(r: Row, needle: string): boolean {
    return `${r.text ?? ""} ${r.heard ?? ""}`.toLowerCase().includes(needle);
}

/// The rows the search leaves (all rows without a search), worked out once per history and search.
export function matching_rows(p: HistoryListHost): Row[] {
    const s = state_of(p);
    const needle = p.history_search.trim().toLowerCase();
    if (s.source !== p.history || s.needle !== needle) {
        if (s.needle !== needle) s.start = 0;
        s.rows = needle ? p.history.filter((r) => matches(r, needle)) : p.history;
        s.source = p.history;
        s.needle = needle;
    }
    return s.rows;
}

/// How many dictations the history holds: the rows the page holds, or, before it has read the whole
/// history, the count the program gave with its newest window (and the phone's beside it).
export function history_count(p: HistoryListHost): number {
    let local = 0;
    for (const r of p.history) if (!r.phone) local++;
    const known = !p.history_whole && p.history_total !== null ? Math.max(local, p.history_total) : local;
    return known + (p.history.length - local);
}

/// Where the oldest window starts: it ends at the oldest row and is full, as the newest begins at
/// the newest row.
function last_start(rows: number): number {
    return Math.max(0, rows - HISTORY_WINDOW);
}

/// The window the screen draws: its rows, where it starts and how many rows there are in all.
export function history_window(p: HistoryListHost): { rows: Row[]; start: number; total: number } {
    const all = matching_rows(p);
    const s = state_of(p);
    const total = p.history_search.trim() ? all.length : Math.max(all.length, history_count(p));
    s.start = Math.min(Math.max(0, s.start), last_start(all.length));
    return { rows: all.slice(s.start, s.start + HISTORY_WINDOW), start: s.start, total };
}

/// Moves the window and brings the list's top into view. Older rows than the page holds wait for the
/// whole history, which is read first.
export function move_history_window(p: HistoryListHost, to: WindowMove): void {
    if (!p.history_whole && (to === "older" || to === "oldest")) {
        void p.read_whole_history().then(() => {
            if (p.history_whole) move_history_window(p, to);
        });
        return;
    }
    const s = state_of(p);
    const total = matching_rows(p).length;
    if (to === "newest") s.start = 0;
    else if (to === "newer") s.start = Math.max(0, s.start - HISTORY_WINDOW);
    else if (to === "older") s.start = Math.min(s.start + HISTORY_WINDOW, last_start(total));
    else s.start = last_start(total);
    p.draw();
    // After the draw, which runs as a microtask queued before this one.
    if (typeof document !== "undefined")
        queueMicrotask(() => document.querySelector<HTMLElement>('[data-key="history-top"]')?.scrollIntoView?.({ block: "start" }));
}

/// A new row of this computer's history, in its place by time; the count the program gave grows with
/// it while the page holds only the newest window.
function insert_row(p: HistoryListHost, row: Row): void {
    const at = row.at ?? 0;
    const i = p.history.findIndex((r) => (r.at ?? 0) <= at);
    const next = p.history.slice();
    next.splice(i < 0 ? next.length : i, 0, row);
    p.history = next;
    if (!p.history_whole && p.history_total !== null) p.history_total++;
}

/// "dictate-final": the dictation goes into the history at once (while the screen shows, it is
/// drawn now), and the history is read again once the delivery has written its lines. A row that
/// was put in without words (its dictation had failed) takes the text.
export function take_final(p: HistoryListHost, payload: unknown): void {
    const f = (payload ?? {}) as { historyId?: unknown; text?: unknown; releasedAt?: unknown; language?: unknown };
    if (typeof f.historyId !== "string" || !f.historyId || typeof f.text !== "string" || !f.text.trim()) return;
    const id = f.historyId;
    const heard = f.text;
    // A dictation the program could not keep (it may say so before its final) is not in the history.
    if (p.history_gone.has(id)) return;
    forget_failed_dictation(id);
    const held = p.history.findIndex((r) => r.id === id);
    if (held < 0) {
        const at = typeof f.releasedAt === "number" && Number.isFinite(f.releasedAt) ? f.releasedAt : Date.now();
        insert_row(p, { id, at, heard });
    } else if (!(p.history[held]!.text ?? p.history[held]!.heard ?? "").trim()) p.history = p.history.map((r, i) => (i === held ? { ...r, heard } : r));
    if (p.screen !== "dictation") return;
    p.draw();
    const s = state_of(p);
    if (s.refresh) clearTimeout(s.refresh);
    s.refresh = setTimeout(() => {
        s.refresh = null;
        if (p.screen === "dictation") void p.load_history(false);
    }, HISTORY_REFRESH_MS);
}

/// "dictation-said": the delivery wrote the dictation's said line. Its row takes the line's texts at
/// once (the text delivered, cleaned, in place of the one heard; both empty for a password field,
/// whose heard text the row then no longer shows), drawn now while the screen shows.
export function take_said(p: HistoryListHost, payload: unknown): void {
    const s = (payload ?? {}) as { historyId?: unknown; releasedAt?: unknown; said?: unknown; text?: unknown; app?: unknown };
    if (typeof s.historyId !== "string" || !s.historyId || p.history_gone.has(s.historyId)) return;
    const id = s.historyId;
    const texts = { text: typeof s.text === "string" ? s.text : "", heard: typeof s.said === "string" ? s.said : "", ...(typeof s.app === "string" ? { app: s.app } : {}) };
    forget_failed_dictation(id);
    const held = p.history.findIndex((r) => r.id === id);
    if (held < 0) {
        const at = typeof s.releasedAt === "number" && Number.isFinite(s.releasedAt) ? s.releasedAt : Date.now();
        insert_row(p, { id, at, ...texts });
    } else p.history = p.history.map((r, i) => (i === held ? { ...r, ...texts } : r));
    if (p.screen === "dictation") p.draw();
}

/// A dictation that failed before its text: its row is in the history at once (drawn now while the
/// screen shows), and says what failed.
export function add_failed(p: HistoryListHost, id: string, at: number): void {
    if (p.history_gone.has(id) || p.history.some((r) => r.id === id)) return;
    insert_row(p, { id, at });
    if (p.screen === "dictation") p.draw();
}

/// Reads the newest window of the history in the background, a moment after the page opened signed
/// in (or at once after a sign-in), so that the tab shows its first rows at once. The whole history
/// waits until the screen is opened: taking a long one in holds the page for a quarter of a second
/// and more, which a press of the tab in the first seconds after a sign-in would otherwise wait out.
export function warm_history(p: HistoryListHost, ms = HISTORY_WARM_MS): void {
    setTimeout(() => {
        if (load_session() !== null && p.history.length === 0) void p.load_history(false);
        // The language's clock format is made now, not when the tab is pressed.
        time_text(Date.now());
    }, ms);
}

/// The program's rows as the page keeps them: their journal times read as Unix milliseconds, rows the
/// page saw leave (forgotten, or not kept) left out.
export function rows_of(list: unknown, gone: ReadonlySet<string>): Row[] {
    const out: Row[] = [];
    for (const r of Array.isArray(list) ? list : []) {
        if (!r || typeof (r as { id?: unknown }).id !== "string" || gone.has((r as { id: string }).id)) continue;
        const row = r as Row & { at?: unknown };
        if (typeof row.at === "string") {
            const { at: text, ...rest } = row;
            const ms = Date.parse(text);
            out.push(Number.isFinite(ms) ? { ...rest, at: ms } : rest);
        } else out.push(row);
    }
    return out;
}

const newest_first = (a: Row, b: Row) => (b.at ?? 0) - (a.at ?? 0);

/// The newest window of this computer's rows put in place: its rows replace those the page held;
/// held rows older than the window stay; held rows within its time that it no longer names are gone
/// (all of them when the window is the whole history). Phone rows stay.
export function with_newest(history: Row[], newest: Row[], complete: boolean): Row[] {
    const ids = new Set(newest.map((r) => r.id));
    const oldest = newest.length ? (newest[newest.length - 1]!.at ?? 0) : Infinity;
    const kept = history.filter((r) => r.phone || (!complete && !ids.has(r.id) && (r.at ?? 0) <= oldest));
    return [...newest, ...kept].sort(newest_first);
}

/// This computer's rows replaced by the whole history; phone rows stay.
export function with_local(history: Row[], local: Row[]): Row[] {
    return [...local, ...history.filter((r) => r.phone)].sort(newest_first);
}

/// The account's phone rows replaced; this computer's rows stay.
export function with_phone(history: Row[], phone: Row[]): Row[] {
    return [...history.filter((r) => !r.phone), ...phone].sort(newest_first);
}

/// "dictation-unkept": the program took a dictation out of the history (it could not be kept whole);
/// a row the page put in from its final text goes too.
export function drop_unkept(p: HistoryListHost, payload: unknown): void {
    const id = (payload as { historyId?: unknown } | null)?.historyId;
    if (typeof id !== "string") return;
    p.history_gone.add(id);
    if (!p.history.some((r) => r.id === id)) return;
    p.history = p.history.filter((r) => r.id !== id);
    if (p.screen === "dictation") p.draw();
}
