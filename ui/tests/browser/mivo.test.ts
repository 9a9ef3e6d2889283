// The real program with the browser shell and the simulated machine: its embedded pages in Chromium,
// talking to it over its bridge. A second page of the same window drives the events that the main page
// and native code send to the pill.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";

const root = resolve(import.meta.dirname, "../../..");
const MIVO = [process.env.MIVO_BIN, join(root, "build/app/mivo"), join(root, "build/src/mivo")].find((p) => p && existsSync(p));

let program: ChildProcess;
let tmp: string;
let address: { origin: string; token: string };
let launched: Launched;
let context: BrowserContext;
let stderr = "";

async function start(): Promise<void> {
    tmp = mkdtempSync(join(tmpdir(), "mivo-pages-"));
    const run = join(tmp, "run");
    mkdirSync(run, { mode: 0o700 });
    const env: NodeJS.ProcessEnv = { ...process.env, MIVO_SHELL: "browser", MIVO_PLATFORM: "sim", XDG_DATA_HOME: join(tmp, "data"), XDG_RUNTIME_DIR: run, HOME: tmp };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.MIVO_BROWSER_PORT;
    program = spawn(MIVO!, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    address = await new Promise((ok, fail) => {
        const timer = setTimeout(() => fail(new Error(`no window line from mivo: ${stderr}`)), 20_000);
        program.stderr!.on("data", (chunk: Buffer) => {
            stderr += chunk.toString();
            const m = /\[mivo\] window main: (http:\/\/127\.0\.0\.1:\d+)\/index\.html\?window=main#token=([0-9a-f]+)/.exec(stderr);
            if (m) {
                clearTimeout(timer);
                ok({ origin: m[1]!, token: m[2]! });
            }
        });
        program.on("exit", (code) => fail(new Error(`mivo ended with ${code}: ${stderr}`)));
    });
}

const url = (page: string) => `${address.origin}/${page}?window=main#token=${address.token}`;

/// A driver on the main window's bridge: listens to events and emits them as the main page would.
async function driver(): Promise<Page> {
    const page = await context.newPage();
    await page.goto(url("index.html"));
    await page.evaluate(async (token) => {
        const w = window as unknown as { got: [string, unknown][]; ws: WebSocket };
        w.got = [];
        const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
        await new Promise((ok) => (ws.onopen = ok));
        ws.send(JSON.stringify({ token }));
        for (const e of ["mivo://pill-language", "mivo://pill-mic", "mivo://pill-shown", "mivo://pill-act", "mivo://pill-copy"]) ws.send(JSON.stringify({ listen: e }));
        ws.onmessage = (m) => {
            const msg = JSON.parse(String(m.data));
            if (msg.event) w.got.push([msg.event, msg.payload]);
        };
        w.ws = ws;
        // The listens are taken in order; a command's answer tells that they were.
        ws.send(JSON.stringify({ id: 1, cmd: "early_take", args: { event: "mivo://opened" } }));
        await new Promise<void>((ok) => {
            const prev = ws.onmessage;
            ws.onmessage = (m) => {
                if (JSON.parse(String(m.data)).id === 1) {
                    ws.onmessage = prev;
                    ok();
                }
            };
        });
    }, address.token);
    return page;
}

const emit = (d: Page, event: string, payload: unknown) =>
    d.evaluate(([e, p]) => (window as unknown as { ws: WebSocket }).ws.send(JSON.stringify({ emit: e, payload: p, to: null })), [event, payload] as const);

async function got(d: Page, event: string, count = 1): Promise<unknown[]> {
    await d.waitForFunction(([e, n]) => (window as unknown as { got: [string][] }).got.filter((g) => g[0] === e).length >= n, [event, count] as const);
    return d.evaluate((e) => (window as unknown as { got: [string, unknown][] }).got.filter((g) => g[0] === e).map((g) => g[1]), event);
}

beforeAll(async () => {
    if (!MIVO || !have_chromium()) return;
    await start();
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 420, height: 520 } });
});

afterAll(async () => {
    await context?.close();
    await launched?.close();
    if (program && program.exitCode === null) {
        program.kill("SIGTERM");
        await new Promise((ok) => program.once("exit", ok));
    }
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe.skipIf(!MIVO || !have_chromium())("pages served by mivo", () => {
    it("serves the four pages from its embedded table, with the injected globals", async () => {
        const page = await context.newPage();
        for (const name of ["index.html", "pill.html", "card.html", "helper.html"]) {
            const res = await page.goto(url(name));
            expect(res?.status()).toBe(200);
            const globals = await page.evaluate(() => {
                const w = window as unknown as { __MIVO_DEVICE__: unknown; __MIVO_DISTRIBUTION__: unknown };
                let assigned: string;
                try {
                    (function () {
                        "use strict";
                        (w as { __MIVO_DISTRIBUTION__: unknown }).__MIVO_DISTRIBUTION__ = "store";
                    })();
                    assigned = "allowed";
                } catch {
                    assigned = "refused";
                }
                return { device: w.__MIVO_DEVICE__, distribution: w.__MIVO_DISTRIBUTION__, assigned };
            });
            expect(globals).toEqual({ device: {}, distribution: "direct", assigned: "refused" });
        }
        expect(await page.evaluate(() => document.documentElement.dataset.distribution)).toBe("direct");
        await page.close();
    });

    it("the pill announces itself over the bridge and follows dictation events sent through the program", async () => {
        const d = await driver();
        const pill = await context.newPage();
        onTestFailed(() => keep_screenshot(pill, "mivo-pill"));
        await pill.goto(url("pill.html"));
        expect(await got(d, "mivo://pill-language")).toEqual([{ code: "en" }]);
        expect(await got(d, "mivo://pill-mic")).toEqual([{ name: null }]);
        await pill.waitForSelector('.shape[data-kind="rest"]');
        const paint = await pill.evaluate(() => performance.getEntriesByName("first-paint")[0]?.startTime ?? null);
        console.log(`pill served by mivo: first paint ${paint === null ? "not reported" : `${paint.toFixed(1)} ms`} after navigation`);

        await emit(d, "dictate-state", { state: "opening", id: 11, at: Date.now() });
        const shown = (await got(d, "mivo://pill-shown")) as { id: number; ms: number }[];
        expect(shown[0]!.id).toBe(11);
        expect(shown[0]!.ms).toBeGreaterThanOrEqual(0);
        await emit(d, "dictate-state", { state: "listening", id: 11, at: Date.now() });
        await emit(d, "dictate-level", { level: 0.5 });
        await pill.waitForFunction(() => document.querySelectorAll(".meter i")[11]?.getBoundingClientRect().height === 11);
        await emit(d, "dictate-state", { state: "idle", id: 10 });
        await emit(d, "mivo://pill-card", { text: "kept for later", id: "c-1" });
        await emit(d, "dictate-state", { state: "writing", id: 11 });
        await pill.waitForSelector('.shape[data-kind="card"]');
        await pill.click("button.copy");
        expect(await got(d, "mivo://pill-copy")).toEqual([{ id: "c-1", text: "kept for later" }]);
        expect(await got(d, "mivo://pill-act")).toEqual([{ act: "copy" }]);
        await pill.close();
        await d.close();
    });
});
