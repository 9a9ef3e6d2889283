// The Dictation screen at any size shows its first rows at once: a page that opened signed in asks
// for the newest window as soon as it starts (the program folds its journal for it), and the first
// draw of the opened screen builds only the rows a window shows first, the rest a task later.
import { describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { MainPage } from "../../src/main/page";
import { FIRST_ROWS } from "../../src/main/view/dictation";
import { MemoryStore, scripted, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `18bcfe56800-d${i}`, at: new Date(Date.UTC(2025, 2, 7, 9, 0, 0) - i * 60_000).toISOString(), text: `dictation ${i}`, audio: false }));

function page() {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        dictation_history: (a) => ({ ok: a.newest ? { total: 50_000, newest: rows(100) } : rows(300) }),
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root });
    return { p, transport, root };
}

describe("the Dictation screen's first rows", () => {
    it("a page that opened signed in asks for the newest window as soon as it has started", async () => {
        const { p, transport } = page();
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("dictation_history").map((c) => c.args)).toEqual([{ newest: 100 }]);
        expect(p.history).toHaveLength(100);
    });

    it("the first draw of the opened screen builds the first rows only, the rest of the window a task later", async () => {
        const { p, root } = page();
        await p.load_history(false);
        p.show("dictation");
        await Promise.resolve();
        await Promise.resolve();
        expect(root.querySelectorAll("li[data-id]")).toHaveLength(FIRST_ROWS);
        expect(root.querySelector("li[data-id]")?.getAttribute("data-id")).toBe("18bcfe56800-d0");
        // The window's place speaks of the whole window from the first draw on.
        expect(root.querySelector('[data-window="top"] .range')?.textContent).toBe("1–100 of 50,000");
        await vi.advanceTimersByTimeAsync(50);
        expect(root.querySelectorAll("li[data-id]")).toHaveLength(100);
        // Later draws of the open screen build the whole window at once.
        p.draw();
        await Promise.resolve();
        expect(root.querySelectorAll("li[data-id]")).toHaveLength(100);
    });
});
