// The Dictation screen's row of a new dictation follows the journal at once, on the virtual clock:
// at each record the program writes (the heard line and "dictate-final", the said line and
// "dictation-said", the kept sound of a dictation that failed) the row shows that record's text
// (the cleaned one once the said line holds it) and never an empty one, and the journal's own row
// read a moment later says the same.
import { describe, expect, it, vi } from "vitest";
import "../support/program_label";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

type Listed = { id: string; at: string; heard?: string; text?: string; app?: string | null; audio?: string };

/// A main page on the Dictation screen, signed in, whose program's journal is `journal` (the rows the
/// program lists, newest first); the service's clean-up answers when the test says.
async function page() {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const journal: Listed[] = [{ id: "18bcfe00000-d9", at: new Date(Date.UTC(2025, 2, 7, 8)).toISOString(), heard: "older words", text: "Older words." }];
    const cleanups: ((text: string) => void)[] = [];
    const said = (id: string, heard: string, text: string) => {
        const row = journal.find((r) => r.id === id)!;
        Object.assign(row, { heard, text, app: "notes" });
        t.transport.fire("dictation-said", { historyId: id, releasedAt: Date.parse(row.at), said: heard, text, app: "notes" });
    };
    const t = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        dictation_history: (a) => ({ ok: a.newest ? { total: journal.length, newest: journal.map((r) => ({ ...r })) } : journal.map((r) => ({ ...r })) }),
        // The delivery writes the said line (and tells the pages) before it answers.
        dictation_deliver: (a) => {
            said(String(a.historyId), String(a.said), String(a.text));
            return { ok: { outcome: "card", waitMs: 0 } };
        },
    });
    const fetch = async (url: string | URL | Request, init?: RequestInit) => {
        if (String(url).endsWith("/v1/dictation/clean")) {
            const body = JSON.parse(String(init?.body)) as { text: string };
            const cleaned = await new Promise<string>((ok) => cleanups.push(ok));
            return new Response(JSON.stringify({ text: cleaned || body.text }), { status: 200, headers: { "content-type": "application/json" } });
        }
        return new Response("{}", { status: 200, headers: { "content-type": "application/json" } });
    };
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge: t.bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: fetch as typeof globalThis.fetch, root });
    await p.start();
    await settle(0);
    p.show("dictation");
    await settle(100);
    const row = (id: string) => root.querySelector(`li[data-id="${id}"] .text`)?.textContent ?? null;
    return { p, t, root, journal, cleanups, row };
}

describe("a new dictation's row follows the journal", () => {
    it("the heard text at the final, the cleaned text at the said line, the same once the journal is read again", async () => {
        const { t, journal, cleanups, row } = await page();
        const id = "18bcfe56800-d1";
        const released = Date.now();
        // The heard line, then the final.
        journal.unshift({ id, at: new Date(released).toISOString(), heard: "hello there" });
        t.transport.fire("dictate-final", { id: 1, text: "hello there", language: "en", releasedAt: released, historyId: id });
        await settle(0);
        expect(row(id)).toBe("hello there");
        // The clean-up answers; the delivery writes the said line with the cleaned text.
        expect(cleanups).toHaveLength(1);
        cleanups[0]!("Hello there.");
        await settle(0);
        expect(t.transport.calls("dictation_deliver")).toHaveLength(1);
        expect(row(id)).toBe("Hello there.");
        // The journal's row, read again a moment later, says the same; so does every moment between.
        for (let ms = 0; ms < 3000; ms += 100) {
            await settle(100);
            expect(row(id), `${ms} ms after the said line`).toBe("Hello there.");
        }
        expect(t.transport.calls("dictation_history").length).toBeGreaterThan(1);
    });

    it("a said line for a dictation whose final the page did not see puts its row in with the cleaned text", async () => {
        const { t, journal, row, root } = await page();
        const id = "18bcfe56900-d2";
        journal.unshift({ id, at: new Date(Date.now()).toISOString(), heard: "from before", text: "From before.", app: "notes" });
        t.transport.fire("dictation-said", { historyId: id, releasedAt: Date.now(), said: "from before", text: "From before.", app: "notes" });
        await settle(0);
        expect(row(id)).toBe("From before.");
        expect(root.querySelector("li[data-id]")?.getAttribute("data-id")).toBe(id);
    });

    it("a password field's said line takes the heard text out of the row", async () => {
        const { t, journal, cleanups, row } = await page();
        const id = "18bcfe56a00-d3";
        journal.unshift({ id, at: new Date(Date.now()).toISOString(), heard: "hunter two" });
        t.transport.fire("dictate-final", { id: 3, text: "hunter two", language: "en", releasedAt: Date.now(), historyId: id });
        await settle(0);
        journal[0]!.heard = "";
        t.transport.fire("dictation-said", { historyId: id, releasedAt: Date.now(), said: "", text: "", app: "notes" });
        await settle(0);
        expect(row(id)).not.toContain("hunter");
        expect(row(id)?.trim()).not.toBe("");
        cleanups.splice(0);
    });

    it("a dictation that failed: its row says so from the kept sound's record on, never empty", async () => {
        const { t, journal, row } = await page();
        const id = "18bcfe56b00-d4";
        t.transport.fire("dictate-pressed", { id: 4 });
        await settle(0);
        t.transport.fire("dictate-failed", { id: 4, stage: "receive", message: "m", engine: "soniox", cause: "broken" });
        await settle(0);
        journal.unshift({ id, at: new Date(0x18bcfe56b00).toISOString(), audio: `dictations/${id}.ogg` });
        t.transport.fire("dictate-kept", { id: 4, historyId: id, ms: 1000, path: `dictations/${id}.ogg` });
        await settle(0);
        const said = row(id);
        expect(said?.trim()).toBeTruthy();
        for (let ms = 0; ms < 3000; ms += 100) {
            await settle(100);
            expect(row(id)?.trim(), `${ms} ms after the kept sound`).toBeTruthy();
        }
    });
});
