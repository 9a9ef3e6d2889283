// What the service answers of a session, against the real program (browser shell, simulated
// machine) and the local service stand-in. A sign-in that the service stops accepting (it answers
// 401) ends the session: the sign-in screen says in a sentence that the sign-in ended, and what the
// person typed (a question on the Ask screen, the note of a problem report) is still there once they
// have signed in again. The system browser of the sign-in is a small stand-in that follows the
// sign-in address to the program's loopback callback. A service that is busy says when to ask
// again, and the page says that time: it calls the service from the program's own address, so it
// reads the answer's Retry-After only as the service lets its web client read it
// (Access-Control-Expose-Headers), as seconds or as a date.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { follow_opener, MIVO, PYTHON, Stage } from "./program";
import { have_chromium, keep_screenshot } from "./chromium";

let stage: Stage | undefined;
let service = "";
let address: { origin: string; token: string };
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-sign-in-ended");
    service = await stage.standin();
    follow_opener(join(stage.tmp, "bin"));
    const program = await stage.program({ bin: join(stage.tmp, "bin"), home: stage.tmp, env: { MIVO_CALLBACK_PORTS: "0" } });
    address = await program.address();
    context = await stage.chromium({ width: 900, height: 760 });
}, 60_000);

afterAll(() => stage?.end());

async function open_main(): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript(
        ([base]) => {
            if (!sessionStorage.getItem("seeded")) {
                localStorage.setItem("mivo.session", JSON.stringify({ token: "old-token", user: { id: "u1", name: "Tester" } }));
                localStorage.setItem("lang", "en");
                sessionStorage.setItem("seeded", "yes");
            }
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base!;
        },
        [service],
    );
    await page.goto(`${address.origin}/index.html?window=main#token=${address.token}`);
    return page;
}

const faults = (list: unknown[]) => fetch(`${service}/_standin/faults`, { method: "POST", body: JSON.stringify(list) });

/// The sign-in screen says why it is back; a sign-in through the stand-in's browser lands again.
async function signed_out_and_back(page: Page): Promise<void> {
    await page.waitForSelector(".signin-error", { timeout: 10_000 });
    expect(await page.textContent(".signin-error")).toBe("Your sign-in has ended: Mivo's service no longer accepts it. Sign in again to go on where you were; what you typed is kept.");
    expect(await page.evaluate(() => localStorage.getItem("mivo.session"))).toBeNull();
    await page.click('[data-provider="google"]');
    await page.waitForSelector("nav.tabs", { timeout: 20_000 });
}

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a sign-in the service no longer accepts", () => {
    it("a 401 on Ask says the sign-in ended, and the question is in its field after signing in again", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "sign-in-ended-ask"));
        await page.click('nav [data-screen="ask"]');
        await page.fill('[data-key="ask-question"]', "What did we decide about the launch?");
        await faults([{ method: "POST", path: "^/v1/ask$", status: 401, body: '{"error":"token expired"}', contentType: "application/json", times: 1 }]);
        await page.click('[data-act="ask-send"]');
        await signed_out_and_back(page);
        await page.waitForSelector("section.screen-ask");
        expect(await page.inputValue('[data-key="ask-question"]')).toBe("What did we decide about the launch?");
        await page.click('[data-act="ask-send"]');
        await page.waitForFunction(() => document.querySelector(".screen-ask")?.textContent?.includes("You asked: What did we decide about the launch?"), null, { timeout: 10_000 });
        await page.close();
    }, 60_000);

    it("a 401 on a problem report says the sign-in ended, and the report's note is still in the dialog after signing in again", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "sign-in-ended-report"));
        await page.click('nav [data-screen="account"]');
        await page.click('[data-act="problem"]');
        await page.fill("textarea.problem-note", "The meter stays grey.");
        await faults([{ method: "POST", path: "^/v1/feedback$", status: 401, body: '{"error":"token expired"}', contentType: "application/json", times: 1 }]);
        await page.click('[data-act="problem-send"]');
        await signed_out_and_back(page);
        await page.waitForSelector("textarea.problem-note");
        expect(await page.inputValue("textarea.problem-note")).toBe("The meter stays grey.");
        await page.close();
    }, 60_000);
});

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
