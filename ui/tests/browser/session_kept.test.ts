// The sign-in kept from one start of the program to the next in the browser shell: the pages' storage
// belongs to their origin, which holds the port, and the second start serves the pages on the port of
// the first. The real program (browser shell, simulated machine), one Chromium profile for both starts;
// and what the page server answers a browser's own asks (its /favicon.ico).
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { MIVO, PYTHON, Stage } from "./program";

let stage: Stage | undefined;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-session-kept");
    const service = await stage.standin();
    context = await stage.chromium({ width: 900, height: 640 });
    await context.addInitScript(
        ([base]) => {
            localStorage.setItem("lang", "en");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service],
    );
}, 60_000);

afterAll(() => stage?.end());

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("the session across starts", () => {
    it("a person signed in at the first start is signed in at the second, in the same browser profile", async () => {
        const home = join(stage!.tmp, "home");
        mkdirSync(home);
        const first = await stage!.program({ home });
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "session-kept"));
        await page.goto(await first.window_url("main"));
        await page.waitForSelector(".screen-signin", { timeout: 15_000 });
        await page.evaluate(() => (window as unknown as { __mivo_page: { landed(s: unknown, adopted: number): void } }).__mivo_page.landed({ token: "kept-token", user: { id: "u1", name: "Tester" } }, 0));
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        const { origin } = await first.address();
        await first.stop();
        await page.waitForSelector(".lone.gone", { timeout: 15_000 });

        const second = await stage!.program({ home });
        expect((await second.address()).origin).toBe(origin);
        await page.goto(await second.window_url("main"));
        await page.waitForSelector("nav.tabs", { timeout: 15_000 });
        expect(await page.$(".screen-signin")).toBeNull();
        expect(await page.evaluate(() => JSON.parse(localStorage.getItem("mivo.session") ?? "null")?.token)).toBe("kept-token");
        await page.close();
    });
});

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("the page server", () => {
    it("answers the browser's /favicon.ico with the logo, not a failure in the page's console", async () => {
        const program = await stage!.program();
        const page = await context.newPage();
        const failed: string[] = [];
        page.on("response", (r) => {
            if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
        });
        await page.goto(await program.window_url("main"));
        await page.waitForSelector(".screen-signin", { timeout: 15_000 });
        const icon = await page.evaluate(async () => {
            const r = await fetch("/favicon.ico");
            return { status: r.status, type: r.headers.get("content-type"), text: await r.text() };
        });
        expect(icon.status).toBe(200);
        expect(icon.type).toBe("image/svg+xml");
        expect(icon.text).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
        expect(failed).toEqual([]);
        await page.close();
    });
});
