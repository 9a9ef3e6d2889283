// An upload row says one thing at a time, against the real program (browser shell, simulated
// machine) and the local service stand-in: a try that failed leaves its sentence under "Waiting";
// once Try again sends it, the row shows its progress alone (the earlier failure is past), and when
// the service could not be reached, its sentence goes as soon as the service is back and the row goes on.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { MIVO, Program, PYTHON, Stage } from "./program";
import { have_chromium, keep_screenshot } from "./chromium";

let stage: Stage | undefined;
let program: Program;
let service = "";
let context: BrowserContext;
/// The program's own folder, where the recordings the queue holds lie (so that Mivo may read them).
let folder = "";

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-upload-row");
    service = await stage.standin();
    folder = join(stage.tmp, "data", "app.mivo.desktop", "imports");
    mkdirSync(folder, { recursive: true });
    program = await stage.program({ data_home: join(stage.tmp, "data") });
    context = await stage.chromium({ width: 720, height: 720 });
}, 60_000);

afterAll(() => stage?.end());

const faults = (list: unknown[]) => fetch(`${service}/_standin/faults`, { method: "POST", body: JSON.stringify(list) });

async function open_with_row(id: string): Promise<Page> {
    const audio = join(folder, `${id}.ogg`);
    writeFileSync(audio, Buffer.concat([Buffer.from("OggS"), Buffer.alloc(40_000, 5)]));
    const page = await context.newPage();
    await page.addInitScript(
        ([base, path, rid]) => {
            if (!sessionStorage.getItem("seeded")) {
                sessionStorage.setItem("seeded", "yes");
                localStorage.setItem("mivo.session", JSON.stringify({ token: "row-token", user: { id: "u1", name: "Tester" } }));
                localStorage.setItem("lang", "en");
                const capture = { audio: path, fileDurationSec: 107, wallClockSec: 107, pausedSec: 0, pauses: 0, sleptSec: 0, lostSec: 0, mime: "audio/ogg", interruptions: 0, restartAttempts: 0, client: { bytes: 40_004 } };
                localStorage.setItem("mivo.pending", JSON.stringify([{ recordingId: rid, capture, at: Date.now() - 60_000, attempts: 0, startedAt: new Date().toISOString(), user: "u1" }]));
            }
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service, audio, id],
    );
    await page.goto(await program.page_url("index.html"));
    return page;
}

/// What the row shows: its state chip, whether a bar and a failure sentence show beside it.
const row_shows = (page: Page, id: string) =>
    page.$eval(`.queue li[data-id="${id}"]`, (li) => ({ state: li.getAttribute("data-state"), bar: li.querySelector(".bar") !== null, failure: li.querySelector(".last-error")?.textContent ?? null }));

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("an upload row", () => {
    it("after a failed try, Try again shows the upload's progress alone; the failure's sentence is not beside it", async () => {
        // The service answers the upload 500 until Try again; that try is held for a while, so that
        // it is seen being sent.
        await faults([{ path: "^/v1/recordings/m-row/audio", status: 500, body: "broken" }]);
        const page = await open_with_row("m-row");
        onTestFailed(() => keep_screenshot(page, "upload-row-retry"));
        await page.click('nav [data-screen="uploads"]');
        await page.waitForSelector('.queue li[data-id="m-row"] .last-error', { timeout: 15_000 });
        expect(await row_shows(page, "m-row")).toMatchObject({ state: "waiting", bar: false });
        await faults([{ path: "^/v1/recordings/m-row/audio", delay: 2, times: 1 }]);
        await page.click('.queue li[data-id="m-row"] [data-act="upload-retry"]');
        await page.waitForSelector('.queue li[data-id="m-row"][data-state="sending"]', { timeout: 5000 });
        expect(await row_shows(page, "m-row")).toEqual({ state: "sending", bar: true, failure: null });
        await page.waitForSelector('.uploaded li[data-id="m-row"]', { timeout: 20_000 });
        await page.close();
    }, 60_000);

    it("the sentence that the service cannot be reached goes once the service is back and the row is being sent", async () => {
        await faults([{ path: "^/v1/recordings/m-gone/audio", dropBeforeAnswer: true }]);
        const page = await open_with_row("m-gone");
        onTestFailed(() => keep_screenshot(page, "upload-row-back"));
        await page.click('nav [data-screen="uploads"]');
        await page.waitForSelector('.queue li[data-id="m-gone"] .last-error', { timeout: 15_000 });
        expect(await row_shows(page, "m-gone")).toEqual({ state: "waiting", bar: false, failure: "Mivo cannot reach its service right now. It will try again by itself." });
        // The service is back (slow to take the file): the next try, by itself, shows the progress alone.
        await faults([{ path: "^/v1/recordings/m-gone/audio", delay: 2, times: 1 }]);
        await page.waitForSelector('.queue li[data-id="m-gone"][data-state="sending"]', { timeout: 20_000 });
        expect(await row_shows(page, "m-gone")).toEqual({ state: "sending", bar: true, failure: null });
        await page.waitForSelector('.uploaded li[data-id="m-gone"]', { timeout: 20_000 });
        await page.close();
    }, 60_000);
});
