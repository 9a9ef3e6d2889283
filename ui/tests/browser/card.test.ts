// The call card in Chromium as its window shows it: the window is as tall as the card asks, so the
// menu must make the card taller to be reached with the pointer; the product mark carries its
// letter; the clock bar stays inside the panel's rounded corners at 100 % and 150 %.
import type { CDPSession, Page } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import type { BrowserContext } from "playwright-core";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness } from "./harness";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 404, height: 160 }, (c, b) => {
    context = c;
    base = b;
});

const OFFER = { card_subject: { ok: { id: "src-7", title: "Zoom call", app: "Zoom" } } };
const last_height = (h: Harness): number => h.calls("card_height").at(-1)?.args?.height as number;

describe.skipIf(!have_chromium())("the call card's window", () => {
    it("grows to hold its open menu, every row of which the pointer reaches, and shrinks back when it closes", async () => {
        const h = await Harness.open(context, `${base}/card.html`, OFFER);
        onTestFailed(() => keep_screenshot(h.page, "card-menu"));
        await h.until(() => h.calls("card_height").length > 0, "the first height");
        const closed = last_height(h);
        await h.page.click(".caret");
        expect(await h.page.getAttribute(".caret", "aria-expanded")).toBe("true");
        await h.until(() => last_height(h) > closed, "a taller card");
        const open = last_height(h);
        // The window as native code sizes it: each row lies inside it and takes the pointer.
        await h.page.setViewportSize({ width: 404, height: open });
        const rows = await h.page.$$eval(".menu .row", (list) =>
            list.map((r) => {
                const b = r.getBoundingClientRect();
                const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
                return { action: (r as HTMLElement).dataset.action, bottom: b.bottom, hit: hit === r || r.contains(hit), inner: innerHeight, scrolls: document.documentElement.scrollHeight > innerHeight };
            }),
        );
        expect(rows.map((r) => r.action)).toEqual(["open", "mute", "settings"]);
        for (const r of rows) {
            expect(r.bottom, r.action).toBeLessThanOrEqual(open);
            expect(r.hit, r.action).toBe(true);
            expect(r.scrolls).toBe(false);
        }
        await h.page.click('.menu .row[data-action="settings"]');
        await h.until(() => h.calls("card_answer").length > 0, "the answer");
        expect(h.calls("card_answer")[0]!.args).toEqual({ action: "settings", id: "src-7" });
        await h.page.click(".caret");
        await h.until(() => last_height(h) === closed, "the card's first height again");
        await h.page.close();
    });

    it("draws the product mark with its letter and keeps the clock bar inside the rounded corners at 100 % and 150 %", async () => {
        const h = await Harness.open(context, `${base}/card.html`, OFFER, {}, (page) => page.clock.install());
        onTestFailed(() => keep_screenshot(h.page, "card-clock"));
        await h.page.clock.runFor(200);
        await h.until(() => h.calls("card_height").length > 0, "the first height");
        const mark = await h.page.$eval(".mark", (e) => ({ text: e.textContent, color: getComputedStyle(e).color, fill: getComputedStyle(e).backgroundColor }));
        expect.soft(mark.text).toBe("M");
        expect.soft(mark.color).not.toBe(mark.fill);
        const cdp = await context.newCDPSession(h.page);
        const outside: string[] = [];
        // Early (the bar is short, at the left corner) and late (it reaches the right corner).
        for (const [ms, when] of [[300, "early"], [9_400, "late"]] as const) {
            await h.page.clock.runFor(ms);
            for (const scale of [1, 1.5]) {
                await cdp.send("Emulation.setDeviceMetricsOverride", { width: 404, height: 160, deviceScaleFactor: scale, mobile: false });
                const n = await accent_outside_corners(h.page, cdp, scale);
                if (n > 0) outside.push(`${when} at ${scale * 100} %: ${n} pixels of the bar outside the corners`);
            }
        }
        await cdp.send("Emulation.clearDeviceMetricsOverride");
        expect(outside).toEqual([]);
        // The bar did run: most of the panel's width late on.
        const width = await h.page.$eval(".clock", (e) => e.getBoundingClientRect().width / e.parentElement!.getBoundingClientRect().width);
        expect(width).toBeGreaterThan(0.9);
        await h.page.close();
    });
});

/// Counts the accent-coloured pixels (the clock bar's) in the squares of the panel's two bottom corners
/// that lie outside the corners' rounding, in a picture of the page at the given pixel ratio.
async function accent_outside_corners(page: Page, cdp: CDPSession, scale: number): Promise<number> {
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    const shot = (await cdp.send("Page.captureScreenshot", { format: "png" })) as { data: string };
    return page.evaluate(
        async ([png, ratio]) => {
            const panel = document.querySelector(".panel")!.getBoundingClientRect();
            const accent = getComputedStyle(document.querySelector(".clock")!).backgroundColor.match(/\d+/g)!.map(Number);
            const blob = await (await fetch(`data:image/png;base64,${png}`)).blob();
            const bmp = await createImageBitmap(blob);
            const canvas = new OffscreenCanvas(bmp.width, bmp.height);
            const g = canvas.getContext("2d")!;
            g.drawImage(bmp, 0, 0);
            const radius = 14;
            let n = 0;
            for (const [cx, sx] of [[panel.left + radius, -1], [panel.right - radius, 1]] as const) {
                const cy = panel.bottom - radius;
                // Device pixels of the corner's square, less half a pixel of smoothing at the arc.
                const x0 = Math.floor((sx < 0 ? panel.left : cx) * ratio), x1 = Math.ceil((sx < 0 ? cx : panel.right) * ratio);
                const y0 = Math.floor(cy * ratio), y1 = Math.ceil(panel.bottom * ratio);
                const data = g.getImageData(x0, y0, x1 - x0, y1 - y0).data;
                for (let y = y0; y < y1; y++)
                    for (let x = x0; x < x1; x++) {
                        const px = (x + 0.5) / ratio, py = (y + 0.5) / ratio;
                        if (Math.hypot(px - cx, py - cy) <= radius + 0.75) continue;
                        const i = ((y - y0) * (x1 - x0) + (x - x0)) * 4;
                        const d = Math.abs(data[i]! - accent[0]!) + Math.abs(data[i + 1]! - accent[1]!) + Math.abs(data[i + 2]! - accent[2]!);
                        if (d < 90) n++;
                    }
            }
            return n;
        },
        [shot.data, scale] as const,
    );
}
