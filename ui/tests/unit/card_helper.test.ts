import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CardPage, ExpiryClock, HeightReports } from "../../src/card/card";
import { text_in } from "../../src/core/strings";
import { HelperPage, pane_of } from "../../src/helper/helper";
import { scripted, type Reply } from "../support/fake_bridge";

const t = (key: Parameters<typeof text_in>[1], values?: Record<string, string>) => text_in("en", key, values);
const settle = async () => {
    for (let i = 0; i < 6; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
});

describe("card height reports", () => {
    it("sends heights one after another, skips a repeat, and sends again after a failure", async () => {
        const sent: number[] = [];
        let fail = false;
        const r = new HeightReports(async (h) => {
            sent.push(h);
            if (fail) throw new Error("no window");
        });
        await r.queue(100);
        await r.queue(100);
        await r.queue(0);
        fail = true;
        await r.queue(120);
        fail = false;
        await r.queue(120);
        await r.queue(120);
        expect(sent).toEqual([100, 120, 120]);
    });
});

describe("card expiry clock", () => {
    it.each<[string, [number, boolean][], number]>([
        ["runs with the pointer away", [[5000, false], [10_000, false]], 1],
        ["stands still while paused and resumes where it stopped", [[4000, false], [9000, true], [13_000, false]], 0.8],
        ["never goes past full", [[30_000, false]], 1],
    ])("%s", (_what, ticks, part) => {
        const c = new ExpiryClock(0);
        let last = 0;
        for (const [at, paused] of ticks) last = c.tick(at, paused);
        expect(last).toBeCloseTo(part, 10);
    });
});

async function card(replies: Record<string, Reply>) {
    const s = scripted(replies);
    const page = new CardPage(s.bridge, document.body, t);
    await page.start();
    await settle();
    return { page, transport: s.transport };
}

describe("call card page", () => {
    const offer = { id: "src-9", title: "Weekly sync", app: "Microsoft Teams" };

    it.each<[string, Reply]>([
        ["no offer", { ok: null }],
        ["a failed subject", { err: "gone" }],
        ["a malformed offer", { ok: { id: 3 } }],
    ])("stays empty with %s", async (_what, reply) => {
        const { transport } = await card({ card_subject: reply });
        expect(document.body.children).toHaveLength(0);
        vi.advanceTimersByTime(20_000);
        expect(transport.calls("card_answer")).toEqual([]);
    });

    it("draws the offer, names the application in the mute row, and answers with the offer's id", async () => {
        const { transport } = await card({ card_subject: { ok: offer } });
        expect(document.querySelector(".title")?.textContent).toBe("Weekly sync");
        expect(document.querySelector('[data-action="mute"]')?.textContent).toBe("Turn off offers for Microsoft Teams");
        const caret = document.querySelector<HTMLElement>(".caret")!;
        caret.click();
        expect(document.querySelector<HTMLElement>(".menu")!.hidden).toBe(false);
        expect(caret.getAttribute("aria-expanded")).toBe("true");
        for (const sel of [".record", ".close", '[data-action="open"]', '[data-action="mute"]', '[data-action="settings"]'])
            document.querySelector<HTMLElement>(sel)!.click();
        expect(transport.calls("card_answer").map((c) => c.args)).toEqual(
            ["record", "dismiss", "open", "mute", "settings"].map((action) => ({ action, id: "src-9" })),
        );
    });

    it("expires 10 s after drawing, with the clock held while the pointer rests on the card", async () => {
        const { transport } = await card({ card_subject: { ok: offer } });
        const panel = document.querySelector<HTMLElement>(".panel")!;
        vi.advanceTimersByTime(4000);
        panel.dispatchEvent(new MouseEvent("mouseenter"));
        vi.advanceTimersByTime(30_000);
        expect(transport.calls("card_answer")).toEqual([]);
        expect(document.querySelector<HTMLElement>(".clock")!.style.width).toBe("40%");
        panel.dispatchEvent(new MouseEvent("mouseleave"));
        vi.advanceTimersByTime(5900);
        expect(transport.calls("card_answer")).toEqual([]);
        vi.advanceTimersByTime(200);
        expect(transport.calls("card_answer").map((c) => c.args)).toEqual([{ action: "expire", id: "src-9" }]);
        vi.advanceTimersByTime(10_000);
        expect(transport.calls("card_answer")).toHaveLength(1);
    });
});

describe("helper page", () => {
    it.each<[Record<string, unknown>, string]>([
        [{ which: "input" }, "Input Monitoring"],
        [{ which: "accessibility" }, "Accessibility"],
        [{ which: "input", pane: "Privacy" }, "Privacy"],
    ])("subject %j names the pane %s", (subject, pane) => {
        expect(pane_of(subject as never, t)).toBe(pane);
    });

    it.each<[string, Reply]>([
        ["a null subject", { ok: null }],
        ["an unknown permission", { ok: { which: "camera" } }],
    ])("closes at once on %s", async (_what, reply) => {
        const s = scripted({ helper_subject: reply });
        await new HelperPage(s.bridge, document.body, t).start();
        await settle();
        expect(s.transport.calls().map((c) => c.cmd)).toEqual(["helper_subject", "helper_close"]);
    });

    it("draws the subject, reports the tile, and shows the done state on helper-done", async () => {
        const s = scripted({ helper_subject: { ok: { which: "accessibility" } } });
        const page = new HelperPage(s.bridge, document.body, t);
        page.done(); // before a panel exists: nothing
        await page.start();
        await settle();
        expect(s.transport.sent[0]).toEqual({ listen: "mivo://helper-done" });
        expect(document.querySelector(".pane")?.textContent).toBe("Then switch Mivo on in «Accessibility». Mivo comes back by itself.");
        expect(s.transport.calls("helper_tile")).toHaveLength(1);
        s.transport.fire("mivo://helper-done", null);
        expect(document.querySelector(".panel.done .title")?.textContent).toBe("Done — Mivo is switched on");
        expect(document.querySelector(".arrow")).toBeNull();
        expect(document.querySelector(".panel .close")).toBeNull();
    });
});
