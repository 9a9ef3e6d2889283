import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { shell_bridge } from "../../src/bridge";
import { camel, make_shell_global, type ShellGlobal } from "../../src/global/api";
import { scripted, type Reply } from "../support/fake_bridge";
import { PAGES } from "../support/pages";

const DIST = resolve(PAGES, "dist-global");
const ORDER = ["shell", "dialog", "opener", "updater", "window_state"];

/// A window of the GTK web view whose message handler answers from a table.
function gtk_window(search: string, replies: Record<string, Reply> = {}) {
    const posted: Record<string, unknown>[] = [];
    let receive: ((t: string) => void) | null = null;
    const queue: string[] = [];
    const w: Record<string, unknown> = {
        location: { host: "", search, hash: "", protocol: "mivo:" },
        __MIVO_BRIDGE__: {
            set onmessage(f: (t: string) => void) {
                receive = f;
            },
            take: () => queue.splice(0),
        },
        webkit: {
            messageHandlers: {
                mivo: {
                    postMessage(text: string) {
                        const m = JSON.parse(text) as Record<string, unknown>;
                        posted.push(m);
                        if (typeof m.id !== "number" || typeof m.cmd !== "string") return;
                        const reply = replies[m.cmd] ?? { ok: null };
                        queueMicrotask(() => receive?.(JSON.stringify({ id: m.id, ...(reply as object) })));
                    },
                },
            },
        },
    };
    return { w, posted, deliver: (m: unknown) => receive?.(JSON.stringify(m)) };
}

/// Runs built global scripts in that window, in the given order.
function run_scripts(w: Record<string, unknown>, names: string[]): void {
    for (const name of names) {
        const file = resolve(DIST, `${name}.js`);
        if (!existsSync(file)) throw new Error(`${file} is missing: run npm run build first`);
        new Function("window", readFileSync(file, "utf8"))(w);
    }
}

const settle = () => new Promise((ok) => setTimeout(ok, 0));

describe("the global API scripts as built", () => {
    it("define __MIVO__ with its modules and the four facilities, read-only, over the page's one bridge", async () => {
        const { w, posted } = gtk_window("?window=pill", { "plugin:window|inner_size": { ok: { width: 44, height: 8 } } });
        run_scripts(w, ORDER);
        const g = w.__MIVO__ as ShellGlobal;
        for (const m of ["core", "event", "app", "image", "menu", "path", "tray", "webview", "webviewWindow", "window", "dpi", "mocks", "dialog", "opener", "updater", "windowState"])
            expect(g[m], m).toBeTypeOf("object");
        expect(Object.keys(w)).not.toContain("__MIVO__");
        expect(() => {
            "use strict";
            (w as { __MIVO__: unknown }).__MIVO__ = {};
        }).toThrow(TypeError);
        expect(w.__MIVO__).toBe(g);

        // Nothing is sent before the first use; then the page module and the global share one bridge.
        expect(posted).toEqual([]);
        expect(await (g.window.innerSize as () => Promise<unknown>)()).toEqual({ width: 44, height: 8 });
        expect(shell_bridge(w)).toBe(g.core.bridge());
        expect(posted).toEqual([{ id: 1, cmd: "plugin:window|inner_size", args: { label: "pill" } }]);
    });

    it("the facility scripts add nothing where the shell's global object is absent, and keep a facility once", () => {
        const { w } = gtk_window("?window=main");
        run_scripts(w, ["dialog", "opener", "updater", "window_state"]);
        expect(w.__MIVO__).toBeUndefined();
        run_scripts(w, ORDER);
        const first = (w.__MIVO__ as ShellGlobal).opener;
        run_scripts(w, ORDER);
        expect((w.__MIVO__ as ShellGlobal).opener).toBe(first);
    });

    it("events go through the bridge: listen, emit, emit_to, unlisten", async () => {
        const { w, posted, deliver } = gtk_window("?window=main");
        run_scripts(w, ORDER.slice(0, 1));
        const g = w.__MIVO__ as ShellGlobal;
        const got: unknown[] = [];
        const stop = await g.event.listen("mivo://pill-reset", (e) => got.push(e.payload));
        deliver({ event: "mivo://pill-reset", payload: { why: "x" } });
        await g.event.emit("mivo://pill-mic", { name: null });
        await g.event.emitTo("pill", "mivo://pill-language", { code: "en" });
        stop();
        deliver({ event: "mivo://pill-reset", payload: 2 });
        expect(got).toEqual([{ why: "x" }]);
        expect(posted).toEqual([
            { listen: "mivo://pill-reset" },
            { emit: "mivo://pill-mic", payload: { name: null }, to: null },
            { emit: "mivo://pill-language", payload: { code: "en" }, to: "pill" },
            { unlisten: "mivo://pill-reset" },
        ]);
    });
});

describe("the wrappers' commands", () => {
    const { transport, bridge } = scripted({
        "plugin:dialog|message": { ok: "Yes" },
        "plugin:updater|check": { ok: { version: "0.2.254", currentVersion: "0.2.253" } },
        "plugin:window-state|filename": { ok: ".window-state.json" },
    });
    const g = make_shell_global("card", () => bridge);
    // The facility parts as their scripts add them.
    const api = import("../../src/global/api");

    it.each([
        ["set_size", "setSize"],
        ["is_always_on_top", "isAlwaysOnTop"],
        ["new", "new"],
        ["set_as_windows_menu_for_nsapp", "setAsWindowsMenuForNsapp"],
    ])("%s is called as %s", (c, name) => expect(camel(c)).toBe(name));

    it.each<[string, (g: ShellGlobal, f: Record<string, Record<string, (...a: never[]) => Promise<unknown>>>) => Promise<unknown>, string, Record<string, unknown>]>([
        ["window, own label", (g) => g.window.setSize!({ value: { Logical: { width: 10, height: 5 } } }), "plugin:window|set_size", { label: "card", value: { Logical: { width: 10, height: 5 } } }],
        ["window, other label", (g) => g.window.hide!({ label: "pill" }), "plugin:window|hide", { label: "pill" }],
        ["web view", (g) => g.webviewWindow.webviewSize!(), "plugin:webview|webview_size", { label: "card" }],
        ["app", (g) => g.app.version!(), "plugin:app|version", {}],
        ["path", (g) => g.path.join!({ paths: ["a", "b"] }), "plugin:path|join", { paths: ["a", "b"] }],
        ["core", (g) => g.core.invoke("card_height", { height: 120 }), "card_height", { height: 120 }],
        ["dialog open", (_, f) => f.dialog!.open!({ multiple: true } as never), "plugin:dialog|open", { options: { multiple: true } }],
        ["dialog message", (_, f) => f.dialog!.message!("Saved" as never, { title: "Mivo", kind: "warning" } as never), "plugin:dialog|message", { message: "Saved", title: "Mivo", kind: "warning", buttons: "Ok", okLabel: null, cancelLabel: null }],
        ["opener url", (_, f) => f.opener!.openUrl!("https://mivo.app" as never), "plugin:opener|open_url", { url: "https://mivo.app" }],
        ["opener url with", (_, f) => f.opener!.openUrl!("https://mivo.app" as never, "firefox" as never), "plugin:opener|open_url", { url: "https://mivo.app", with: "firefox" }],
        ["opener reveal", (_, f) => f.opener!.revealItemInDir!("/tmp/a.ogg" as never), "plugin:opener|reveal_item_in_dir", { path: "/tmp/a.ogg" }],
        ["window state save", (_, f) => f.windowState!.saveWindowState!(), "plugin:window-state|save_window_state", { flags: 63 }],
        ["window state restore", (_, f) => f.windowState!.restoreState!("main" as never, 0x27 as never), "plugin:window-state|restore_state", { label: "main", flags: 0x27 }],
        ["window state own", (_, f) => f.windowState!.restoreState!(), "plugin:window-state|restore_state", { label: "card", flags: 63 }],
    ])("%s", async (_, call, cmd, args) => {
        const a = await api;
        const facilities = { dialog: a.dialog_api(g.core.invoke), opener: a.opener_api(g.core.invoke), windowState: a.window_state_api(g.core.invoke, g) } as never;
        transport.clear();
        await call(g, facilities);
        expect(transport.calls()).toEqual([{ id: expect.any(Number), cmd, args }]);
    });

    it("ask and confirm answer whether the person agreed; a failure reaches the caller as its text", async () => {
        const a = await api;
        const d = a.dialog_api(g.core.invoke);
        expect(await d.ask("Stop?")).toBe(true);
        expect(transport.calls("plugin:dialog|message").at(-1)?.args?.buttons).toBe("YesNo");
        transport.replies["plugin:dialog|message"] = { ok: "No" };
        expect(await d.confirm("Stop?")).toBe(false);
        transport.replies["plugin:dialog|message"] = { err: "no dialog here" };
        await expect(d.ask("Stop?")).rejects.toBe("no dialog here");
    });

    it("an update's download reports its progress on a channel of its own, listened only while it runs", async () => {
        const a = await api;
        const u = a.updater_api(g.core.invoke, g);
        transport.clear();
        transport.replies["plugin:updater|download_and_install"] = "hold";
        const found = await u.check();
        expect(found?.version).toBe("0.2.254");
        const seen: unknown[] = [];
        const done = found!.downloadAndInstall((e) => seen.push(e), { restartAfterInstall: false });
        await settle();
        const call = transport.calls("plugin:updater|download_and_install")[0]!;
        const channel = call.args!.onEvent as string;
        expect(call.args).toEqual({ onEvent: channel, restartAfterInstall: false });
        expect(transport.sent.find((m) => m.listen !== undefined)?.listen).toBe(channel);
        transport.fire(channel, { event: "Started", data: { contentLength: 10 } });
        transport.fire(channel, { event: "Finished" });
        transport.answer("plugin:updater|download_and_install", { ok: null });
        await done;
        expect(seen).toEqual([{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }]);
        expect(transport.sent.at(-1)).toEqual({ unlisten: channel });
        transport.replies["plugin:updater|check"] = { ok: null };
        expect(await u.check()).toBeNull();
    });

    it("mocked calls never reach the bridge until the mocks are cleared", async () => {
        transport.clear();
        g.mocks.mockIPC((cmd, args) => ({ cmd, args }));
        expect(await g.core.invoke("pill_fresh")).toEqual({ cmd: "pill_fresh", args: {} });
        g.mocks.clearMocks();
        await g.core.invoke("pill_fresh");
        expect(transport.calls().map((c) => c.cmd)).toEqual(["pill_fresh"]);
    });

    it("sizes and positions convert between logical and physical pixels", () => {
        const { LogicalSize, PhysicalPosition } = g.dpi;
        expect(new LogicalSize(44, 8).toPhysical(1.5)).toMatchObject({ type: "Physical", width: 66, height: 12 });
        expect(new PhysicalPosition(300, 150).toLogical(2)).toMatchObject({ type: "Logical", x: 150, y: 75 });
    });
});
