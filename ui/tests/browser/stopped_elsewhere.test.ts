// A recording stopped on one main page, seen on a second one, against the real program (browser
// shell, simulated machine with a microphone) and the local service stand-in: the second page says
// that another window stopped it, with the recording's real length, not 0:00.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { MIVO, Program, PYTHON, Stage } from "./program";
import { have_chromium, keep_screenshot } from "./chromium";

const MACHINE = {
    inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
    outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { tone: 1000, dbfs: -24 } }],
    defaultInput: "mic-1",
    defaultOutput: "spk-1",
};

let stage: Stage | undefined;
let program: Program;
let service = "";
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-stopped-elsewhere");
    service = await stage.standin();
    program = await stage.program({ machine: MACHINE });
    context = await stage.chromium({ width: 720, height: 720 });
    await context.addInitScript(
        ([base]) => {
            localStorage.setItem("mivo.session", JSON.stringify({ token: "two-pages", user: { id: "u1", name: "Tester" } }));
            localStorage.setItem("lang", "en");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service],
    );
}, 60_000);

afterAll(() => stage?.end());

const written = async (page: Page) => Number(await page.getAttribute(".rec-card .clock", "data-written"));

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a recording stopped in another window", () => {
    it("the second main page shows the recording's real length beside the sentence that another window stopped it", async () => {
        const first = await context.newPage();
        const second = await context.newPage();
        onTestFailed(() => keep_screenshot(second, "stopped-elsewhere"));
        await first.goto(await program.page_url("index.html"));
        await second.goto(await program.page_url("index.html"));
        await second.waitForSelector("nav.tabs", { timeout: 15_000 });
        await first.click('nav [data-screen="record"]');
        await first.click('[data-act="start"]');
        await first.waitForSelector('.badge.state[data-state="recording"]', { timeout: 15_000 });
        // The second page takes the recording up by itself, and follows it past the ten seconds under
        // which the red button would cancel it.
        await second.waitForSelector('.badge.state[data-state="recording"]', { timeout: 5000 });
        await first.waitForFunction(() => Number(document.querySelector(".rec-card .clock")?.getAttribute("data-written")) >= 11, null, { timeout: 20_000 });
        await first.click('[data-act="stop"]');
        await first.waitForSelector('[data-upload]', { timeout: 10_000 });
        const length = await written(first);
        expect(length).toBeGreaterThanOrEqual(11);
        await second.waitForSelector(".ended-note", { timeout: 5000 });
        expect(await second.textContent(".ended-note")).toBe("This recording was stopped in another Mivo window.");
        // What the second page saw written at its last status answer before the stop (a quarter
        // second apart, more on a busy machine), or the file's own length once the first page queued it.
        expect(Math.abs((await written(second)) - length)).toBeLessThanOrEqual(1);
        await first.close();
        await second.close();
    }, 60_000);
});
