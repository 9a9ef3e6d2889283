// The sign-in card's round mark in Chromium: its letter sits in the middle of the circle at every
// window width, also where the side column's brand style applies (720 pixels and wider).
import type { BrowserContext } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness } from "./harness";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 900, height: 640 }, (c, b) => {
    context = c;
    base = b;
});

describe.skipIf(!have_chromium())("the sign-in mark", () => {
    it.each([
        ["a narrow window", 520],
        ["a window with the side column", 900],
    ])("in %s has its letter in the middle of the circle", async (_what, width) => {
        const h = await Harness.open(context, `${base}/index.html`, {}, {}, async (page) => {
            await page.addInitScript(() => localStorage.removeItem("mivo.session"));
        });
        onTestFailed(() => keep_screenshot(h.page, `signin-mark-${width}`));
        await h.page.setViewportSize({ width, height: 640 });
        await h.page.waitForSelector(".signin-card .lone-mark");
        const place = await h.page.evaluate(() => {
            const mark = document.querySelector(".signin-card .lone-mark")!;
            const box = mark.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(mark);
            const letter = range.getBoundingClientRect();
            return {
                round: Math.abs(box.width - box.height),
                dx: (letter.left + letter.right) / 2 - (box.left + box.right) / 2,
                dy: (letter.top + letter.bottom) / 2 - (box.top + box.bottom) / 2,
            };
        });
        expect(place.round).toBeLessThanOrEqual(0.5);
        expect(Math.abs(place.dx)).toBeLessThanOrEqual(1);
        expect(Math.abs(place.dy)).toBeLessThanOrEqual(1);
        await h.page.close();
    });
});
