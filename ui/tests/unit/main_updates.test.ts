import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { build_number, gate_shows, Updates } from "../../src/main/updates";
import { scripted, type Reply } from "../support/fake_bridge";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

function updates(replies: Record<string, Reply | ((a: Record<string, unknown>) => Reply)>, recording: () => boolean = () => false) {
    const { transport, bridge } = scripted({ "plugin:updater|check": { ok: null }, update_blocked: { ok: null }, ...replies });
    const reports: string[] = [];
    const u = new Updates({
        invoke: (cmd, args = {}) => bridge.invoke(cmd, args),
        recording: async () => recording(),
        report: (p, e) => void reports.push(`${p}: ${String(e)}`),
        changed: () => undefined,
    });
    return { u, transport, reports, checks: () => transport.calls("plugin:updater|check").length };
}

describe("update schedule", () => {
    it("checks 8 s after start-up, ticks every minute and checks again after 2 h; a tick after a sleep checks as a wake", async () => {
        const t = updates({});
        t.u.schedule();
        await settle(7999);
        expect(t.checks()).toBe(0);
        await settle(1);
        expect(t.checks()).toBe(1);
        await settle(7_200_000 - 60_000);
        expect(t.checks()).toBe(1);
        await settle(60_000);
        expect(t.checks()).toBe(2);
        const spy = vi.spyOn(t.u, "quiet_check");
        // A ten-minute gap between ticks reads as a sleep.
        (t.u as unknown as { last_tick: number }).last_tick = Date.now() - 600_000;
        t.u.last_check = Date.now() - 7_200_000;
        await t.u.tick();
        expect(spy).toHaveBeenCalledWith("wake");
    });

    it("an update found while recording is deferred and installed within 15 s after the recording ends", async () => {
        let rec = true;
        const t = updates({ "plugin:updater|check": { ok: { version: "0.2.254" } }, request_update_install: { ok: true } }, () => rec);
        await t.u.quiet_check("launch");
        expect(t.u.deferred?.update.version).toBe("0.2.254");
        expect(t.transport.calls("plugin:updater|download")).toHaveLength(0);
        await settle(45_000);
        expect(t.transport.calls("set_update_armed").filter((c) => c.args!.armed === true)).toHaveLength(0);
        rec = false;
        await settle(15_000);
        expect(t.transport.calls("plugin:updater|download")).toHaveLength(1);
        expect(t.transport.calls("set_update_armed").map((c) => c.args)).toEqual([{ armed: true }]);
        expect(t.u.armed?.how.waited).toBe(true);
        expect(t.u.bar?.action?.label).toBe("Install");
    });

    it("an install with nothing armed quits at the quit door, and only reports elsewhere", async () => {
        const quit = updates({});
        await quit.u.install("quit");
        expect(quit.transport.calls("request_quit")).toHaveLength(1);
        const press = updates({});
        await press.u.install("press");
        expect(press.transport.calls("request_quit")).toHaveLength(0);
        expect(press.transport.calls("update_install_running").map((c) => c.args)).toEqual([{ running: false }]);
    });

    it("a failed install re-arms the update, except at quit where the program quits anyway", async () => {
        for (const door of ["press", "quit"]) {
            const t = updates({ "plugin:updater|check": { ok: { version: "0.2.254" } }, "plugin:updater|install": { err: "the signature does not verify" } });
            await t.u.quiet_check("launch");
            await t.u.install(door);
            const armed = t.transport.calls("set_update_armed").map((c) => c.args!.armed);
            expect(t.transport.calls("update_install_running").map((c) => c.args!.running)).toEqual([true, false]);
            expect(t.transport.calls("plugin:updater|install")[0]!.args).toEqual({ restartAfterInstall: door !== "quit" });
            if (door === "quit") {
                expect(armed).toEqual([true, false]);
                expect(t.transport.calls("request_quit")).toHaveLength(1);
            } else expect(armed).toEqual([true, false, true]);
        }
    });

    it("a failed menu check with an https address in round brackets is probed exactly once", async () => {
        const t = updates({ "plugin:updater|check": { err: "the update check failed: could not connect (https://updates.example/feed.json): refused" }, update_probe: { ok: "dns: no such host" } });
        await t.u.menu_check();
        expect(t.transport.calls("update_probe").map((c) => c.args)).toEqual([{ url: "https://updates.example/feed.json" }]);
        expect(t.reports.some((r) => r.includes("dns: no such host"))).toBe(true);
        expect(t.u.bar?.text).toBe("The update service cannot be reached.");
        const plain = updates({ "plugin:updater|check": { err: "the update check failed: offline" } });
        await plain.u.menu_check();
        expect(plain.transport.calls("update_probe")).toHaveLength(0);
    });
});

describe("minimum build", () => {
    it.each([
        [{ windows: 254 }, false, true],
        [{ windows: 253 }, false, false],
        [{ mac: 999 }, false, false],
        [{ windows: 254 }, true, false],
        ["nonsense", false, false],
    ])("%j while recording=%s shows the gate: %s", (answer, recording, shows) => {
        expect(gate_shows(answer, "0.2.253-b8d4a219", recording)).toBe(shows);
    });

    it("reads the build number from the label; a development label never shows the gate", () => {
        expect(build_number("0.2.253-b8d4a219")).toBe(253);
        expect(build_number("4711")).toBe(4711);
        expect(gate_shows({ windows: 9999 }, "0.2.253-dev", false)).toBe(false);
    });
});
