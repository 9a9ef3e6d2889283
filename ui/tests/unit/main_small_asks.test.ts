// Small things a person meets on the Dictation and sign-in screens: a search that finds nothing says
// so, counts are written the page language's one way, Enter in the join code's field joins, and
// forgetting a dictation asks in the page's own dialog.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `18bcfe56800-d${i}`, at: new Date(Date.UTC(2025, 2, 7, 9, 0, 0) - i * 60_000).toISOString(), text: i % 2 ? "budget meeting notes" : "call the plumber", audio: false }));

describe("on the Dictation screen", () => {
    let store: MemoryStore;
    fresh_store_on_fake_clock((s) => (store = s));

    function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, signed = true) {
        if (signed) store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        const { transport, bridge } = scripted({
            "plugin:capture|all_day_status": { ok: { running: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            "plugin:capture|capture_status": { ok: { recording: false } },
            ...replies,
        });
        const root = document.createElement("div");
        document.body.replaceChildren(root);
        const posts: string[] = [];
        const fetch = async (url: string, init: RequestInit) => {
            posts.push(`${init.method} ${url} ${init.body ?? ""}`);
            return new Response("{}", { status: 200 });
        };
        const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root });
        return { p, transport, root, posts };
    }

    it("a search that matches nothing says so; one that matches shows no such line", async () => {
        const { p, root } = page({ dictation_history: { ok: rows(12) } });
        await p.load_history();
        p.show("dictation");
        p.history_search = "plumber";
        p.draw();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelectorAll("ul.history li")).toHaveLength(6);
        expect(root.querySelector('[data-key="history-no-match"]')).toBeNull();
        p.history_search = "zebra";
        p.draw();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelectorAll("ul.history li")).toHaveLength(0);
        expect(root.querySelector('[data-key="history-no-match"]')?.textContent).toBe("No dictation matches this search.");
    });

    it("Forget asks in the page's own dialog: Cancel and Escape keep the dictation, Forget forgets it", async () => {
        const confirm = vi.fn(() => true);
        vi.stubGlobal("confirm", confirm);
        try {
            const { p, root, transport } = page({ dictation_history: { ok: rows(3) }, dictation_forget: { ok: null } });
            await p.load_history();
            p.show("dictation");
            await vi.advanceTimersByTimeAsync(0);
            const forget = () => root.querySelector<HTMLButtonElement>('li[data-id="18bcfe56800-d1"] [data-act="forget"]')!;
            forget().click();
            await vi.advanceTimersByTimeAsync(0);
            const dialog = root.querySelector(".forget.dialog")!;
            expect(dialog.getAttribute("role")).toBe("alertdialog");
            expect(dialog.textContent).toContain("Forget this dictation and its sound?");
            expect(document.activeElement?.getAttribute("data-act")).toBe("forget-keep");
            root.querySelector<HTMLButtonElement>('[data-act="forget-keep"]')!.click();
            await vi.advanceTimersByTimeAsync(0);
            expect(root.querySelector(".forget.dialog")).toBeNull();
            forget().click();
            await vi.advanceTimersByTimeAsync(0);
            root.querySelector(".forget.dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
            await vi.advanceTimersByTimeAsync(0);
            expect(root.querySelector(".forget.dialog")).toBeNull();
            expect(transport.calls("dictation_forget")).toHaveLength(0);
            forget().click();
            await vi.advanceTimersByTimeAsync(0);
            root.querySelector<HTMLButtonElement>('[data-act="forget-yes"]')!.click();
            await vi.advanceTimersByTimeAsync(0);
            expect(transport.calls("dictation_forget").map((c) => c.args!.id)).toEqual(["18bcfe56800-d1"]);
            expect(root.querySelector(".forget.dialog")).toBeNull();
            expect(root.querySelector('li[data-id="18bcfe56800-d1"]')).toBeNull();
            expect(confirm).not.toHaveBeenCalled();
        } finally {
            vi.unstubAllGlobals();
        }
    });

    it("Enter in the join code's field joins with the code typed", async () => {
        const { p, root, posts } = page({ sign_in: { err: "invited|join needed\u001fjoin=inv-1&join_to=Acme&join_door=google" } }, false);
        await p.sign_in("google");
        await p.joining!.send_code();
        await vi.advanceTimersByTimeAsync(0);
        const field = root.querySelector<HTMLInputElement>("input.join-code")!;
        field.value = "123456";
        field.dispatchEvent(new Event("input", { bubbles: true }));
        field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        await vi.advanceTimersByTimeAsync(0);
        expect(posts.filter((x) => x.startsWith("POST http://svc/v1/auth/join ")).map((x) => JSON.parse(x.slice(x.indexOf("{"))).code)).toEqual(["123456"]);
    });
});

describe("counts on a German page", () => {
    let mod: typeof import("../../src/main/page");
    let storage: typeof import("../../src/core/storage");
    let support: typeof import("../support/fake_bridge");
    beforeAll(async () => {
        localStorage.clear();
        localStorage.setItem("lang", "de");
        vi.resetModules();
        mod = await import("../../src/main/page");
        storage = await import("../../src/core/storage");
        support = await import("../support/fake_bridge");
    }, 30_000);
    afterAll(() => {
        localStorage.clear();
        vi.resetModules();
    });

    it("the history's heading and its window write 50 003 the same way", async () => {
        const store = new support.MemoryStore();
        storage.use_store(store);
        store.setItem("lang", "de");
        store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
        const { bridge } = support.scripted({
            "plugin:capture|all_day_status": { ok: { running: false } },
            "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
            "plugin:capture|capture_status": { ok: { recording: false } },
            dictation_history: (a) => ({ ok: a.newest ? { total: 50_003, newest: rows(100) } : rows(100) }),
        });
        const root = document.createElement("div");
        document.body.replaceChildren(root);
        const p = new mod.MainPage({ bridge, api_base: "http://svc", lang: "de", ua: "test", fetch: async () => new Response("{}"), root });
        await p.load_history(false);
        p.show("dictation");
        await new Promise((ok) => setTimeout(ok, 0));
        expect(root.querySelector('[data-key="history-top"]')?.textContent).toBe("Verlauf (50.003)");
        expect(root.querySelector('[data-window="top"] .range')?.textContent).toBe("1–100 von 50.003");
    });
});
