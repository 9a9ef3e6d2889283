// The sign-in when no browser could be opened for it (no opener works, in either shell): the program
// hands the main page the address, the page shows a short link to open it and a way to copy it, and
// the sign-in that goes on lands as usual.
import type { BrowserContext } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness, type Answer } from "./harness";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 520, height: 640 }, (c, b) => {
    context = c;
    base = b;
});

describe.skipIf(!have_chromium())("the sign-in address as a link", () => {
    it("shows an http(s) address handed during a sign-in, and the sign-in lands when it answers", async () => {
        const answers: Record<string, Answer> = { sign_in: "hold" };
        const h = await Harness.open(context, `${base}/index.html`, answers, {}, async (page) => {
            await page.addInitScript(() => localStorage.removeItem("mivo.session"));
        });
        onTestFailed(() => keep_screenshot(h.page, "sign-in-link"));
        await h.until(() => h.sent.some((m) => m.listen === "mivo://sign-in-address"), "the page listening");
        await h.page.click('[data-provider="google"]');
        const call = await h.until(() => h.calls("sign_in")[0], "the sign-in call");
        // Only a web address is ever shown.
        for (const odd of ["file:///etc/passwd", "javascript:alert(1)", 7, null]) await h.fire("mivo://sign-in-address", odd);
        expect(await h.page.$(".signin-link")).toBeNull();
        const address = "https://service.test/oauth/authorize?client_id=mivo-desktop&state=abc&provider=google";
        await h.fire("mivo://sign-in-address", address);
        // A short link to open it, not the whole address, and the wait goes on beside it.
        const link = await h.page.waitForSelector(".screen-signin .signin-link a");
        expect(await link.getAttribute("href")).toBe(address);
        expect(await link.getAttribute("target")).toBe("_blank");
        expect(await link.textContent()).toBe("Open the sign-in page");
        expect(await h.page.textContent(".screen-signin .signin-link p")).toBe("Mivo could not open a browser for the sign-in. Open the sign-in page in a browser, or copy its address into one: Mivo keeps waiting.");
        expect(await h.page.getAttribute(".signin-waiting", "data-waiting")).toBe("google");
        expect(await h.page.$(".screen-signin .error")).toBeNull();
        // The address can be copied into a browser by hand.
        await h.page.evaluate(() => {
            const w = window as unknown as { copied: string[] };
            w.copied = [];
            Object.defineProperty(navigator, "clipboard", { value: { writeText: (t: string) => (w.copied.push(t), Promise.resolve()) } });
        });
        await h.page.click('[data-act="signin-copy"]');
        await h.page.waitForFunction(() => document.querySelector('[data-act="signin-copy"]')?.textContent === "Copied");
        expect(await h.page.evaluate(() => (window as unknown as { copied: string[] }).copied)).toEqual([address]);
        // The browser came back: the sign-in answers and the person is in.
        await h.deliver({ id: call.id, ok: { token: "t-link", user: { id: "u1", name: "Tester" }, adopted: 0 } });
        await h.page.waitForFunction(() => !document.querySelector(".screen-signin"));
        expect(await h.page.$(".signin-link")).toBeNull();
        await h.page.close();
    });
});
