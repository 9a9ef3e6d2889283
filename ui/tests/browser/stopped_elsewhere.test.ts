// A recording stopped on one main page, seen on a second one, against the real program (browser
// shell, simulated machine with a microphone) and the local service stand-in: the second page says
// that another window stopped it, with the recording's real length, not 0:00.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { line_of, MIVO, Program } from "./program";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));
const MACHINE = {
    inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
    outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { tone: 1000, dbfs: -24 } }],
    defaultInput: "mic-1",
    defaultOutput: "spk-1",
};

let tmp: string;
let program: Program;
let standin: ChildProcess;
let service = "";
let launched: Launched;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-stopped-elsewhere-"));
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--idle-exit", "120"], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    program = await Program.start(MACHINE);
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 720, height: 720 } });
    await context.addInitScript(
        ([base]) => {
            localStorage.setItem("mivo.session", JSON.stringify({ token: "two-pages", user: { id: "u1", name: "Tester" } }));
            localStorage.setItem("lang", "en");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service],
    );
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await program?.stop();
    if (standin && standin.exitCode === null) {
        standin.kill("SIGTERM");
        await new Promise((ok) => standin.once("exit", ok));
    }
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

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
