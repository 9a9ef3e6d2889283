// A sign-in that the service stops accepting (it answers 401) ends the session, against the real
// program (browser shell, simulated machine) and the local service stand-in: the sign-in screen says
// in a sentence that the sign-in ended, and what the person typed (a question on the Ask screen, the
// note of a problem report) is still there once they have signed in again. The system browser of the
// sign-in is a small stand-in that follows the sign-in address to the program's loopback callback.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { line_of, MIVO } from "./program";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));

let tmp: string;
let program: ChildProcess;
let standin: ChildProcess;
let service = "";
let address: { origin: string; token: string };
let launched: Launched;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-sign-in-ended-"));
    const run = join(tmp, "run");
    mkdirSync(run, { mode: 0o700 });
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--idle-exit", "120"], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    const bin = join(tmp, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\n(exec ${PYTHON} -c 'import sys,urllib.request; urllib.request.urlopen(sys.argv[1]).read()' "$1" >/dev/null 2>&1 &)\nexit 0\n`);
    chmodSync(join(bin, "xdg-open"), 0o755);
    const env: NodeJS.ProcessEnv = { ...process.env, PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`, MIVO_SHELL: "browser", MIVO_PLATFORM: "sim", XDG_DATA_HOME: join(tmp, "data"), XDG_RUNTIME_DIR: run, HOME: tmp, MIVO_CALLBACK_PORTS: "0" };
    for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT", "MIVO_SIM"]) delete env[k];
    program = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    const m = await line_of(program, "stderr", /\[mivo\] window main: (http:\/\/127\.0\.0\.1:\d+)\/index\.html\?window=main#token=([0-9a-f]+)/, "window line");
    address = { origin: m[1]!, token: m[2]! };
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 760 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    for (const child of [program, standin]) {
        if (child && child.exitCode === null) {
            child.kill("SIGTERM");
            await new Promise((ok) => child.once("exit", ok));
        }
    }
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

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
