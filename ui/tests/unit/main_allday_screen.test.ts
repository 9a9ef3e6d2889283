// The all-day screen as a person uses it: the focus stays on its button as the day starts and stops,
// the time reached stays while it stops, the end says what the day kept; a day started from another
// page is shown rather than refused; the program's texts in another language read as the page's.
import { describe, expect, it, vi } from "vitest";
import { MainPage } from "../../src/main/page";
import { MemoryStore, scripted, type Reply, fresh_store_on_fake_clock } from "../support/fake_bridge";

let store: MemoryStore;
fresh_store_on_fake_clock((s) => (store = s));

const DAY = { running: true, startedAt: 1_760_000_000_000, closed: [] };

function page(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>) {
    store.setItem("mivo.session", JSON.stringify({ token: "tok", user: { id: "me" } }));
    const { transport, bridge } = scripted({
        "plugin:capture|all_day_status": { ok: { running: false, closed: [] } },
        "plugin:capture|orphan_recordings": { ok: { files: [], inventory: [] } },
        "plugin:capture|capture_status": { ok: { recording: false } },
        ...replies,
    });
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const p = new MainPage({ bridge, api_base: "http://svc", lang: "en", ua: "test", fetch: async () => new Response("{}"), root });
    return { p, transport, root };
}

const toggle = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('[data-key="allday-toggle"]')!;

describe("starting and stopping the day", () => {
    it("keeps the focus on its button, the time reached while it stops, and says what the day kept", async () => {
        const { p, transport, root } = page({
            "plugin:capture|start_all_day": { ok: DAY },
            "plugin:capture|all_day_live": { ok: { running: true, level: 0.3, writtenSec: 3725 } },
            "plugin:capture|stop_all_day": "hold",
        });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        const button = toggle(root);
        button.focus();
        button.click();
        await vi.advanceTimersByTimeAsync(3000);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("running");
        expect(toggle(root)).toBe(button);
        expect(document.activeElement).toBe(button);
        expect(root.querySelector(".day-card .clock")?.textContent).toBe("1:02:05");
        // While the day stops, the program's live answer says nothing runs: the time reached stays.
        transport.replies["plugin:capture|all_day_live"] = { ok: { running: false, level: 0, writtenSec: 0 } };
        button.click();
        await vi.advanceTimersByTimeAsync(3000);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("stopping");
        expect(root.querySelector(".day-card .clock")?.textContent).toBe("1:02:05");
        expect(toggle(root)).toBe(button);
        expect(button.disabled).toBe(false);
        expect(button.getAttribute("aria-disabled")).toBe("true");
        expect(document.activeElement).toBe(button);
        // A second press while it stops asks nothing more.
        button.click();
        await vi.advanceTimersByTimeAsync(0);
        expect(transport.calls("plugin:capture|stop_all_day")).toHaveLength(1);
        transport.answer("plugin:capture|stop_all_day", { ok: { running: false, keptSec: 3600, meetingsClosed: 2, closed: [] } });
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("off");
        expect([...root.querySelectorAll(".day-kept p")].map((x) => x.textContent)).toEqual(["All day has stopped.", "Meetings kept: 2", "Sound kept: 1:00:00"]);
        expect(document.activeElement).toBe(toggle(root));
    });
});

describe("a day started from another page", () => {
    it("Record shows the running day, as a freshly opened page does", async () => {
        const { p, transport } = page({});
        await p.start();
        await vi.advanceTimersByTimeAsync(0);
        expect(p.screen).toBe("uploads");
        // Another page starts the day now: this one's Record shows it and starts no meeting.
        transport.replies["plugin:capture|all_day_status"] = { ok: DAY };
        transport.replies["plugin:capture|capture_status"] = { ok: { recording: true, split: true } };
        transport.replies["plugin:capture|start_capture"] = { err: "a recording is already open" };
        await p.open_recording();
        expect(p.screen).toBe("allday");
        expect(p.allday.status?.running).toBe(true);
        expect(transport.calls("plugin:capture|start_capture")).toHaveLength(0);
    });

    it("Start all day on a page that had not seen it shows the running day", async () => {
        const { p, transport, root } = page({ "plugin:capture|start_all_day": { err: "Записът вече върви." } });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        transport.replies["plugin:capture|all_day_status"] = { ok: DAY };
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector('.day-card .state')?.getAttribute("data-state")).toBe("running");
        expect(root.querySelector(".day-card .error")).toBeNull();
    });
});

describe("the program's texts in another language", () => {
    it.each([
        ["Предишният запис още се затваря.", "The previous day is still closing. Try again in a moment."],
        ["мив is installing an update", "Mivo is installing an update. Try again once it has finished."],
        ["a recording is already open", "A meeting is being recorded. Stop it before starting all day."],
        ["all-day capture has no recorder in this program", "all-day capture has no recorder in this program"],
    ])("%s reads as the page's sentence", async (native, shown) => {
        const { p, root } = page({ "plugin:capture|start_all_day": { err: native } });
        await p.start();
        p.show("allday");
        await vi.advanceTimersByTimeAsync(0);
        toggle(root).click();
        await vi.advanceTimersByTimeAsync(0);
        expect(root.querySelector(".day-card .error")?.textContent).toBe(shown);
    });
});
