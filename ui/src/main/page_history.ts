// The dictation history's acts: reading it (the newest window first, then the whole), playing and
// saving a dictation's sound, and forgetting a dictation.
import { t } from "../core/text";
import { phone_dictations } from "./account";
import { disk_full } from "./dictation_failure";
import { HISTORY_WINDOW, rows_of, with_local, with_newest, with_phone } from "./dictation_history";
import { forget_failed_dictation } from "./failed_dictations";
import { history_failure_text, type HistoryStep } from "./history_failure";
import type { PageHost } from "./page_host";
import { text_of } from "./thrown_text";

/// What the dictation history's reading and actions see of the page.
export type HistoryHost = Pick<PageHost, "api" | "draw" | "history" | "history_error" | "history_gone" | "history_total" | "history_whole" | "invoke" | "report">;

/// The reading of the whole history that runs, per page (one at a time).
const whole_readings = new WeakMap<HistoryHost, Promise<void>>();

/// The history for the screen: this computer's newest window first (a small answer at any size,
/// so the screen shows it at once), the account's phone dictations beside it, and the whole of
/// this computer's history when it was not read yet (for the search and the window's moves).
export async function load_history(page: HistoryHost, whole = !page.history_whole): Promise<void> {
    const phone = phone_dictations((path) => page.api.request(path)).catch((e) => {
        page.report("dictations_list", e);
        return null;
    });
    try {
        const a = await page.invoke<{ total?: unknown; newest?: unknown } | null>("dictation_history", { newest: HISTORY_WINDOW });
        const rows = rows_of(a?.newest, page.history_gone);
        page.history_total = typeof a?.total === "number" ? a.total : null;
        page.history = with_newest(page.history, rows, rows.length < HISTORY_WINDOW);
        page.history_error = null;
    } catch (e) {
        history_failed(page, "read", e);
    }
    page.draw();
    const phoned = phone.then((rows) => {
        if (rows === null) return;
        page.history = with_phone(page.history, rows);
        page.draw();
    });
    if (whole) await read_whole_history(page);
    await phoned;
}

/// Reads the whole of this computer's history (one reading at a time).
export function read_whole_history(page: HistoryHost): Promise<void> {
    let reading = whole_readings.get(page);
    if (reading) return reading;
    reading = (async () => {
        try {
            const list = await page.invoke<unknown>("dictation_history");
            page.history = with_local(page.history, rows_of(list, page.history_gone));
            page.history_whole = true;
            page.history_error = null;
        } catch (e) {
            history_failed(page, "read", e);
        } finally {
            whole_readings.delete(page);
        }
        page.draw();
    })();
    whole_readings.set(page, reading);
    return reading;
}

/// The history's failures in a sentence; the program's text goes into the problem report.
function history_failed(page: HistoryHost, step: HistoryStep, e: unknown): void {
    page.history_error = history_failure_text(step, text_of(e));
    page.report(`dictation_history_${step}`, e);
}

/// The sound each page plays from its history, until it ends or the next press stops it.
const playing = new WeakMap<HistoryHost, { audio: HTMLAudioElement; url: string }>();

function done_playing(page: HistoryHost, audio: HTMLAudioElement | null): void {
    const now = playing.get(page);
    if (!now || (audio && now.audio !== audio)) return;
    playing.delete(page);
    now.audio.pause();
    // Without its source the element lets its player go at once, not at the next collection.
    now.audio.removeAttribute("src");
    now.audio.load();
    URL.revokeObjectURL(now.url);
}

/// Plays a dictation's kept sound; a sound that still plays stops first, so that two never play
/// over each other.
export async function play(page: HistoryHost, id: string): Promise<void> {
    try {
        const bytes = await page.invoke<Uint8Array>("dictation_audio", { id });
        done_playing(page, null);
        const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/ogg" }));
        const audio = new Audio(url);
        playing.set(page, { audio, url });
        audio.addEventListener("ended", () => done_playing(page, audio));
        try {
            await audio.play();
        } catch (e) {
            done_playing(page, audio);
            throw e;
        }
        page.history_error = null;
    } catch (e) {
        history_failed(page, "play", e);
    }
    page.draw();
}

export async function save_audio(page: HistoryHost, row: { id: string; at?: number }): Promise<void> {
    const at = typeof row.at === "number" ? new Date(row.at) : null;
    const pad = (n: number) => String(n).padStart(2, "0");
    const when = at && !Number.isNaN(at.getTime()) ? `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}-${pad(at.getHours())}${pad(at.getMinutes())}` : row.id;
    await page.invoke("dictation_save_audio", { id: row.id, name: `mivo-dictation-${when}.ogg` }).then(
        () => (page.history_error = null),
        (e) => history_failed(page, "save", e),
    );
    page.draw();
}

/// The row leaves at once; the program rewrites the journal meanwhile (its kept sound goes after).
/// A forgetting that fails puts the row back and says why.
export async function forget(page: HistoryHost, id: string): Promise<void> {
    const row = page.history.find((r) => r.id === id);
    page.history_gone.add(id);
    page.history = page.history.filter((r) => r.id !== id);
    if (page.history_total !== null && row && !row.phone) page.history_total = Math.max(0, page.history_total - 1);
    page.draw();
    try {
        await page.invoke("dictation_forget", { id });
        forget_failed_dictation(id);
    } catch (e) {
        page.history_gone.delete(id);
        if (row && !page.history.some((r) => r.id === id)) {
            page.history = with_local(page.history.filter((r) => r.phone), [...page.history.filter((r) => !r.phone), row]);
            if (page.history_total !== null && !row.phone) page.history_total++;
        }
        // The program's text goes into the problem report; the screen says it in a sentence.
        page.report("dictation_forget", e);
        page.history_error = disk_full(text_of(e)) ? t("forgetFailedFull") : t("forgetFailed");
        page.draw();
    }
}
