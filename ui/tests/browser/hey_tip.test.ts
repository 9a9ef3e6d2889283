// The built main page in Chromium over the page-only harness, on a controlled page clock: a pasted
// dictation is followed 1000 ms later by the conversation tip, naming a recent meeting; once the pill
// showed it, it is not offered again the same day.
import type { BrowserContext, Route } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness, type Answer } from "./harness";

const SERVICE = "http://service.test";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 520, height: 640 }, (c, b) => {
    context = c;
    base = b;
});

describe.skipIf(!have_chromium())("the conversation tip in Chromium", () => {
    it("follows a pasted dictation by 1000 ms, and once shown waits a day", async () => {
        const answers: Record<string, Answer> = {
            "plugin:capture|capture_status": { ok: { recording: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            dictate_arm: { ok: true },
            dictation_deliver: { ok: { outcome: "pasted", waitMs: 5 } },
            dictation_unsent: { ok: { deletes: [], unsent: [], nextDueMs: null } },
        };
        const meetings: string[] = [];
        const h = await Harness.open(context, `${base}/index.html`, answers, { "mivo.session": JSON.stringify({ token: "t1", user: { id: "u1" } }) }, async (page) => {
            await page.clock.install();
            await page.addInitScript((svc) => ((window as unknown as { __MIVO_API_BASE__: string }).__MIVO_API_BASE__ = svc), SERVICE);
            await page.route(`${SERVICE}/**`, async (route: Route) => {
                const path = new URL(route.request().url()).pathname;
                if (path === "/v1/recordings") meetings.push(path);
                const body = path === "/v1/me" ? { user: { id: "u1" }, dictation: true } : path === "/v1/recordings" ? [{ title: "Quarterly plan" }] : path === "/v1/dictation/clean" ? { text: "Done." } : {};
                await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
            });
        });
        onTestFailed(() => keep_screenshot(h.page, "hey-tip"));
        await h.until(() => h.calls("dictate_triggers").length > 0, "the arming");
        const dictate = async (id: number) => {
            await h.fire("dictate-pressed", { id });
            await h.fire("dictate-final", { id, text: "done", language: "en", releasedAt: await h.page.evaluate(() => Date.now()) });
            await h.until(() => h.calls("dictate_settled").some((m) => m.args?.id === id), `the settle of ${id}`);
        };
        await h.page.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 100);
        await dictate(1);
        await h.page.clock.runFor(900);
        expect(h.emits("mivo://pill-tip")).toHaveLength(0);
        await h.page.clock.runFor(100);
        await h.until(() => h.emits("mivo://pill-tip").length > 0, "the tip");
        expect(h.emits("mivo://pill-tip")[0]!.payload).toEqual({ say: "“Hey Mivo, what did we agree in Quarterly plan?”", key: "Ctrl + Win" });
        expect(meetings).toHaveLength(1);
        // The pill took it.
        await h.fire("mivo://pill-act", { act: "tip_shown" });
        expect(JSON.parse((await h.page.evaluate(() => localStorage.getItem("mivo.desktop.hey.tip")))!)).toMatchObject({ shown: 1, closed: false, used: false });
        await dictate(2);
        await h.page.clock.runFor(2000);
        expect(h.emits("mivo://pill-tip")).toHaveLength(1);
        await h.page.close();
    });
});
