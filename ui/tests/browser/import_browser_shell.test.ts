// The browser shell on a desktop whose display answers: it shows no file chooser all the same (only
// the GTK shell has one), so Import says that, and how to import a file, instead of blaming a display
// that is there. The real program under Xvfb, its main page in Chromium.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { Driver, line_of, MIVO, Program } from "./program";
import { TABLES } from "../support/tables";

const XVFB = ["/usr/bin/Xvfb"].find((p) => existsSync(p));
let xvfb: ChildProcess | undefined;
let program: Program | undefined;
let launched: Launched | undefined;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !XVFB || !have_chromium()) return;
    // A display of its own, on a number Xvfb chooses.
    xvfb = spawn(XVFB, ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
    const shown = await line_of(xvfb, "stdout", /^(\d+)\s*$/m, "Xvfb's display number");
    program = await Program.start({ display: `:${shown[1]}` });
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 1100, height: 720 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await program?.stop();
    if (xvfb && xvfb.exitCode === null) {
        xvfb.kill("SIGTERM");
        await new Promise((ok) => xvfb!.once("exit", ok));
    }
});

describe.skipIf(!MIVO || !XVFB || !have_chromium())("the browser shell with a display", () => {
    it("answers a file chooser with the browser shell's own reason, and Import says it and how to import, in English and German", async () => {
        const driver = await Driver.open(context, program!, []);
        const picked = await driver.call("pick_audio", { extensions: ["wav"], videos: [] });
        expect(picked.err).toBe("the open panel could not be waited on: the browser shell has no file chooser (the GTK shell, MIVO_SHELL=gtk, has one)");
        await driver.page.close();
        for (const lang of ["en", "de"] as const) {
            const page = await context.newPage();
            onTestFailed(() => keep_screenshot(page, `import-browser-shell-${lang}`));
            await page.addInitScript((l) => {
                localStorage.setItem("mivo.session", JSON.stringify({ token: "t1", user: { id: "u1", name: "Tester" } }));
                localStorage.setItem("lang", l);
            }, lang);
            await page.goto(await program!.page_url("index.html"));
            await page.click('nav [data-screen="uploads"]');
            await page.click('[data-act="import"]');
            await page.waitForSelector('[data-key="import-error"]');
            const want = TABLES[lang].importBrowserShell.replace("{shell}", "GTK").replace("{setting}", "MIVO_SHELL=gtk");
            expect(await page.textContent('[data-key="import-error"]')).toBe(want);
            expect(await page.textContent(".screen-uploads")).not.toContain(TABLES[lang].importNoDisplay);
            await page.close();
        }
    }, 60_000);
});
