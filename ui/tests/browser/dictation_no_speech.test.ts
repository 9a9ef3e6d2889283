// A dictation that fails because the Mivo service has no speech recognition set up (its key request
// is answered 503 "no_stt"), against the real program (browser shell, simulated machine) and the
// local service stand-in started without a speech-to-text peer: the pill says what really happened,
// and the Dictation screen left open shows the failed dictation's row at once, saying the same, with
// the count of the history grown; the row says it still once the screen was left and opened again,
// and in a fresh browser profile, which knows it only from the program's journal.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { dictation_machine, open_watching, trigger_presses } from "./dictation_machine";
import { line_of, MIVO, Program } from "./program";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));
const SAID = "The Mivo service has no speech recognition set up, so nothing could write this dictation down. Its sound is saved.";

let tmp: string;
let standin: ChildProcess | undefined;
let service = "";
let launched: Launched;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-no-speech-"));
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--idle-exit", "120", "--dictation"], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    // As a service without speech recognition, it hears nothing in a kept sound either.
    await fetch(`${service}/_standin/config`, { method: "POST", body: JSON.stringify({ againHeard: "" }) });
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    if (standin && standin.exitCode === null) {
        standin.kill("SIGTERM");
        await new Promise((ok) => standin!.once("exit", ok));
    }
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

/// When (Date.now) an element matching `selector` first showed on the page.
async function watch_first(page: Page, selector: string, key: string): Promise<void> {
    await page.evaluate(
        ([sel, k]) => {
            const w = window as unknown as Record<string, number | undefined>;
            const seen = () => {
                if (w[k] === undefined && document.querySelector(sel!)) w[k] = Date.now();
            };
            new MutationObserver(seen).observe(document, { childList: true, subtree: true, characterData: true });
            seen();
        },
        [selector, key] as const,
    );
}

const first_seen = (page: Page, key: string) => page.waitForFunction((k) => (window as unknown as Record<string, number | undefined>)[k], key, { timeout: 30_000 }).then((h) => h.jsonValue() as Promise<number>);

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a dictation the service has no speech recognition for", () => {
    it("the pill says so, and the open Dictation screen shows its row at once with the same sentence", async () => {
        const program = await Program.start(dictation_machine(trigger_presses(1, 2)));
        try {
            const main = await open_watching(context, await program.page_url("index.html"), service, "no-speech-token", "[data-trouble]");
            onTestFailed(() => keep_screenshot(main, "dictation-no-speech-main"));
            await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
            await main.click('nav [data-screen="dictation"]');
            await main.waitForSelector('[data-key="history-top"]');
            const before = await main.textContent('[data-key="history-top"]');
            const pill = await context.newPage();
            onTestFailed(() => keep_screenshot(pill, "dictation-no-speech-pill"));
            await pill.goto(await program.page_url("pill.html", "pill"));
            await watch_first(pill, '[data-card="trouble"]', "card_at");
            await watch_first(main, ".history li [data-trouble]", "row_at");
            const card_at = await first_seen(pill, "card_at");
            const row_at = await first_seen(main, "row_at");
            // The row shows no later than a tenth of a second after the pill's card.
            console.log(`the failed dictation's row showed ${row_at - card_at} ms after the pill's card`);
            expect(row_at - card_at).toBeLessThanOrEqual(100);
            expect(await pill.textContent('[data-card="trouble"] p')).toBe("The Mivo service has no speech recognition set up, so nothing could write this dictation down.");
            expect(await pill.textContent('[data-card="trouble"]')).not.toContain("did not allow");
            expect(await main.textContent(".history li [data-trouble]")).toBe(SAID);
            expect(await main.textContent('[data-key="history-top"]')).not.toBe(before);
            // Left and opened again (the history read afresh from the program): the row still says why.
            await main.click('nav [data-screen="uploads"]');
            await main.click('nav [data-screen="dictation"]');
            await main.waitForTimeout(500);
            expect(await main.textContent(".history li [data-trouble]")).toBe(SAID);
            await main.close();
            await pill.close();
            // A fresh browser profile, which never saw the failure, reads why from the program's journal.
            const fresh = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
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
