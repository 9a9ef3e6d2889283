// A service that is busy says when to ask again, and the page says that time, against the real
// program (browser shell, simulated machine) and the local service stand-in: the page calls the
// service from the program's own address, so it reads the answer's Retry-After only as the service
// lets its web client read it (Access-Control-Expose-Headers), as seconds or as a date.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { MIVO, PYTHON, Stage } from "./program";
import { have_chromium, keep_screenshot } from "./chromium";

let stage: Stage | undefined;
let service = "";
let address: { origin: string; token: string };
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-service-busy");
    service = await stage.standin();
    const program = await stage.program({ home: stage.tmp });
    address = await program.address();
    context = await stage.chromium({ width: 900, height: 760 });
}, 60_000);

afterAll(() => stage?.end());

async function open_main(): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base]) => {
            localStorage.setItem("mivo.session", JSON.stringify({ token: "busy-token", user: { id: "u1", name: "Tester" } }));
            localStorage.setItem("lang", "en");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service],
    );
    await page.goto(`${address.origin}/index.html?window=main#token=${address.token}`);
    await page.waitForSelector("nav.tabs", { timeout: 20_000 });
    return page;
}

const faults = (list: unknown[]) => fetch(`${service}/_standin/faults`, { method: "POST", body: JSON.stringify(list) });

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a busy service", () => {
    it.each([
        ["a 429 with Retry-After in seconds", 429, () => "45", "in 45 seconds"],
        ["a 503 with Retry-After as a date", 503, () => new Date(Date.now() + 3 * 60_000 + 30_000).toUTCString(), "in 4 minutes"],
    ])("%s: the question that was not answered says when to ask again", async (_name, status, after, when) => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, `service-busy-${status}`));
        await page.click('nav [data-screen="ask"]');
        await page.fill('[data-key="ask-question"]', "What did we decide?");
        await faults([{ method: "POST", path: "^/v1/ask$", status, body: "busy", headers: { "Retry-After": after() }, times: 1 }]);
        await page.click('[data-act="ask-send"]');
        await page.waitForSelector(".screen-ask .error", { timeout: 10_000 });
        expect(await page.textContent(".screen-ask .error")).toBe(`The question was not answered. Mivo's service is busy. Try again ${when}.`);
        await page.close();
    }, 60_000);
});
