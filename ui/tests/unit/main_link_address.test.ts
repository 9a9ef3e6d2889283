// Linking a way to sign in or connecting a calendar when no browser could be opened for it: the
// program hands the main page the address, the account screen shows it to open or copy as the sign-in
// screen does, the wait goes on, and the outcome lands as usual. In the program's web view the box's
// link goes to the opener, which may fail too: the box then says so and shows the address, selected.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { install_opener_hook } from "../../src/core/opener_hook";
import type { Bridge } from "../../src/bridge";
import { DOWNLOAD_PAGE, MainPage } from "../../src/main/page";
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
        ["linking a way to sign in", "link", "link_authorize", { query: { linked: "" } }, "The Google sign-in is linked.", en.waitingSignIn, "sign-ins"],
        ["connecting a calendar", "calendar", "calendar_authorize", { query: { calendar_error: "", calendar_error_kind: "denied" } }, `The Google calendar was not connected. ${en.reasonServiceUnusable}`, en.waitingCalendar, "calendars"],
    ] as const)("%s: shown to open or copy while the wait goes on, gone once it answers", async (_what, act, command, answer, note, waiting, place) => {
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
        // Where the person pressed: the wait and the page to open stand beside that button.
        expect(r.root.querySelector(`[data-key="${place}"] .progress`)?.textContent).toBe(waiting);
        expect(r.root.querySelector(`[data-key="${place}"] .account-link`)).toBe(r.box());
        expect(r.root.querySelectorAll(".screen-account .progress")).toHaveLength(1);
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
        expect(r.root.querySelector(`[data-key="${place}"] .progress`)).toBeNull();
        expect(r.root.querySelector(`[data-key="${place}"] p.ok, [data-key="${place}"] p.error`)?.textContent).toBe(note);
    });
});

// The web view's hook, as the pages install it there, handing links to the page's own bridge.
let web_view: Bridge | null = null;
beforeAll(() => install_opener_hook(document, (url) => (web_view ? web_view.invoke("plugin:opener|open_url", { url }) : Promise.reject(new Error("no bridge")))));

function page_with(signed: boolean, opener: { ok: null } | { err: string }) {
    if (signed) store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    else store.removeItem("mivo.session");
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        "plugin:opener|open_url": opener,
        sign_in: "hold",
        link_authorize: "hold",
    });
    web_view = bridge;
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const fetch = async (url: string | URL | Request) => new Response(String(url).endsWith("/v1/calendars") ? "[]" : "{}");
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch, root });
    return { p, transport, root };
}

type Flow = ReturnType<typeof page_with>;
const FAILED = { err: "xdg-open could not open the link (status 4)" };

describe("an address box whose link the opener could not open either", () => {
    // How each box comes to show, its name, the address, its lead and how its wait is seen to go on.
    const boxes: [string, boolean, (f: Flow) => Promise<void>, string, string, string, (f: Flow) => boolean][] = [
        [
            "the sign-in",
            false,
            async (f) => {
                void f.p.sign_in("google");
                await settle(0);
                f.transport.fire("mivo://sign-in-address", ADDRESS);
            },
            "signin",
            ADDRESS,
            en.signInOpenByHand,
            (f) => f.root.querySelector(".signin-waiting")?.getAttribute("data-waiting") === "google" && f.transport.calls("sign_in").length === 1,
        ],
        [
            "linking a way to sign in",
            true,
            async (f) => {
                f.p.show("account");
                await settle(0);
                f.root.querySelector<HTMLButtonElement>('[data-act="link"][data-provider="google"]')!.click();
                await settle(0);
                f.transport.fire("mivo://link-address", ADDRESS);
            },
            "account",
            ADDRESS,
            en.linkOpenByHand,
            (f) => f.root.querySelector('[data-key="sign-ins"] .progress')?.textContent === en.waitingSignIn && f.transport.calls("link_authorize").length === 1,
        ],
        [
            "the download page of a build the service no longer takes",
            false,
            async (f) => {
                f.p.gate = true;
                f.p.draw();
                await settle(0);
                f.root.querySelector<HTMLButtonElement>('[data-act="download"]')!.click();
            },
            "download",
            DOWNLOAD_PAGE,
            en.downloadOpenByHand,
            (f) => f.root.querySelector(".gate") !== null,
        ],
    ];

    it.each(boxes)("%s: says so and shows the whole address selected, and the wait goes on", async (_what, signed, show, name, address, lead, waits) => {
        const f = page_with(signed, FAILED);
        await f.p.start();
        await settle(0);
        await show(f);
        await settle(0);
        const box = () => f.root.querySelector<HTMLElement>(`.${name}-link`);
        expect(box()?.querySelector("p")?.textContent).toBe(lead);
        expect(box()!.querySelector(`input.${name}-address`)).toBeNull();
        const opens = f.transport.calls("plugin:opener|open_url").length;
        box()!.querySelector<HTMLAnchorElement>(`a[data-act="${name}-open"]`)!.click();
        await settle(0);
        expect(f.transport.calls("plugin:opener|open_url").slice(opens).map((c) => c.args)).toEqual([{ url: address }]);
        expect(box()!.getAttribute("data-open")).toBe("failed");
        const field = box()!.querySelector<HTMLInputElement>(`input.${name}-address`)!;
        expect(field.value).toBe(address);
        expect(field.previousElementSibling?.textContent).toBe(en.openByHand);
        // Selected, with the focus, for the person to copy at once.
        expect(document.activeElement).toBe(field);
        expect([field.selectionStart, field.selectionEnd]).toEqual([0, address.length]);
        expect(waits(f)).toBe(true);
        // A redraw later leaves the focus where the person puts it.
        (box()!.querySelector<HTMLButtonElement>(`[data-act="${name}-copy"]`) as HTMLButtonElement).focus();
        f.p.draw();
        await settle(0);
        expect(document.activeElement?.getAttribute("data-act")).toBe(`${name}-copy`);
    });

    it("an address the opener did open shows nothing more", async () => {
        const f = page_with(false, { ok: null });
        await f.p.start();
        await settle(0);
        await boxes[0]![2](f);
        await settle(0);
        f.root.querySelector<HTMLAnchorElement>('a[data-act="signin-open"]')!.click();
        await settle(0);
        expect(f.transport.calls("plugin:opener|open_url")).toHaveLength(1);
        expect(f.root.querySelector(".signin-link")!.getAttribute("data-open")).toBe("none");
        expect(f.root.querySelector("input.signin-address")).toBeNull();
    });
});
