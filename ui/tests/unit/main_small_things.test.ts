// Small things a person meets in the main window: the tabs carry no tooltip that repeats their
// name, two microphones of one name are told apart in the device menu, and the menu names no
// other microphones where the computer has none.
import { describe, expect, it, vi } from "vitest";
import { device_labels } from "../../src/main/device_names";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const HEADSETS = {
    inputs: [
        { uid: "alsa_input.usb-Logitech_USB_Headset-00.mono-fallback", name: "USB Headset" },
        { uid: "alsa_input.usb-Logitech_USB_Headset-01.mono-fallback", name: "USB Headset" },
        { uid: "alsa_input.pci-0000_00_1f.3.analog-stereo", name: "Built-in Audio" },
    ],
    outputs: [{ uid: "alsa_output.pci-0000_00_1f.3.analog-stereo", name: "Built-in Audio" }],
    defaultInput: "alsa_input.pci-0000_00_1f.3.analog-stereo",
    defaultOutput: "alsa_output.pci-0000_00_1f.3.analog-stereo",
};

const ONE_MIC = {
    inputs: [{ uid: "alsa_input.pci-0000_00_1f.3.analog-stereo", name: "Built-in Audio" }],
    outputs: HEADSETS.outputs,
    defaultInput: HEADSETS.defaultInput,
    defaultOutput: HEADSETS.defaultOutput,
};

async function recording_page(devices: typeof HEADSETS = HEADSETS) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: true, meetingId: "m-1", writtenSec: 30, path: "/r/m-1.ogg", devices: { mic: "Built-in Audio", micUid: HEADSETS.defaultInput } } },
        "plugin:capture|list_devices": { ok: devices },
        "plugin:capture|list_sources": { ok: [] },
        "plugin:capture|mic_levels": { ok: { levels: {}, refused: {} } },
        offer_state: { ok: { front: true, recording: true } },
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "Windows", fetch: async () => new Response("{}"), root });
    await p.start();
    await vi.advanceTimersByTimeAsync(10);
    return { p, root, transport };
}

describe("the navigation", () => {
    it("names each tab by its visible label, with no tooltip repeating it", async () => {
        const { root } = await recording_page();
        const tabs = [...root.querySelectorAll<HTMLElement>("nav .tab")];
        expect(tabs.length).toBe(6);
        for (const tab of tabs) {
            expect(tab.querySelector(".label")!.textContent!.trim()).not.toBe("");
            expect(tab.getAttribute("title"), tab.dataset.screen).toBeNull();
        }
    });
});

describe("devices of one name", () => {
    it.each([
        ["two headsets of one make", [{ uid: "alsa_input.usb-X-00.mono", name: "Headset" }, { uid: "alsa_input.usb-X-01.mono", name: "Headset" }], ["Headset (00)", "Headset (01)"]],
        ["Windows endpoint ids", [{ uid: "{0.0.1.00000000}.{3f1c9a2e-77aa-4b10-9d2c-0a1b2c3d4e5f}", name: "Microphone (USB Audio)" }, { uid: "{0.0.1.00000000}.{8e2d4b6a-77aa-4b10-9d2c-0a1b2c3d4e5f}", name: "Microphone (USB Audio)" }], ["Microphone (USB Audio) (3f1c9a2e)", "Microphone (USB Audio) (8e2d4b6a)"]],
        ["one id the start of the other", [{ uid: "mic", name: "Mic" }, { uid: "mic.2", name: "Mic" }], ["Mic (mic)", "Mic (mic.2)"]],
        ["ids that differ only in a separator", [{ uid: "usb", name: "Mic" }, { uid: "usb_", name: "Mic" }], ["Mic (1)", "Mic (2)"]],
        ["names that differ only in case", [{ uid: "a-left", name: "Mic" }, { uid: "a-right", name: "MIC" }], ["Mic (left)", "MIC (right)"]],
        ["different names", [{ uid: "a", name: "Desk" }, { uid: "b", name: "Laptop" }], ["Desk", "Laptop"]],
    ])("%s", (_what, list, shown) => {
        const names = device_labels(list);
        expect(list.map((d) => names.get(d.uid))).toEqual(shown);
    });

    it("are told apart in the recording screen's device menu, in the choice and among the meters", async () => {
        const { root } = await recording_page();
        root.querySelector<HTMLButtonElement>('[data-act="devices"]')!.click();
        await vi.advanceTimersByTimeAsync(2100);
        const menu = root.querySelector(".device-menu")!;
        expect(menu).not.toBeNull();
        const options = [...menu.querySelectorAll<HTMLOptionElement>('select[data-device="mic"] option')].map((o) => o.textContent);
        expect(options).toEqual(["System default", "USB Headset (00)", "USB Headset (01)", "Built-in Audio"]);
        const meters = [...menu.querySelectorAll(".mic-meters .mic-name")].map((e) => e.textContent);
        expect(meters).toEqual(["USB Headset (00)", "USB Headset (01)"]);
    });
});

describe("the device menu's other microphones", () => {
    async function menu_of(devices: typeof HEADSETS) {
        const { root } = await recording_page(devices);
        root.querySelector<HTMLButtonElement>('[data-act="devices"]')!.click();
        await vi.advanceTimersByTimeAsync(2100);
        return root.querySelector(".device-menu")!;
    }

    it("are listed under their heading while there are some", async () => {
        const menu = await menu_of(HEADSETS);
        expect([...menu.querySelectorAll("h3")].map((h) => h.textContent)).toContain("Other microphones");
        expect(menu.querySelectorAll(".mic-meters li").length).toBe(2);
    });

    it("have no heading over an empty list when the recording's microphone is the only one", async () => {
        const menu = await menu_of(ONE_MIC);
        expect(menu.querySelector('select[data-device="mic"]')).not.toBeNull();
        expect([...menu.querySelectorAll("h3")].map((h) => h.textContent)).not.toContain("Other microphones");
        expect(menu.querySelector(".mic-meters")).toBeNull();
        expect(menu.querySelector('[data-act="devices-close"]')).not.toBeNull();
    });
});
