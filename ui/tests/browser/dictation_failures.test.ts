// A dictation that fails says what failed, on the pill and on the main page's Dictation screen,
// against the real program (browser shell, simulated machine), the local service stand-in and the
// project's speech-to-text peer: a peer that closes at once, one that sends what cannot be read, one
// that sends more than a dictation holds and one that never answers; then the microphone goes away
// and the next press finds none. The stand-in cannot transcribe the kept sound again, so each
// failure ends on the pill's card. A program whose key hooks cannot be installed (no X display)
// says so on the Dictation screen, and its switches and "Add a trigger" say why they wait.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { dictation_machine, open_watching, trigger_presses } from "./dictation_machine";
import { MIVO, Program, PYTHON, Stage } from "./program";

const FIN = { tokens: [{ text: "<fin>", is_final: true }] };
/// The peer's n-th connection follows the n-th entry: four that fail, then ones that answer.
const PEER = [
    { after: { "1": [] }, close: { code: 1000 } },
    { on_finish: [{ raw: "{this is no json" }] },
    { on_finish: [{ tokens: [{ text: "x".repeat(2 << 20), is_final: true }] }, FIN] },
    {},
    { on_finish: [{ tokens: [{ text: "fine words", is_final: true, language: "en" }] }, FIN] },
];
/// What the pill and the screen say of each, in order.
const SAID = [
    "The speech service closed the connection before it answered.",
    "The speech service sent an answer Mivo could not read.",
    "The speech service sent more than a dictation can hold.",
    "The speech service did not answer in time.",
    "Mivo finds no microphone on this computer.",
];
// Ctrl + Win held for a second every two seconds; the microphone goes away 21 s in (the four
// failures are over by then when the page armed within six seconds, a press's stream failing after
// at most the five seconds that its silent peer takes).
const PRESSES = trigger_presses(12, 2);
const MACHINE = dictation_machine([...PRESSES, { at: 21, device: "mic-1", event: "remove" }]);

let stage: Stage | undefined;
let service = "";
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-dictation-failures");
    const port = await stage.peer(PEER);
    // The stand-in holds the kept sound but hears nothing in it again.
    writeFileSync(join(stage.tmp, "standin.json"), JSON.stringify({ config: { againHeard: "" } }));
    service = await stage.standin(["--script", join(stage.tmp, "standin.json"), "--dictation", "--stt", `ws://127.0.0.1:${port}/stream`], 180);
    context = await stage.chromium({ width: 900, height: 900 });
}, 60_000);

afterAll(() => stage?.end());

/// A page of the program, signed in against the stand-in; it keeps every text that `selector` showed.
const open = (url: string, selector: string) => open_watching(context, url, service, "failures-token", selector);

const said = (page: Page) => page.evaluate(() => (window as unknown as { said: string[] }).said);

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a dictation that fails, against the program", () => {
    it("the pill and the Dictation screen say what failed: the speech service's four ways, then no microphone", async () => {
        const program = await Program.start({ machine: MACHINE });
        try {
            const main = await open(await program.page_url("index.html"), '[data-key="dict-trouble"]');
            onTestFailed(() => keep_screenshot(main, "dictation-failures-main"));
            await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
            await main.click('nav [data-screen="dictation"]');
            const pill = await open(await program.page_url("pill.html", "pill"), '[data-card="trouble"]');
            onTestFailed(() => keep_screenshot(pill, "dictation-failures-pill"));
            // Each in turn, on the pill and on the screen; the pill's card offers the history where
            // the sound is, or (for the microphone) nothing but its close button.
            for (const text of SAID) {
                await pill.waitForFunction((t) => (window as unknown as { said: string[] }).said.some((s) => s.includes(t)), text, { timeout: 30_000 });
                await main.waitForFunction((t) => (window as unknown as { said: string[] }).said.some((s) => s.includes(t)), text, { timeout: 10_000 });
            }
            const cards = await said(pill);
            for (const text of SAID.slice(0, 4)) expect(cards.find((c) => c.includes(text)), text).toContain("Its sound is saved.");
            expect(cards.find((c) => c.includes(SAID[4]!))).not.toContain("sound");
            expect(cards.join("\n")).not.toContain("could not make out");
            expect((await said(main)).at(-1)).toMatch(/^The dictation at .+ failed\. Mivo finds no microphone on this computer\.$/);
            await main.close();
            await pill.close();
        } finally {
            await program.stop();
        }
    }, 90_000);

    it("without an X display the Dictation screen says the key hooks could not be installed, and why its switches wait", async () => {
        const program = await Program.start({ platform: "linux", env: { MIVO_CALLBACK_PORTS: "0" } });
        try {
            const main = await open(await program.window_url("main"), ".state.lead");
            onTestFailed(() => keep_screenshot(main, "dictation-no-keys"));
            await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { arm_refused: string | null } } }).__mivo_page?.dictation.arm_refused !== null, null, { timeout: 20_000 });
            await main.click('nav [data-screen="dictation"]');
            await main.waitForSelector('.state.lead[data-state="no-keys"]');
            expect(await main.textContent(".state.lead")).toBe("Dictation cannot start: Mivo runs without a display here, so it cannot hear the keys pressed in other programs.");
            expect(await main.$$eval("input.switch", (s) => s.map((e) => (e as HTMLInputElement).disabled))).toEqual([true, true, true]);
            expect(await main.textContent("#dict-unavailable")).toBe("These settings are unavailable until Mivo can hear the keys that start dictation.");
            expect(await main.isDisabled('[data-act="choose"]')).toBe(true);
            // Said once, above the settings: the button to add a trigger names that sentence.
            expect(await main.getAttribute('[data-act="choose"]', "aria-describedby")).toBe("dict-unavailable");
            expect(program.stderr).toContain("the key hooks could not be installed: there is no X display");
            await main.close();
        } finally {
            await program.stop();
        }
    }, 60_000);
});
