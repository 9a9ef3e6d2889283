// The settings screen's call offers, drawn and used as a person does: the switch turns offers off
// (and the bar goes at once), a muted application is listed and can be offered again.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const ZOOM = { id: "src-zoom", name: "Zoom", inCall: true, micOpen: true, meetingApp: true };
const TEAMS = { id: "src-teams", name: "Microsoft Teams", inCall: true, micOpen: true, meetingApp: true };

async function settings(sources: unknown[]) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        "plugin:capture|list_sources": { ok: sources },
        "plugin:capture|list_devices": { ok: { inputs: [], outputs: [], defaultInput: null, defaultOutput: null } },
        offer_state: { ok: { front: true, recording: false } },
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const fetch = async () => new Response("{}", { status: 200 });
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "Windows", fetch, root });
    await p.start();
    await vi.advanceTimersByTimeAsync(10);
    p.show("account");
    return { p, root, transport };
}

const toggle = (box: HTMLInputElement, on: boolean) => {
    box.checked = on;
    box.dispatchEvent(new Event("change"));
};

describe("call offers in the settings", () => {
    it("turn off with the switch: stored, and the bar of a call goes at once; back on, the call is offered again", async () => {
        const { root, transport } = await settings([ZOOM]);
        expect(root.querySelector(".offer-bar")?.textContent).toContain("Zoom is in a call");
        const box = root.querySelector<HTMLInputElement>('input[data-setting="offers"]')!;
        expect(box).not.toBeNull();
        expect(box.checked).toBe(true);
        expect(box.closest("label")!.textContent).toContain("Offer to record calls");
        const polls = transport.calls("plugin:capture|list_sources").length;
        toggle(box, false);
        await vi.advanceTimersByTimeAsync(10);
        expect(store.getItem("mivo.desktop.offers")).toBe("off");
        // Looked again at once, without waiting for the next poll.
        expect(transport.calls("plugin:capture|list_sources").length).toBe(polls + 1);
        expect(root.querySelector(".offer-bar")).toBeNull();
        expect(root.querySelector<HTMLInputElement>('input[data-setting="offers"]')!.checked).toBe(false);
        await vi.advanceTimersByTimeAsync(8000);
        expect(root.querySelector(".offer-bar")).toBeNull();
        toggle(root.querySelector<HTMLInputElement>('input[data-setting="offers"]')!, true);
        await vi.advanceTimersByTimeAsync(10);
        expect(store.getItem("mivo.desktop.offers")).toBe("on");
        expect(root.querySelector(".offer-bar")?.textContent).toContain("Zoom is in a call");
    });

    it("list the muted applications, each offered again with its button; an application muted on a card joins the list", async () => {
        store.setItem("mivo.desktop.offers.muted", JSON.stringify([{ id: "src-teams", name: "Microsoft Teams" }, { id: "src-old", name: "Webex" }]));
        const { root, transport } = await settings([TEAMS]);
        const listed = () => [...root.querySelectorAll<HTMLElement>(".muted-app")].map((r) => r.dataset.app);
        expect(listed()).toEqual(["Microsoft Teams", "Webex"]);
        expect(root.querySelector(".offer-bar")).toBeNull();
        root.querySelector<HTMLButtonElement>('.muted-app[data-app="Microsoft Teams"] [data-act="unmute"]')!.click();
        await vi.advanceTimersByTimeAsync(10);
        expect(JSON.parse(store.getItem("mivo.desktop.offers.muted")!)).toEqual([{ id: "src-old", name: "Webex" }]);
        expect(listed()).toEqual(["Webex"]);
        expect(root.querySelector(".offer-bar")?.textContent).toContain("Microsoft Teams is in a call");
        // Muted from the card: it leaves the bar and shows in the list.
        transport.fire("mivo://card", { id: "src-teams", app: "Microsoft Teams", action: "mute" });
        await vi.advanceTimersByTimeAsync(10);
        expect(listed()).toEqual(["Webex", "Microsoft Teams"]);
        expect(root.querySelector(".offer-bar")).toBeNull();
        root.querySelector<HTMLButtonElement>('.muted-app[data-app="Webex"] [data-act="unmute"]')!.click();
        root.querySelector<HTMLButtonElement>('.muted-app[data-app="Microsoft Teams"] [data-act="unmute"]')!.click();
        await vi.advanceTimersByTimeAsync(10);
        expect(listed()).toEqual([]);
        expect(root.textContent).toContain("Offers are on for every application.");
    });

    it("say so when storage refuses the switch", async () => {
        const { root } = await settings([ZOOM]);
        // Storage full: this one write fails, everything else still reads.
        const set = store.setItem.bind(store);
        store.setItem = (key, value) => {
            if (key === "mivo.desktop.offers") throw new Error("storage is full");
            set(key, value);
        };
        toggle(root.querySelector<HTMLInputElement>('input[data-setting="offers"]')!, false);
        await vi.advanceTimersByTimeAsync(10);
        expect(root.querySelector('[role="alert"]')?.textContent).toBe("The setting could not be stored.");
        // Nothing was stored: offers stay on.
        expect(root.querySelector<HTMLInputElement>('input[data-setting="offers"]')!.checked).toBe(true);
    });
});
