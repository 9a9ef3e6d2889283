// The dictation screen with 50 000 dictations in the journal, against the real program (browser
// shell, simulated machine), the local service stand-in and the project's speech-to-text peer: the
// first rows show soon after the tab is pressed, a dictation made while the screen shows appears at
// once, and the oldest dictation can be reached (by moving the window, and by searching).
// The page reads the history once in the background after it opens, so the first rows come from
// what it holds and the tab's own reading only brings them up to date.
// The journal is written here in one go; the program reads it as it would any other.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { line_of, MIVO } from "./program";

const root = resolve(import.meta.dirname, "../../..");
const PYTHON = [process.env.MIVO_PYTHON, "/usr/bin/python3"].find((p) => p && existsSync(p));
const COUNT = 50_000;
/// Goals: the first rows after the tab is pressed; a new dictation after its final text. The test
/// prints the figures beside them and fails only well above them (a test machine may be busy):
/// before the window, the first rows took over a minute and a new dictation never showed.
const FIRST_ROWS_MS = 300;
const NEW_ROW_MS = 100;
const FIRST_ROWS_LIMIT_MS = 1500;
const NEW_ROW_LIMIT_MS = 1000;
const HEARD = "a brand new dictation";

// Ctrl + Win held for a second every four seconds: once the page has armed dictation and shows the
// screen, the next press is the dictation the test waits for.
const PRESSES = Array.from({ length: 30 }, (_, i) => 8 + 4 * i).flatMap((at) => [
    { at, key: "ctrl-left", down: true },
    { at, key: "win-left", down: true },
    { at: at + 1, key: "win-left", down: false },
    { at: at + 1, key: "ctrl-left", down: false },
]);

let tmp: string;
let program: ChildProcess;
let standin: ChildProcess;
let peer: ChildProcess;
let service = "";
let origin = "";
let token = "";
let launched: Launched;
let context: BrowserContext;

/// 50 000 dictations, one line each, a minute apart and ending an hour ago; the oldest alone says "aardvark".
function journal(): string {
    const end = Date.now() - 3_600_000;
    const lines: string[] = [];
    for (let i = 0; i < COUNT; i++) {
        const at = new Date(end - (COUNT - 1 - i) * 60_000).toISOString();
        const said = i === 0 ? "the aardvark came first" : `dictation number ${i}`;
        lines.push(`{"id":"d-${i}","at":"${at}","said":"${said}","text":"${said}.","language":"en","app":"notes","bundle":"notes.exe"}`);
    }
    return lines.join("\n") + "\n";
}

function stop(child: ChildProcess | undefined): Promise<unknown> {
    if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    child.kill("SIGTERM");
    return new Promise((ok) => child.once("exit", ok));
}

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    tmp = mkdtempSync(join(tmpdir(), "mivo-history-scale-"));
    const run = join(tmp, "run");
    mkdirSync(run, { mode: 0o700 });
    const data = join(tmp, "data", "app.mivo.desktop");
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, "dictations.jsonl"), journal());
    // The speech-to-text peer answers every finish with the same words.
    const peer_dir = join(tmp, "peer");
    mkdirSync(peer_dir);
    writeFileSync(join(peer_dir, "script.json"), JSON.stringify({ on_finish: [{ tokens: [{ text: HEARD, is_final: true, language: "en" }, { text: "<fin>", is_final: true }] }] }));
    peer = spawn(PYTHON, [join(root, "tools/stt_peer/stt_peer.py"), "--engine", "soniox", "--script", join(peer_dir, "script.json"), "--log", join(peer_dir, "peer.jsonl"), "--port-file", join(peer_dir, "port")], { stdio: "ignore" });
    let peer_port = "";
    for (let i = 0; i < 1000 && !peer_port; i++) {
        if (existsSync(join(peer_dir, "port"))) peer_port = readFileSync(join(peer_dir, "port"), "utf8").trim();
        else await new Promise((ok) => setTimeout(ok, 20));
    }
    standin = spawn(PYTHON, [join(root, "tools/standin/standin.py"), "--store", join(tmp, "service"), "--idle-exit", "120", "--dictation", "--stt", `ws://127.0.0.1:${peer_port}/stream`], { stdio: ["ignore", "pipe", "pipe"] });
    service = `http://127.0.0.1:${(await line_of(standin, "stdout", /standin listening on 127\.0\.0\.1:(\d+)/, "stand-in line"))[1]}`;
    const machine = join(tmp, "machine.json");
    writeFileSync(
        machine,
        JSON.stringify({
            inputs: [{ id: "mic-1", name: "Desk microphone", rate: 48000, channels: 1, signal: { tone: 440, dbfs: -20 } }],
            outputs: [{ id: "spk-1", name: "Speakers", rate: 48000, channels: 2, signal: { silence: true } }],
            defaultInput: "mic-1",
            defaultOutput: "spk-1",
            events: PRESSES,
        }),
    );
    const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: "sim", MIVO_SIM: machine, XDG_DATA_HOME: join(tmp, "data"), XDG_RUNTIME_DIR: run, HOME: tmp, MIVO_CALLBACK_PORTS: "0" };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.MIVO_BROWSER_PORT;
    program = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    const m = await line_of(program, "stderr", /\[mivo\] window main: (http:\/\/127\.0\.0\.1:\d+)\/index\.html\?window=main#token=([0-9a-f]+)/, "window line");
    origin = m[1]!;
    token = m[2]!;
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 900, height: 900 } });
}, 60_000);

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await Promise.all([stop(program), stop(standin), stop(peer)]);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function open_main(): Promise<Page> {
    const page = await context.newPage();
    await page.addInitScript((base) => {
        localStorage.setItem("mivo.session", JSON.stringify({ token: "scale-token", user: { id: "u1", name: "Tester" } }));
        (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = base;
        // When each dictation row first showed, by its id, and when each final text reached the page
        // (noted before the page's own handler runs).
        const w = window as unknown as { shown: Record<string, number>; finals: Record<string, number>; WebSocket: typeof WebSocket };
        w.shown = {};
        w.finals = {};
        new MutationObserver(() => {
            for (const li of document.querySelectorAll<HTMLElement>("li[data-id]")) w.shown[li.dataset.id!] ??= Date.now();
        }).observe(document, { childList: true, subtree: true });
        const Native = w.WebSocket;
        w.WebSocket = class extends Native {
            constructor(url: string | URL, protocols?: string | string[]) {
                super(url, protocols);
                this.addEventListener("message", (m) => {
                    const at = Date.now();
                    const msg = typeof m.data === "string" && m.data.includes('"dictate-final"') ? JSON.parse(m.data) : null;
                    if (msg?.event === "dictate-final" && typeof msg.payload?.historyId === "string") w.finals[msg.payload.historyId] ??= at;
                });
            }
        };
    }, service);
    await page.goto(`${origin}/index.html?window=main#token=${token}`);
    await page.waitForFunction(() => (window as unknown as { __mivo_page?: { dictation: { armed: boolean } } }).__mivo_page?.dictation.armed === true, null, { timeout: 20_000 });
    return page;
}

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("the dictation screen with 50 000 dictations", () => {
    it("shows its first rows at once, a new dictation as soon as it is heard, and reaches the oldest", async () => {
        const page = await open_main();
        onTestFailed(() => keep_screenshot(page, "history-scale"));

        // The page reads the history in the background once it has opened, so the tab shows it at once.
        await page.waitForFunction(() => ((window as unknown as { __mivo_page: { history: unknown[] } }).__mivo_page.history.length ?? 0) >= 50_000, null, { timeout: 30_000 });
        // A person presses the tab a moment later, not in the instant the reading ends.
        await page.waitForTimeout(1000);
        const clicked = await page.evaluate(() => {
            const t = Date.now();
            document.querySelector<HTMLElement>('nav [data-screen="dictation"]')!.click();
            return t;
        });
        await page.waitForSelector('li[data-id="d-49999"]', { timeout: 30_000 });
        const first = (await page.evaluate(() => (window as unknown as { shown: Record<string, number> }).shown["d-49999"]!)) - clicked;
        console.log(`first rows ${first} ms after the click (goal <= ${FIRST_ROWS_MS} ms)`);
        expect(first).toBeLessThanOrEqual(FIRST_ROWS_LIMIT_MS);
        expect(await page.locator("li[data-id]").count()).toBeLessThanOrEqual(100);
        // (A dictation made before the screen showed may be among them already.)
        expect(await page.textContent('[data-window="top"] .range')).toMatch(/^1–100 of 50,00\d$/);

        // The next press while the screen shows: its row appears from the final text. (Finals that
        // came before the screen showed are not counted.)
        await page.evaluate(() => ((window as unknown as { finals: object }).finals = {}));
        await page.waitForFunction(() => Object.keys((window as unknown as { finals: object }).finals).length > 0, null, { timeout: 30_000 });
        const [id, heard_at] = Object.entries(await page.evaluate(() => (window as unknown as { finals: Record<string, number> }).finals))[0]!;
        await page.waitForSelector(`li[data-id="${id}"]`, { timeout: 5_000 });
        const delay = (await page.evaluate((i) => (window as unknown as { shown: Record<string, number> }).shown[i]!, id)) - heard_at;
        console.log(`new dictation shown ${delay} ms after its final text reached the page (goal <= ${NEW_ROW_MS} ms)`);
        expect(delay).toBeLessThanOrEqual(NEW_ROW_LIMIT_MS);
        expect(await page.textContent(`li[data-id="${id}"] .text`)).toContain(HEARD);
        expect(await page.locator("li[data-id]").first().getAttribute("data-id")).toBe(id);

        // The oldest: at the far end of the window's moves, and found by a search over all of them.
        await page.click('[data-window="bottom"] [data-act="history-oldest"]');
        await page.waitForSelector('li[data-id="d-0"]');
        expect(await page.textContent('li[data-id="d-0"] .text')).toBe("the aardvark came first.");
        await page.click('[data-window="top"] [data-act="history-newest"]');
        await page.waitForSelector('li[data-id="d-49999"]');
        await page.fill("input.history-search", "aardvark");
        await page.waitForSelector('li[data-id="d-0"]');
        expect(await page.locator("li[data-id]").count()).toBe(1);
        await page.close();
    }, 90_000);
});
