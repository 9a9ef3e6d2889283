// A quit the program refused because something records: the page shows what records and asks, in its
// own dialog, whether to stop it and quit. Stopped, the quit is asked of the program again; a stop
// that fails leaves the program running and its screen says why.
import type { PageHost } from "./page_host";

/// What a refused quit asks to stop: the day, or the meeting recording.
export type QuitAsk = "day" | "meeting";

export type QuitHost = Pick<PageHost, "allday" | "day_note" | "draw" | "invoke" | "open_recording" | "quit_ask" | "report" | "screen" | "session">;

/// The program refused a quit: the screen of what records opens, and the dialog asks about it. When
/// nothing records here (a stopped recording still being handed over), nothing is asked.
export async function quit_refused(page: QuitHost): Promise<void> {
    const shown = await page.open_recording({ start: false });
    // The dialog says what the day records; the note that no separate recording can be made is not
    // this question's.
    page.day_note = false;
    const day = page.allday.status;
    const phase = page.session?.phase;
    const meeting = phase === "recording" || phase === "starting" || phase === "stopping";
    page.quit_ask = !shown ? null : meeting ? "meeting" : page.screen === "allday" && day?.running === true && day.stopping !== true ? "day" : null;
    page.draw();
}

/// The person kept what records: the dialog closes and nothing changes.
export function keep_recording(page: QuitHost): void {
    page.quit_ask = null;
    page.draw();
}

/// The person chose to stop and quit: what the dialog named is stopped, and once it has stopped the
/// program is asked to quit again (where a stop fails, its screen says why and the program runs on).
export async function stop_and_quit(page: QuitHost): Promise<void> {
    const what = page.quit_ask;
    page.quit_ask = null;
    page.draw();
    if (what === "day") {
        await page.allday.stop();
        if (page.allday.status?.running === true) return;
    } else if (what === "meeting") {
        const s = page.session;
        if (!s) return;
        await s.stop("button");
        if (s.phase !== "finished" && s.phase !== "ended") return;
    } else return;
    await page.invoke("request_quit").catch((e) => page.report("request_quit", e));
}
