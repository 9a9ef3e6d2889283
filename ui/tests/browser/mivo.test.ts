// The real program with the browser shell and the simulated machine: its embedded pages in Chromium,
// talking to it over its bridge. A second page of the same window drives the events that the main page
// and native code send to the pill.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, realpathSync } from "node:fs";
import { join, resolve } from "node:path";
import type { BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { DIST, have_chromium, keep_screenshot, launch, WINDOWS_UA, type Launched } from "./chromium";
import { Driver, MIVO, Program } from "./program";
import { TABLES } from "../support/tables";

const ROOT = resolve(import.meta.dirname, "../../..");
let program: Program;
let launched: Launched;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !have_chromium()) return;
    program = await Program.start();
    launched = await launch();
    context = await launched.browser.newContext({ userAgent: WINDOWS_UA, viewport: { width: 420, height: 520 } });
});

afterAll(async () => {
    await context?.close();
    await launched?.close();
    await program?.stop();
});

describe.skipIf(!MIVO || !have_chromium())("pages served by mivo", () => {
    it("serves the four pages from its embedded table, with the injected globals", async () => {
        const page = await context.newPage();
        for (const name of ["index.html", "pill.html", "card.html", "helper.html"]) {
            const res = await page.goto(await program.page_url(name));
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

    it("serves each language's table as a script, and a page speaks the language stored for it", async () => {
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "mivo-main-de"));
        await page.goto(await program.page_url("index.html"));
        const chunks = readdirSync(join(DIST, "assets")).filter((f) => f.startsWith("lang-"));
        expect(chunks.length).toBe(21);
        const served = await page.evaluate(async (names) => {
            const out: string[] = [];
            for (const n of names) {
                const r = await fetch(`/assets/${n}`);
                out.push(`${r.status} ${r.headers.get("content-type")}`);
            }
            return out;
        }, chunks);
        expect(new Set(served)).toEqual(new Set(["200 text/javascript; charset=utf-8"]));
        await page.evaluate(() => localStorage.setItem("lang", "de"));
        try {
            const tables: string[] = [];
            page.on("response", (r) => {
                const path = new URL(r.url()).pathname;
                if (path.startsWith("/assets/lang-")) tables.push(`${path.replace(/-[A-Za-z0-9_-]{8}\.js$/, "")} ${r.status()}`);
            });
            await page.reload();
            await page.waitForFunction(() => (document.getElementById("app")?.textContent ?? "") !== "");
            expect(tables).toEqual(["/assets/lang-de 200"]);
            expect(await page.evaluate(() => document.documentElement.lang)).toBe("de");
            await page.waitForFunction(() => document.getElementById("app")!.textContent!.includes("Bei Mivo anmelden"), null, { timeout: 10_000 });
        } finally {
            await page.evaluate(() => localStorage.removeItem("lang"));
            await page.close();
        }
    });

    it("the pill announces itself over the bridge and follows dictation events sent through the program", async () => {
        const d = await Driver.open(context, program, ["mivo://pill-language", "mivo://pill-mic", "mivo://pill-shown", "mivo://pill-act", "mivo://pill-copy"]);
        const pill = await context.newPage();
        onTestFailed(() => keep_screenshot(pill, "mivo-pill"));
        await pill.goto(await program.page_url("pill.html"));
        expect(await d.got("mivo://pill-language")).toEqual([{ code: "en" }]);
        expect(await d.got("mivo://pill-mic")).toEqual([{ name: null }]);
        await pill.waitForSelector('.shape[data-kind="rest"]');
        const paint = await pill.evaluate(() => performance.getEntriesByName("first-paint")[0]?.startTime ?? null);
        console.log(`pill served by mivo: first paint ${paint === null ? "not reported" : `${paint.toFixed(1)} ms`} after navigation`);

        await d.emit("dictate-state", { state: "opening", id: 11, at: Date.now() });
        const shown = (await d.got("mivo://pill-shown")) as { id: number; ms: number }[];
        expect(shown[0]!.id).toBe(11);
        expect(shown[0]!.ms).toBeGreaterThanOrEqual(0);
        await d.emit("dictate-state", { state: "listening", id: 11, at: Date.now() });
        await d.emit("dictate-level", { level: 0.5 });
        await pill.waitForFunction(() => document.querySelectorAll(".meter i")[11]?.getBoundingClientRect().height === 11);
        await d.emit("dictate-state", { state: "idle", id: 10 });
        await d.emit("mivo://pill-card", { text: "kept for later", id: "c-1" });
        await d.emit("dictate-state", { state: "writing", id: 11 });
        await pill.waitForSelector('.shape[data-kind="card"]');
        await pill.click("button.copy");
        expect(await d.got("mivo://pill-copy")).toEqual([{ id: "c-1", text: "kept for later" }]);
        expect(await d.got("mivo://pill-act")).toEqual([{ act: "copy" }]);
        await pill.close();
        await d.page.close();
    });

    it("a page whose program was started again on the same port joins the new program when given its address", async () => {
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "mivo-restarted"));
        await page.goto(await program.page_url("index.html"));
        await page.waitForSelector('[data-provider="google"]', { timeout: 15_000 });
        const before = new URL(await program.window_url("main"));
        await program.stop();
        await page.waitForSelector(".lone.gone", { timeout: 10_000 });
        // The same port, a new token: only the part after "#" of the tab's address changes.
        program = await Program.start({ port: Number(before.port) });
        const after = new URL(await program.window_url("main"));
        expect(after.port).toBe(before.port);
        expect(after.hash).not.toBe(before.hash);
        await page.evaluate((hash) => (location.hash = hash), after.hash);
        await page.waitForSelector('[data-provider="google"]', { timeout: 15_000 });
        expect(await page.$(".lone.gone")).toBeNull();
        await page.close();
    }, 60_000);
    it("a day that cannot start on a machine without a microphone says so in the page's sentence, in English and German, never the program's text", async () => {
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "mivo-allday-no-mic"));
        const service = "http://service.test";
        await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), service);
        await page.route(`${service}/**`, (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}", headers: { "access-control-allow-origin": "*" } }));
        try {
            for (const lang of ["en", "de"] as const) {
                await page.goto(await program.page_url("index.html"));
                await page.evaluate((l) => {
                    localStorage.setItem("mivo.session", JSON.stringify({ token: "t1", user: { id: "u1", name: "Ana" } }));
                    localStorage.setItem("lang", l);
                }, lang);
                await page.reload();
                await page.click('nav [data-screen="allday"]');
                await page.click('[data-act="allday-start"]');
                const shown = await page.waitForSelector(".day-card .error", { timeout: 10_000 });
                expect(await shown.textContent()).toBe(TABLES[lang].allDayNoMic);
                expect(await page.evaluate(() => document.body.innerText)).not.toMatch(/windows-no-mic|permission denied/);
                expect(await page.$('.day-card .state[data-state="off"]')).not.toBeNull();
            }
        } finally {
            await page.evaluate(() => localStorage.clear());
            await page.close();
        }
    });

    it("gives every page its build label: the version and the commit of this tree, a release build's only when the tree holds no changes", async () => {
        const expected = tree_label();
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "mivo-build-label"));
        const labels: unknown[] = [];
        for (const name of ["pill.html", "card.html", "helper.html"]) {
            await page.goto(await program.page_url(name));
            labels.push(await page.evaluate(() => (window as unknown as { __MIVO_BUILD__?: unknown }).__MIVO_BUILD__));
        }
        expect(labels).toEqual([expected.label, expected.label, expected.label]);
        // The main page goes by it: a release build reports a failure to the service, any other build
        // writes it to the console.
        const service = "http://service.test";
        const diags: unknown[] = [];
        const console_lines: string[] = [];
        await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), service);
        await page.route(`${service}/**`, async (route) => {
            if (new URL(route.request().url()).pathname === "/v1/diag") diags.push(route.request().postDataJSON());
            await route.fulfill({ status: 200, contentType: "application/json", body: "{}", headers: { "access-control-allow-origin": "*" } });
        });
        page.on("console", (m) => console_lines.push(m.text()));
        await page.goto(await program.page_url("index.html"));
        await page.waitForFunction(() => !!(window as unknown as { __mivo_page?: unknown }).__mivo_page);
        expect(await page.evaluate(() => (window as unknown as { __MIVO_BUILD__?: unknown }).__MIVO_BUILD__)).toBe(expected.label);
        await page.evaluate(() => (window as unknown as { __mivo_page: { report(p: string, e: unknown): void } }).__mivo_page.report("label_probe", new Error("a probe")));
        if (expected.release) {
            const probe = () => diags.find((d) => (d as { kind?: unknown }).kind === "label_probe");
            await expect.poll(probe, { timeout: 5000 }).toBeTruthy();
            expect(probe()).toMatchObject({ kind: "label_probe", build: expected.label });
        } else {
            await expect.poll(() => console_lines.some((l) => l.includes("[mivo] label_probe: a probe")), { timeout: 5000 }).toBe(true);
            expect(diags).toEqual([]);
        }
        await page.close();
    });
});

/// The label this tree gives: the version, "-" and the commit's first eight digits; "-dirty" after
/// them when git sees changes, "-dev" in place of the commit without a checkout of its own.
function tree_label(): { label: string; release: boolean } {
    // The one version, as the project sets it.
    const version = /project\(mivo VERSION ([0-9.]+)/.exec(readFileSync(join(ROOT, "CMakeLists.txt"), "utf8"))![1]!;
    const git = (...args: string[]) => execFileSync("git", ["-C", ROOT, ...args], { encoding: "utf8" }).trim();
    let top = "";
    try {
        top = git("rev-parse", "--show-toplevel");
    } catch {
        top = "";
    }
    if (!existsSync(join(ROOT, ".git")) || top === "" || realpathSync(top) !== realpathSync(ROOT)) return { label: `${version}-dev`, release: false };
    const head = git("rev-parse", "HEAD");
    const changed = git("--no-optional-locks", "status", "--porcelain") !== "";
    return { label: `${version}-${head.slice(0, 8)}${changed ? "-dirty" : ""}`, release: !changed };
}
