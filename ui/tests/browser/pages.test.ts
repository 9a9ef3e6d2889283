// The built pages in Debian's Chromium over a scripted bridge (the GTK transport of the pages).
import type { BrowserContext } from "playwright-core";
import { describe, expect, it, onTestFailed } from "vitest";
import { chromium_over_dist, have_chromium, keep_screenshot } from "./chromium";
import { Harness } from "./harness";

let base: string;
let context: BrowserContext;
chromium_over_dist({ width: 420, height: 520 }, (c, b) => {
    context = c;
    base = b;
});

const shape_size = (h: Harness) =>
    h.page.evaluate(() => {
        const r = document.querySelector(".shape")!.getBoundingClientRect();
        return { width: Math.ceil(r.width), height: Math.ceil(r.height) };
    });

describe.skipIf(!have_chromium())("pill page in Chromium", () => {
    it("at load announces language and microphone, asks for 44 × 8 and then pill_fresh", async () => {
        const h = await Harness.open(context, `${base}/pill.html`, {}, { "mivo.dictation.lang": "fr", "mivo.dictation.mic": "Desk" });
        onTestFailed(() => keep_screenshot(h.page, "pill-load"));
        await h.until(() => h.calls("pill_fresh").length > 0, "pill_fresh");
        const order = h.sent.filter((m) => m.emit || m.cmd).map((m) => m.emit ?? m.cmd);
        expect(order).toEqual(["mivo://pill-language", "mivo://pill-mic", "pill_size", "pill_fresh"]);
        expect(h.emits("mivo://pill-language")[0]!.payload).toEqual({ code: "fr" });
        expect(h.emits("mivo://pill-mic")[0]!.payload).toEqual({ name: "Desk" });
        expect(h.calls("pill_size")[0]!.args).toEqual({ width: 44, height: 8 });
        // The time from navigation to the first size request, for the record.
        console.log(`pill: first shape drawn and sized ${h.calls("pill_size")[0]!.at.toFixed(1)} ms after navigation`);
        await h.page.close();
    });

    it("draws the dictation shapes and reports each one's real size", async () => {
        const h = await Harness.open(context, `${base}/pill.html`);
        onTestFailed(() => keep_screenshot(h.page, "pill-dictation"));
        await h.until(() => h.calls("pill_fresh").length > 0, "pill_fresh");
        console.log(`pill (warm): first shape sized ${h.calls("pill_size")[0]!.at.toFixed(1)} ms after navigation`);
        await h.fire("dictate-state", { state: "opening", id: 3, at: Date.now() });
        await h.until(() => h.emits("mivo://pill-shown").length > 0, "pill-shown");
        expect(h.emits("mivo://pill-shown")[0]!.payload).toMatchObject({ id: 3 });
        await h.fire("dictate-state", { state: "listening", id: 3, at: Date.now() });
        for (const level of [0.1, 0.5, 1]) await h.fire("dictate-level", { level });
        // One evaluation: the clock's re-render every 250 ms replaces the bars.
        const bars = await h.page.evaluate(() => [...document.querySelectorAll(".meter i")].map((e) => e.getBoundingClientRect().height));
        expect(bars).toEqual([...Array(9).fill(4), 5, 11, 18]);
        await h.fire("dictate-state", { state: "idle", id: 2 });
        expect(await h.page.$eval(".shape", (e) => (e as HTMLElement).dataset.kind)).toBe("listening");
        const size = await shape_size(h);
        await h.until(() => h.calls("pill_size").some((c) => c.args?.width === size.width && c.args?.height === size.height), "the meter's size");
        await h.fire("dictate-state", { state: "writing", id: 3 });
        await h.fire("mivo://pill-card", { text: "A dictated sentence that found no field.", id: "d-1" });
        expect(await h.page.$eval(".shape", (e) => (e as HTMLElement).dataset.kind)).toBe("card");
        const card = await shape_size(h);
        await h.until(() => h.calls("pill_size").some((c) => c.args?.width === card.width && c.args?.height === card.height), "the card's size");
        await h.page.close();
    });

    it("emulates hover from the pointer and follows the main page's language through storage", async () => {
        const h = await Harness.open(context, `${base}/pill.html`);
        onTestFailed(() => keep_screenshot(h.page, "pill-hover"));
        await h.until(() => h.calls("pill_fresh").length > 0, "pill_fresh");
        const sliver = await h.page.$eval(".sliver", (e) => {
            const r = e.getBoundingClientRect();
            return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
        });
        await h.fire("mivo://pill-pointer", sliver);
        expect(await h.page.$eval(".shape", (e) => (e as HTMLElement).dataset.kind)).toBe("hover");
        // Windows surface: the default trigger is Ctrl + Win.
        expect(await h.page.$eval('[data-tip="mic"]', (e) => e.textContent)).toBe("Hold Ctrl + Win and speak");
        const bar = await h.page.$eval(".bar", (e) => e.getBoundingClientRect().height);
        expect(bar).toBe(40);
        const main = await context.newPage();
        await main.goto(`${base}/index.html`);
        await main.evaluate(() => localStorage.setItem("mivo.dictation.lang", "de"));
        await h.page.waitForFunction(() => document.querySelector('[data-item="lang"] .code')?.textContent === "DE");
        await main.close();
        await h.fire("mivo://pill-pointer", null);
        expect(await h.page.$eval(".shape", (e) => (e as HTMLElement).dataset.kind)).toBe("rest");
        await h.page.close();
    });
});

describe.skipIf(!have_chromium())("the page's language in Chromium", () => {
    // The hover tip over the microphone, drawn from the pill's first events.
    async function hover_tip(h: Harness): Promise<string | null> {
        await h.until(() => h.calls("pill_fresh").length > 0, "pill_fresh");
        const sliver = await h.page.$eval(".sliver", (e) => {
            const r = e.getBoundingClientRect();
            return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
        });
        await h.fire("mivo://pill-pointer", sliver);
        return h.page.$eval('[data-tip="mic"]', (e) => e.textContent);
    }

    it("fetches only the table of the language the page speaks, before the pill's first events", async () => {
        const fetched: string[] = [];
        const h = await Harness.open(context, `${base}/pill.html`, {}, { lang: "de" }, async (page) => {
            page.on("request", (r) => fetched.push(new URL(r.url()).pathname));
        });
        onTestFailed(() => keep_screenshot(h.page, "pill-de"));
        expect(await hover_tip(h)).toBe("Halten Sie Ctrl + Win gedrückt und sprechen Sie");
        expect(await h.page.evaluate(() => document.documentElement.lang)).toBe("de");
        expect(fetched.filter((p) => p.startsWith("/assets/lang-")).map((p) => p.replace(/-[A-Za-z0-9_-]{8}\.js$/, ""))).toEqual(["/assets/lang-de"]);
        const order = h.sent.filter((m) => m.emit || m.cmd).map((m) => m.emit ?? m.cmd);
        expect(order.slice(0, 4)).toEqual(["mivo://pill-language", "mivo://pill-mic", "pill_size", "pill_fresh"]);
        await h.page.close();
    });

    it.each(["pill", "card"])("the %s speaks English when its language's table cannot be fetched", async (name) => {
        const h = await Harness.open(context, `${base}/${name}.html`, { card_subject: { ok: { id: "s1", title: "Design review", app: "Zoom" } } }, { lang: "ru" }, async (page) => {
            await page.route("**/assets/lang-*.js", (route) => route.abort());
        });
        onTestFailed(() => keep_screenshot(h.page, `${name}-no-table`));
        if (name === "pill") {
            expect(await hover_tip(h)).toBe("Hold Ctrl + Win and speak");
        } else {
            await h.until(() => h.calls("card_height").length > 0, "card_height");
            expect(await h.page.$eval(".record", (e) => e.textContent)).toBe("Record");
        }
        expect(await h.page.evaluate(() => document.documentElement.lang)).toBe("en");
        await h.page.close();
    });
});

describe.skipIf(!have_chromium())("call card and helper pages in Chromium", () => {
    it("the card reports its panel's height with the body's padding, once per size", async () => {
        const h = await Harness.open(context, `${base}/card.html`, { card_subject: { ok: { id: "s1", title: "Design review", app: "Zoom" } } });
        onTestFailed(() => keep_screenshot(h.page, "card"));
        await h.until(() => h.calls("card_height").length > 0, "card_height");
        const panel = await h.page.$eval(".panel", (e) => e.getBoundingClientRect().height);
        expect(h.calls("card_height")[0]!.args).toEqual({ height: Math.ceil(panel + 16 + 34) });
        expect(await h.page.evaluate(() => document.documentElement.dataset.distribution)).toBe("direct");
        await h.page.click(".record");
        await h.until(() => h.calls("card_answer").length > 0, "card_answer");
        expect(h.calls("card_answer")[0]!.args).toEqual({ action: "record", id: "s1" });
        expect(h.calls("card_height")).toHaveLength(1);
        await h.page.close();
    });

    it("the helper reports its height and the tile's rectangle", async () => {
        const h = await Harness.open(context, `${base}/helper.html`, { helper_subject: { ok: { which: "input" } } });
        onTestFailed(() => keep_screenshot(h.page, "helper"));
        await h.until(() => h.calls("helper_tile").length > 0, "helper_tile");
        const expected = await h.page.evaluate(() => {
            const p = document.querySelector(".panel")!.getBoundingClientRect();
            const i = document.querySelector(".app-icon")!.getBoundingClientRect();
            return { height: Math.ceil(p.bottom + 30), tile: { x: i.left, y: i.top, w: i.width, h: i.height } };
        });
        expect(h.calls("helper_height")[0]!.args).toEqual({ height: expected.height });
        expect(h.calls("helper_tile")[0]!.args).toEqual(expected.tile);
        expect(expected.tile.w).toBe(56);
        await h.page.close();
    });
});
