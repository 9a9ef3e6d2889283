// A dictation that fails says what failed, on the pill and on the main page's Dictation screen,
// against the real program (browser shell, simulated machine), the local service stand-in and the
// project's speech-to-text peer: a peer that closes at once, one that sends what cannot be read, one
// that sends more than a dictation holds and one that never answers; then the microphone goes away
// and the next press finds none. The stand-in cannot transcribe the kept sound again, so each
// failure ends on the pill's card. A program whose key hooks cannot be installed (no X display)
// says so on the Dictation screen, and its switches and "Add a trigger" say why they wait.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { dictation_machine, open_watching, trigger_presses } from "./dictation_machine";
import { line_of, MIVO, Program } from "./program";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));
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

let tmp: string;
let peer: ChildProcess | undefined;
let standin: ChildProcess | undefined;
let service = "";
let launched: Launched;
let context: BrowserContext;

function stop(child: ChildProcess | undefined): Promise<unknown> {
    if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    child.kill("SIGTERM");
    return new Promise((ok) => child.once("exit", ok));
}

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-dictation-failures-"));
    writeFileSync(join(tmp, "peer.json"), JSON.stringify(PEER));
    peer = spawn(PYTHON, [join(root, "tools/stt_peer/stt_peer.py"), "--engine", "soniox", "--script", join(tmp, "peer.json"), "--log", join(tmp, "peer.jsonl"), "--port-file", join(tmp, "peer-port")], { stdio: "ignore" });
    let port = "";
    for (let i = 0; i < 1000 && !port; i++) {
        if (existsSync(join(tmp, "peer-port"))) port = readFileSync(join(tmp, "peer-port"), "utf8").trim();
        else await new Promise((ok) => setTimeout(ok, 20));
    }
    // The stand-in holds the kept sound but hears nothing in it again.
    writeFileSync(join(tmp, "standin.json"), JSON.stringify({ config: { againHeard: "" } }));
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--script", join(tmp, "standin.json"), "--idle-exit", "180", "--dictation", "--stt", `ws://127.0.0.1:${port}/stream`], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await Promise.all([stop(peer), stop(standin)]);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

/// A page of the program, signed in against the stand-in; it keeps every text that `selector` showed.
const open = (url: string, selector: string) => open_watching(context, url, service, "failures-token", selector);

const said = (page: Page) => page.evaluate(() => (window as unknown as { said: string[] }).said);

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("a dictation that fails, against the program", () => {
    it("the pill and the Dictation screen say what failed: the speech service's four ways, then no microphone", async () => {
        const program = await Program.start(MACHINE);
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
        const home = mkdtempSync(join(tmpdir(), "mivo-no-keys-"));
        mkdirSync(join(home, "run"), { mode: 0o700 });
        const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: "linux", XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: join(home, "run"), HOME: home, MIVO_CALLBACK_PORTS: "0" };
        for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "MIVO_BROWSER_PORT", "MIVO_SIM", "PULSE_SERVER"]) delete env[k];
        const program = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
        let stderr = "";
        program.stderr!.on("data", (c: Buffer) => (stderr += c.toString()));
        try {
            const m = await line_of(program, "stderr", /\[mivo\] window main: (http:\/\/127\.0\.0\.1:\d+\/index\.html\?window=main#token=[0-9a-f]+)/, "window line");
            const main = await open(m[1]!, ".state.lead");
            onTestFailed(() => keep_screenshot(main, "dictation-no-keys"));
            await main.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { arm_refused: string | null } } }).__mivo_page?.dictation.arm_refused !== null, null, { timeout: 20_000 });
            await main.click('nav [data-screen="dictation"]');
            await main.waitForSelector('.state.lead[data-state="no-keys"]');
            expect(await main.textContent(".state.lead")).toBe("Dictation cannot start: Mivo runs without a display here, so it cannot hear the keys pressed in other programs.");
            expect(await main.$$eval("input.switch", (s) => s.map((e) => (e as HTMLInputElement).disabled))).toEqual([true, true, true]);
            expect(await main.textContent("#dict-unavailable")).toBe("These settings are unavailable until Mivo can hear the keys that start dictation.");
            expect(await main.isDisabled('[data-act="choose"]')).toBe(true);
            expect(await main.textContent("#add-unavailable")).toBe("These settings are unavailable until Mivo can hear the keys that start dictation.");
            expect(stderr).toContain("the key hooks could not be installed: there is no X display");
            await main.close();
        } finally {
            await stop(program);
            rmSync(home, { recursive: true, force: true });
        }
    }, 60_000);
});
