// A program whose key hooks cannot be installed (no X display), signed in to an account with
// dictation off, against the real program and the local service stand-in: the Dictation screen gives
// the machine's reason first, then the account's, and so do the notes on why its switches wait.
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { open_watching } from "./dictation_machine";
import { MIVO, Program, PYTHON, Stage } from "./program";

let stage: Stage | undefined;
let program: Program;
let service = "";
let url = "";
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-dictation-off");
    // The account's profile has no dictation.
    service = await stage.standin();
    program = await stage.program({ platform: "linux", home: stage.tmp, env: { MIVO_CALLBACK_PORTS: "0" } });
    url = await program.window_url("main");
    context = await stage.chromium({ width: 900, height: 900 });
}, 60_000);

afterAll(() => stage?.end());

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
        expect(program.stderr).toContain("the key hooks could not be installed: there is no X display");
        await main.close();
    }, 60_000);
});
