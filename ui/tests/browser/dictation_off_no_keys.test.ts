// A program whose key hooks cannot be installed (no X display), signed in to an account with
// dictation off, against the real program and the local service stand-in: the Dictation screen gives
// the machine's reason first, then the account's, and so do the notes on why its switches wait.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { open_watching } from "./dictation_machine";
import { line_of, MIVO } from "./program";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));

let tmp: string;
let standin: ChildProcess | undefined;
let program: ChildProcess | undefined;
let service = "";
let launched: Launched;
let context: BrowserContext;
let stderr = "";
let url = "";

function stop(child: ChildProcess | undefined): Promise<unknown> {
    if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    child.kill("SIGTERM");
    return new Promise((ok) => child.once("exit", ok));
}

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-dictation-off-"));
    // The account's profile has no dictation.
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--idle-exit", "120"], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    mkdirSync(join(tmp, "run"), { mode: 0o700 });
    const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: "linux", XDG_DATA_HOME: join(tmp, "data"), XDG_RUNTIME_DIR: join(tmp, "run"), HOME: tmp, MIVO_CALLBACK_PORTS: "0" };
    for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT", "MIVO_SIM", "PULSE_SERVER"]) delete env[k];
    program = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    program.stderr!.on("data", (c: Buffer) => (stderr += c.toString()));
    url = (await line_of(program, "stderr", /\[mivo\] window main: (http:\/\/127\.0\.0\.1:\d+\/index\.html\?window=main#token=[0-9a-f]+)/, "window line"))[1]!;
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await Promise.all([stop(program), stop(standin)]);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("dictation off for the account on a machine whose keys cannot be heard", () => {
    it("the Dictation screen says the machine's reason first, then that dictation is off for the account", async () => {
        const main = await open_watching(context, url, service, "off-token", ".state.lead");
        onTestFailed(() => keep_screenshot(main, "dictation-off-no-keys"));
        await main.waitForSelector("nav.tabs", { timeout: 15_000 });
        await main.click('nav [data-screen="dictation"]');
        await main.waitForSelector('.state.lead[data-state="no-keys"]', { timeout: 10_000 });
        expect(await main.textContent(".state.lead")).toBe(
            "Dictation cannot start: Mivo runs without a display here, so it cannot hear the keys pressed in other programs. Dictation is off for this account.",
        );
        // One reason in the box, the machine's; the line above already says that the account's is off.
        expect(await main.textContent("#dict-unavailable")).toBe("These settings are unavailable until Mivo can hear the keys that start dictation.");
        expect(await main.$$eval("input.switch", (s) => s.map((e) => (e as HTMLInputElement).disabled))).toEqual([true, true, true]);
        // The account's dictation stays off: nothing was armed for it.
        expect(await main.evaluate(() => (window as unknown as { __mivo_page: { dictation: { wanted: boolean; armed: boolean } } }).__mivo_page.dictation)).toMatchObject({ wanted: false, armed: false });
        expect(stderr).toContain("the key hooks could not be installed: there is no X display");
        await main.close();
    }, 60_000);
});
