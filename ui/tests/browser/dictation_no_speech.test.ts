// A dictation that fails because the Mivo service has no speech recognition set up (its key request
// is answered 503 "no_stt"), against the real program (browser shell, simulated machine) and the
// local service stand-in started without a speech-to-text peer: the pill says what really happened,
// and the Dictation screen left open shows the failed dictation's row at once, saying the same, with
// the count of the history grown; the row says it still once the screen was left and opened again,
// and in a fresh browser profile, which knows it only from the program's journal.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, WINDOWS_UA } from "./chromium";
import { dictation_machine, open_watching, trigger_presses } from "./dictation_machine";
import { MIVO, Program, PYTHON, Stage } from "./program";

const SAID = "The Mivo service has no speech recognition set up, so nothing could write this dictation down. Its sound is saved.";

let stage: Stage | undefined;
let service = "";
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-no-speech");
    service = await stage.standin(["--dictation"]);
    // As a service without speech recognition, it hears nothing in a kept sound either.
    await fetch(`${service}/_standin/config`, { method: "POST", body: JSON.stringify({ againHeard: "" }) });
    context = await stage.chromium({ width: 900, height: 900 });
}, 60_000);

afterAll(() => stage?.end());

type Watched = { answered: number[]; calls: Record<string, number[]>; row_at_trouble?: boolean };

/// Watches the page's bridge socket from now on: the ids of the calls it sends (by command) and of the
/// answers it receives, and whether the failed dictation's row stood on the page when the page told the
/// pill of the trouble.
async function watch_bridge(page: Page): Promise<void> {
    await page.evaluate(() => {
        const w = window as unknown as Watched;
        w.answered = [];
        w.calls = {};
        const send = WebSocket.prototype.send;
        const heard = new WeakSet<WebSocket>();
        WebSocket.prototype.send = function (this: WebSocket, data: string | ArrayBufferLike | Blob | ArrayBufferView) {
            if (!heard.has(this)) {
                heard.add(this);
                // After the bridge's own handler, and after the page drew what the answer changed.
                this.addEventListener("message", (e: MessageEvent) => {
                    const m = typeof e.data === "string" ? (JSON.parse(e.data) as { id?: unknown }) : null;
                    if (typeof m?.id === "number") w.answered.push(m.id);
                });
            }
            if (typeof data === "string") {
                const m = JSON.parse(data) as { id?: unknown; cmd?: unknown; emit?: unknown };
                if (typeof m.cmd === "string" && typeof m.id === "number") (w.calls[m.cmd] ??= []).push(m.id);
                if (m.emit === "mivo://pill-trouble" && w.row_at_trouble === undefined) w.row_at_trouble = document.querySelector(".history li [data-trouble]") !== null;
            }
            return send.call(this, data);
        };
    });
}

/// The ids of the calls of `cmd` the page sent so far.
const calls_of = (page: Page, cmd: string) => page.evaluate((c) => [...((window as unknown as Watched).calls[c] ?? [])], cmd);

/// Waits until a call of `cmd` sent after the calls `before` was answered (and the page drew what it changed).
const answered_after = (page: Page, cmd: string, before: number[]) =>
    page.waitForFunction(
        ([c, old]) => {
            const w = window as unknown as Watched;
            return (w.calls[c!] ?? []).some((id) => !(old as number[]).includes(id) && w.answered.includes(id));
        },
        [cmd, before] as const,
        { timeout: 20_000 },
    );

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a dictation the service has no speech recognition for", () => {
    it("the pill says so, and the open Dictation screen shows its row at once with the same sentence", async () => {
        const program = await Program.start({ machine: dictation_machine(trigger_presses(1, 2)) });
        try {
            const main = await open_watching(context, await program.page_url("index.html"), service, "no-speech-token", "[data-trouble]");
            onTestFailed(() => keep_screenshot(main, "dictation-no-speech-main"));
            await watch_bridge(main);
            await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
            await main.click('nav [data-screen="dictation"]');
            await main.waitForSelector('[data-key="history-top"]');
            const before = await main.textContent('[data-key="history-top"]');
            const pill = await context.newPage();
            onTestFailed(() => keep_screenshot(pill, "dictation-no-speech-pill"));
            await pill.goto(await program.page_url("pill.html", "pill"));
            await pill.waitForSelector('[data-card="trouble"]', { timeout: 30_000 });
            // The row stood on the screen already when the page told the pill (the card's one source).
            expect(await main.evaluate(() => (window as unknown as Watched).row_at_trouble)).toBe(true);
            expect(await pill.textContent('[data-card="trouble"] p')).toBe("The Mivo service has no speech recognition set up, so nothing could write this dictation down.");
            expect(await pill.textContent('[data-card="trouble"]')).not.toContain("did not allow");
            expect(await main.textContent(".history li [data-trouble]")).toBe(SAID);
            expect(await main.textContent('[data-key="history-top"]')).not.toBe(before);
            // Left and opened again (the history read afresh from the program): the row still says why.
            await main.click('nav [data-screen="uploads"]');
            const read = await calls_of(main, "dictation_history");
            await main.click('nav [data-screen="dictation"]');
            await answered_after(main, "dictation_history", read);
            expect(await main.textContent(".history li [data-trouble]")).toBe(SAID);
            await main.close();
            await pill.close();
            // A fresh browser profile, which never saw the failure, reads why from the program's journal.
            const fresh = await stage!.launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
            try {
                const other = await open_watching(fresh, await program.page_url("index.html"), service, "no-speech-token", "[data-trouble]");
                onTestFailed(() => keep_screenshot(other, "dictation-no-speech-fresh"));
                await other.click('nav [data-screen="dictation"]');
                await other.waitForSelector(".history li [data-trouble]");
                expect(await other.textContent(".history li [data-trouble]")).toBe(SAID);
            } finally {
                await fresh.close();
            }
        } finally {
            await program.stop();
        }
    }, 60_000);
});
