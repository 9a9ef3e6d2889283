// Linking a way to sign in or connecting a calendar when no browser could be opened for it: the
// program hands the main page the address, the account screen shows it to open or copy as the sign-in
// screen does, the wait goes on, and the outcome lands as usual.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { TABLES } from "../support/tables";
import { MemoryStore, scripted, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const en = TABLES.en;
const ADDRESS = "https://service.test/oauth/provider?redirect_uri=http%3A%2F%2F127.0.0.1%3A53170%2Fcallback&door=identities&state=abc";

function account_page() {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        link_authorize: "hold",
        calendar_authorize: "hold",
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const fetch = async (url: string | URL | Request) => new Response(String(url).endsWith("/v1/calendars") ? "[]" : "{}");
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root });
    const box = () => root.querySelector<HTMLElement>(".screen-account .account-link");
    return { p, transport, root, box };
}

describe("an address no browser could be opened for, on the account screen", () => {
    it.each([
        ["linking a way to sign in", "link", "link_authorize", { query: { linked: "" } }, "The Google sign-in is linked.", en.waitingSignIn],
        ["connecting a calendar", "calendar", "calendar_authorize", { query: { calendar_error: "", calendar_error_kind: "denied" } }, `The Google calendar was not connected. ${en.reasonServiceUnusable}`, en.waitingCalendar],
    ] as const)("%s: shown to open or copy while the wait goes on, gone once it answers", async (_what, act, command, answer, note, waiting) => {
        const r = account_page();
        await r.p.start();
        await settle(0);
        r.p.show("account");
        await settle(0);
        // Handed while nothing waits in the browser: nothing shows.
        r.transport.fire("mivo://link-address", ADDRESS);
        await settle(0);
        expect(r.box()).toBeNull();
        r.root.querySelector<HTMLButtonElement>(`[data-act="${act}"][data-provider="google"]`)!.click();
        await settle(0);
        expect(r.transport.calls(command)).toHaveLength(1);
        // Only a web address is shown, and the sign-in's event is not this flow's.
        for (const odd of ["file:///etc/passwd", "javascript:alert(1)", 7, null]) r.transport.fire("mivo://link-address", odd);
        r.transport.fire("mivo://sign-in-address", ADDRESS);
        await settle(0);
        expect(r.box()).toBeNull();
        r.transport.fire("mivo://link-address", ADDRESS);
        await settle(0);
        const link = r.box()!.querySelector("a")!;
        expect(link.getAttribute("href")).toBe(ADDRESS);
        expect(link.getAttribute("target")).toBe("_blank");
        expect(link.textContent).toBe(en.openLinkPage);
        expect(r.box()!.querySelector("p")!.textContent).toBe(en.linkOpenByHand);
        expect(r.root.querySelector('[data-key="sign-ins"] .progress')?.textContent).toBe(waiting);
        // A copy the clipboard refused shows the whole address to copy by hand.
        Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("refused")) }, configurable: true });
        r.root.querySelector<HTMLButtonElement>('[data-act="account-copy"]')!.click();
        await settle(0);
        expect(r.box()!.getAttribute("data-copy")).toBe("failed");
        expect(r.box()!.querySelector<HTMLInputElement>("input.account-address")!.value).toBe(ADDRESS);
        // The browser came back: the outcome lands and the address goes.
        r.transport.answer(command, { ok: answer });
        await settle(0);
        expect(r.box()).toBeNull();
        expect(r.root.querySelector('[data-key="sign-ins"] .progress')).toBeNull();
        expect(r.root.querySelector('[data-key="sign-ins"] p.ok, [data-key="sign-ins"] p.error')?.textContent).toBe(note);
    });
});
