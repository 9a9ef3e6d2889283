// The sign-in when no browser could be opened for it (the browser shell on a machine without a
// display): the program hands the main page the address, the page shows it as a link to open in the
// browser that shows the page, and the sign-in that goes on lands as usual.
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
        const link = await h.page.waitForSelector(".screen-signin .signin-link a");
        expect(await link.getAttribute("href")).toBe(address);
        expect(await link.getAttribute("target")).toBe("_blank");
        expect(await link.textContent()).toBe(address);
        expect(await h.page.textContent(".screen-signin .signin-link")).toContain("Waiting for the sign-in in the browser");
        expect(await h.page.$(".screen-signin .error")).toBeNull();
        // The browser came back: the sign-in answers and the person is in.
        await h.deliver({ id: call.id, ok: { token: "t-link", user: { id: "u1", name: "Tester" }, adopted: 0 } });
        await h.page.waitForFunction(() => !document.querySelector(".screen-signin"));
        expect(await h.page.$(".signin-link")).toBeNull();
        await h.page.close();
    });
});
