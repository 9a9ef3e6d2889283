// A person who signs in for the first time can dictate at once: the main page served by the real
// program (browser shell, simulated machine) loads signed out, signs in, arms dictation, and the
// simulated machine's Ctrl + Win press ends in "dictate-final" on the page with the local
// speech-to-text peer's text. The sign-in's browser round trip is answered here (the program's
// loopback listener is left alone), and so is the service.
import type { BrowserContext, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from "vitest";
import { have_chromium, keep_screenshot } from "./chromium";
import { dictation_machine, trigger_presses } from "./dictation_machine";
import { Driver, MIVO, Program, PYTHON, Stage } from "./program";

const SERVICE = "http://service.test";
// Ctrl + Win held for a second every 2.5 s: the presses before the page armed dictation go unheard.
const PRESSES = trigger_presses(36, 2.5);
const MACHINE = dictation_machine(PRESSES);

let stage: Stage | undefined;
let peer_port = 0;
let program: Program;
let context: BrowserContext;

beforeAll(async () => {
    if (!MIVO || !PYTHON || !have_chromium()) return;
    stage = Stage.make("mivo-first-signin");
    peer_port = await stage.peer({ on_finish: [{ tokens: [{ text: "hello world", is_final: true, language: "en" }, { text: "<fin>", is_final: true }] }] });
    program = await stage.program({ machine: MACHINE });
    context = await stage.chromium({ width: 520, height: 720 });
}, 60_000);

afterAll(() => stage?.end());

describe.skipIf(!MIVO || !PYTHON || !have_chromium())("dictation from the first sign-in, against the program", () => {
    it("a page that loaded signed out arms at the sign-in, and a Ctrl + Win press ends in dictate-final on the page", async () => {
        const d = await Driver.open(context, program, ["dictate-pressed", "dictate-final", "dictate-failed"]);
        const page = await context.newPage();
        onTestFailed(() => keep_screenshot(page, "first-sign-in"));
        await page.addInitScript((svc) => {
            localStorage.removeItem("mivo.session");
            (window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc;
        }, SERVICE);
        await page.route(`${SERVICE}/**`, async (route: Route) => {
            const path = new URL(route.request().url()).pathname;
            const json = (body: unknown) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
            if (path === "/v1/me") return json({ user: { id: "u1" }, dictation: true });
            if (path === "/v1/dictation/key") return json({ engine: "soniox", key: "page-key", url: `ws://127.0.0.1:${peer_port}/stream` });
            return json({});
        });
        // The page's bridge goes to the program, but for the sign-in, whose answer comes from here.
        await page.routeWebSocket(/\/bridge\?window=main$/, (ws) => {
            const server = ws.connectToServer();
            ws.onMessage((text) => {
                const m = JSON.parse(String(text)) as { id?: number; cmd?: string };
                if (m.cmd === "sign_in") ws.send(JSON.stringify({ id: m.id, ok: { token: "first-token", user: { id: "u1", name: "Tester" }, adopted: 0 } }));
                else server.send(text);
            });
            server.onMessage((text) => ws.send(text));
        });
        await page.goto(await program.page_url("index.html"));
        const dictation = () => page.evaluate(() => {
            const d = (window as unknown as { __mivo_page: { dictation: { armed: boolean; wanted: boolean; outcomes: string[] } } }).__mivo_page.dictation;
            return { armed: d.armed, wanted: d.wanted, outcomes: [...d.outcomes] };
        });
        await page.waitForSelector('[data-provider="google"]', { timeout: 15_000 });
        expect(await dictation()).toEqual({ armed: false, wanted: false, outcomes: [] });

        await page.click('[data-provider="google"]');
        await page.waitForFunction(() => (window as unknown as { __mivo_page: { dictation: { armed: boolean } } }).__mivo_page.dictation.armed, null, { timeout: 15_000 });
        const final = ((await d.got("dictate-final", 1, 30_000)) as { id: number; text: string }[])[0]!;
        expect(final.text).toBe("hello world");
        // The press was the main trigger, named as the settings name it.
        const pressed = (await d.seen("dictate-pressed")) as { id: number; source: string }[];
        expect(pressed.find((p) => p.id === final.id)).toMatchObject({ source: "ctrl-win" });
        // The page took the final through to its delivery.
        await expect.poll(async () => (await dictation()).outcomes.length, { timeout: 15_000 }).toBeGreaterThan(0);
        expect(await d.seen("dictate-failed")).toEqual([]);
        await page.close();
        await d.page.close();
    }, 90_000);
});
