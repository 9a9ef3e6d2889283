// What the program's shell gives a page, seen from Debian's Chromium with no user agent of its own:
// the global API scripts before the page's first script, the Windows surface, and the events that
// native code sends to the pill (the reset handshake, the dictation engine's states on a key press
// of the simulated machine).
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, type Launched } from "./chromium";
import { Driver, MIVO, Program } from "./program";

// Ctrl+Win held from PRESS_AT to RELEASE_AT seconds after the program's start.
const PRESS_AT = 12;
const RELEASE_AT = 14;
const MACHINE = {
    inputs: [{ id: "mic", name: "Desk Microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
    defaultInput: "mic",
    events: [
        { at: PRESS_AT, key: "ctrl-left", down: true },
        { at: PRESS_AT, key: "win-left", down: true },
        { at: RELEASE_AT, key: "win-left", down: false },
        { at: RELEASE_AT, key: "ctrl-left", down: false },
    ],
};

let program: Program;
let launched: Launched;
let context: BrowserContext;
let driver: Driver;

beforeAll(async () => {
    if (!MIVO || !have_chromium()) return;
    program = await Program.start({ machine: MACHINE });
    launched = await launch();
    // No user agent of the test's own: the browser's, as a person opening the address gets.
    context = await launched.browser.newContext({ viewport: { width: 420, height: 520 } });
    driver = await Driver.open(context, program, ["mivo://pill-reset", "dictate-state", "dictate-pressed"]);
    expect(await driver.call("dictate_arm", { on: true })).toEqual({ ok: true });
});

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await program?.stop();
});

/// Keeps the pill's shapes in the order drawn (from before its first script).
async function watch_shapes(page: Page): Promise<void> {
    await page.addInitScript(() => {
        const w = window as unknown as { shapes: string[] };
        w.shapes = [];
        new MutationObserver(() => {
            const kind = document.querySelector<HTMLElement>(".shape")?.dataset.kind;
            if (kind && kind !== w.shapes.at(-1)) w.shapes.push(kind);
        }).observe(document, { subtree: true, childList: true, attributes: true });
    });
}

const shapes = (page: Page) => page.evaluate(() => (window as unknown as { shapes: string[] }).shapes);

describe.skipIf(!MIVO || !have_chromium())("the shell's side of the pages in Chromium", () => {
    // First, so that its pill is open before the machine's keys go down.
    it("a key press of the machine goes through the engine to the pill's phases", async () => {
        expect(await driver.call("pill_shown", { on: true })).toEqual({ ok: true });
        const pill = await context.newPage();
        onTestFailed(() => keep_screenshot(pill, "shell-pill-keys"));
        await watch_shapes(pill);
        await pill.goto(await program.window_url("pill"));
        await pill.waitForSelector('.shape[data-kind="rest"]');

        const pressed = (await driver.got("dictate-pressed", 1, 30_000)) as { id: number; source: string }[];
        expect(pressed[0]!.source).toBe("ctrl-win");
        await pill.waitForFunction(() => (window as unknown as { shapes: string[] }).shapes.includes("writing"), undefined, { timeout: 20_000 });
        const states = ((await driver.seen("dictate-state")) as { state: string; id?: number }[]).map((s) => s.state);
        expect(states.slice(0, 3)).toEqual(["opening", "listening", "writing"]);
        expect(await shapes(pill)).toEqual(["rest", "opening", "listening", "writing"]);
        await pill.close();
    });

    it("every page finds the global API before its first script, and both ways share one bridge socket", async () => {
        const page = await context.newPage();
        // Each script of the page records, as the first one to run, what it finds.
        await page.route(/\/assets\/.*\.js$/, async (route) => {
            const res = await route.fetch();
            const first = `if(!window.__first_saw){const g=window.__MIVO__;window.__first_saw={global:typeof g,modules:g?Object.keys(g).sort():[],script:document.currentScript===null?"module":"classic"};}\n`;
            await route.fulfill({ response: res, body: first + (await res.text()) });
        });
        const sockets: string[] = [];
        page.on("websocket", (ws) => sockets.push(ws.url()));
        for (const name of ["pill.html", "index.html", "card.html", "helper.html"]) {
            sockets.length = 0;
            await page.goto(await program.page_url(name));
            await page.waitForFunction(() => (window as unknown as { __first_saw?: unknown }).__first_saw !== undefined);
            const saw = await page.evaluate(() => (window as unknown as { __first_saw: unknown }).__first_saw);
            expect(saw, name).toEqual({
                global: "object",
                modules: ["app", "core", "dialog", "dpi", "event", "image", "menu", "mocks", "opener", "path", "resources", "tray", "updater", "webview", "webviewWindow", "window", "windowState"],
                script: "module",
            });
        }
        // A call through the global object reaches the program over the page's own socket.
        sockets.length = 0;
        await page.goto(await program.page_url("pill.html"));
        await page.waitForSelector('.shape[data-kind="rest"]');
        const answer = await page.evaluate(() => (window as unknown as { __MIVO__: { core: { invoke(c: string, a: unknown): Promise<unknown> } } }).__MIVO__.core.invoke("early_take", { event: "mivo://none" }));
        expect(answer).toEqual([]);
        const refused = await page.evaluate(() =>
            (window as unknown as { __MIVO__: { dialog: { open(): Promise<unknown> } } }).__MIVO__.dialog.open().then(
                () => "answered",
                (e: unknown) => String(e),
            ),
        );
        expect(refused).toBe("Command plugin:dialog|open not allowed by ACL");
        expect(sockets.filter((u) => u.includes("/bridge?window=main"))).toHaveLength(1);
        await page.close();
    });

    it("the pages present the Windows surface in a browser that runs on Linux, faking nothing else", async () => {
        const page = await context.newPage();
        for (const name of ["pill.html", "index.html"]) {
            await page.goto(await program.page_url(name));
            await page.waitForFunction(() => document.documentElement.dataset.surface !== undefined);
            const seen = await page.evaluate(() => ({ surface: document.documentElement.dataset.surface, ua: navigator.userAgent, platform: navigator.platform }));
            expect(seen.surface, name).toBe("windows");
            expect(seen.ua).toContain("(Windows NT 10.0; Win64; x64)");
            expect(seen.ua).toMatch(/Chrome\/\d+/);
            expect(seen.platform).toMatch(/Linux/);
        }
        await page.close();
    });

    it("native code resets the pill, and only the pill, when it is switched off", async () => {
        expect(await driver.call("pill_shown", { on: true })).toEqual({ ok: true });
        const pill = await context.newPage();
        onTestFailed(() => keep_screenshot(pill, "shell-pill-reset"));
        await watch_shapes(pill);
        await pill.goto(await program.window_url("pill"));
        await pill.waitForSelector('.shape[data-kind="rest"]');
        await driver.emit("mivo://pill-card", { text: "kept for later", id: "c-9" }, "pill");
        await pill.waitForSelector('.shape[data-kind="card"]');

        expect(await driver.call("pill_shown", { on: false })).toEqual({ ok: false });
        await pill.waitForSelector('.shape[data-kind="rest"]');
        expect(await shapes(pill)).toEqual(["rest", "card", "rest"]);
        await driver.call("early_take", { event: "mivo://none" }); // anything sent to main has arrived by now
        expect(await driver.seen("mivo://pill-reset")).toEqual([]);
        await pill.close();
    });

});
