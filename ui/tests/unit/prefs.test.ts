import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { use_store } from "../../src/core/storage";
import { set_bridge } from "../../src/bridge";
import * as P from "../../src/prefs/settings";
import { MemoryStore, scripted } from "../support/fake_bridge";

let store: MemoryStore;
beforeEach(() => {
    store = new MemoryStore();
    use_store(store);
});
afterEach(() => use_store(null));

describe("trigger settings", () => {
    it.each<[string, string | null, P.Triggers]>([
        ["absent", null, { fn: true, mice: [], shortcuts: [] }],
        ["a bare number 5", "5", { fn: true, mice: [5], shortcuts: [] }],
        ["a bare 1 is no mouse button", "1", { fn: true, mice: [], shortcuts: [] }],
        ["a bare 64 is no mouse button", "64", { fn: true, mice: [], shortcuts: [] }],
        ["fn off with both lists empty", '{"fn":false,"mice":[],"shortcuts":[]}', { fn: true, mice: [], shortcuts: [] }],
        ["mice cleaned, unique, ascending", '{"fn":false,"mice":[9,2,9,1,63,3.5,"4"]}', { fn: false, mice: [2, 9, 63], shortcuts: [] }],
        [
            "shortcuts: default id, right-shift, lone ctrl, repeats and unknown keys dropped",
            '{"shortcuts":["ctrl-win","right-shift","ctrl","alt-shift","alt-shift","right-alt","ctrl-ctrl","ctrl-meta"]}',
            { fn: true, mice: [], shortcuts: ["alt-shift", "right-alt"] },
        ],
        [
            "an eighth valid shortcut is dropped",
            '{"fn":false,"shortcuts":["right-ctrl","right-opt","right-alt","right-cmd","right-win","ctrl-alt","ctrl-shift","alt-shift"]}',
            { fn: false, mice: [], shortcuts: ["right-ctrl", "right-opt", "right-alt", "right-cmd", "right-win", "ctrl-alt", "ctrl-shift"] },
        ],
        ["unreadable text", "{nope", { fn: true, mice: [], shortcuts: [] }],
        ["a list", "[1,2]", { fn: true, mice: [], shortcuts: [] }],
    ])("reading %s", (_what, stored, expected) => {
        expect(P.parse_triggers(stored, "windows")).toEqual(expected);
    });

    it("on the other surface the default id is fn and ctrl-win is an ordinary shortcut", () => {
        expect(P.parse_triggers('{"shortcuts":["ctrl-win","fn"]}', "macos").shortcuts).toEqual(["ctrl-win"]);
    });

    it("refuses to store fn off with no other trigger, and stores a normalised value otherwise", () => {
        expect(P.set_triggers({ fn: false, mice: [1], shortcuts: ["ctrl-win"] }, "windows")).toBe(false);
        expect(store.map.has(P.KEY_TRIGGERS)).toBe(false);
        expect(P.set_triggers({ fn: false, mice: [7, 3, 7], shortcuts: ["ctrl-alt"] }, "windows")).toBe(true);
        expect(JSON.parse(store.map.get(P.KEY_TRIGGERS)!)).toEqual({ fn: false, mice: [3, 7], shortcuts: ["ctrl-alt"] });
        store.fail = true;
        expect(P.set_triggers({ fn: true, mice: [], shortcuts: [] }, "windows")).toBe(false);
        expect(P.triggers("windows")).toEqual({ fn: true, mice: [], shortcuts: [] });
    });

    it.each<[string, "windows" | "macos", string]>([
        ["ctrl-shift", "windows", "Ctrl + Shift"],
        ["right-alt", "windows", "Right Alt"],
        ["ctrl-win", "windows", "Ctrl + Win"],
        ["alt-win-fn", "windows", "Alt + Win + fn"],
        ["cmd-shift", "macos", "⌘⇧"],
        ["ctrl-opt-fn", "macos", "⌃⌥ fn"],
        ["fn", "macos", "fn"],
        ["right-cmd", "macos", "Right cmd"],
    ])("label of %s on %s is %s", (id, surface, label) => {
        expect(P.shortcut_label(id, "Right {key}", surface)).toBe(label);
    });

    it.each<[string, P.Triggers, string | null]>([
        ["default on", { fn: true, mice: [], shortcuts: ["ctrl-alt"] }, "Ctrl + Win"],
        ["first shortcut", { fn: false, mice: [], shortcuts: ["right-ctrl", "ctrl-alt"] }, "Right Ctrl"],
        ["mouse only", { fn: false, mice: [4], shortcuts: [] }, null],
    ])("trigger label: %s", (_what, t, label) => {
        expect(P.trigger_label("Right {key}", "windows", t)).toBe(label);
        expect(P.has_key_trigger(t)).toBe(label !== null);
    });
});

describe("dictation language and microphone", () => {
    it.each<[string | null, string]>([
        [null, "de"],
        ["auto", "auto"],
        ["fr", "fr"],
        ["pt-br", "pt-br"],
        ["xx", "de"],
        ["FR", "de"],
    ])("stored %j reads as %j on a German page", (stored, read) => {
        if (stored !== null) store.map.set(P.KEY_LANG, stored);
        expect(P.dictation_language("de")).toBe(read);
    });

    it("storing none removes the microphone; a failing storage reads as default and writes false", () => {
        expect(P.set_dictation_mic("USB mic")).toBe(true);
        expect(P.dictation_mic()).toBe("USB mic");
        expect(P.set_dictation_mic(null)).toBe(true);
        expect(store.map.has(P.KEY_MIC)).toBe(false);
        store.map.set(P.KEY_LANG, "fr");
        store.fail = true;
        expect(P.dictation_language("en")).toBe("en");
        expect(P.set_dictation_language("de")).toBe(false);
        expect(P.set_dictation_mic("x")).toBe(false);
    });

    it("tell_pill emits both stored values to every window", () => {
        const { transport, bridge } = scripted();
        set_bridge(bridge);
        store.map.set(P.KEY_LANG, "auto");
        P.tell_pill();
        set_bridge(null);
        expect(transport.sent).toEqual([
            { emit: "mivo://pill-language", payload: { code: "auto" }, to: null },
            { emit: "mivo://pill-mic", payload: { name: null }, to: null },
        ]);
    });
});

describe("styles", () => {
    const record: P.StyleRecord = {
        account: "acc-1",
        defaultStyle: "plain",
        list: [
            { id: "plain", name: "Plain", about: "As said", builtIn: true },
            { id: "u1", name: "Mine", about: "Own", builtIn: false },
        ],
    };

    it.each<[string, unknown, string | undefined, boolean]>([
        ["a valid record", record, undefined, true],
        ["of the asked account", record, "acc-1", true],
        ["of another account", record, "acc-2", false],
        ["with an empty list", { ...record, list: [] }, undefined, false],
        ["with a style missing builtIn", { ...record, list: [{ id: "a", name: "A", about: "" }] }, undefined, false],
    ])("reading %s", (_what, value, account, found) => {
        store.map.set(P.KEY_STYLES, JSON.stringify(value));
        expect(P.style_record(account) !== null).toBe(found);
    });

    it("the chosen style is the stored one when listed, else the default; the kind serves analytics", () => {
        expect(P.chosen_style(null)).toBeNull();
        expect(P.chosen_style(record)).toBe("plain");
        P.set_chosen_style("u1");
        expect(P.chosen_style(record)).toBe("u1");
        P.set_chosen_style("gone");
        expect(P.chosen_style(record)).toBe("plain");
        expect([P.style_kind(record, "plain"), P.style_kind(record, "u1"), P.style_kind(record, "zz")]).toEqual(["plain", "own", "unknown"]);
    });
});

describe("flags and muted applications", () => {
    it.each<[string, () => boolean, (on: boolean) => void, string, string | null, boolean]>([
        ["tick", P.tick, P.set_tick, P.KEY_TICK, null, false],
        ["quote", P.quote, P.set_quote, P.KEY_QUOTE, null, true],
        ["wake", P.hey_wake, P.set_hey_wake, P.KEY_WAKE, null, false],
        ["offers", P.offers_on, P.set_offers_on, P.KEY_OFFERS, null, true],
    ])("%s defaults and round-trips", (_what, get, set, _key, _stored, fallback) => {
        expect(get()).toBe(fallback);
        set(!fallback);
        expect(get()).toBe(!fallback);
        set(fallback);
        expect(get()).toBe(fallback);
    });

    it("muting replaces entries of the name, tells subscribers, and a failed write tells nobody", () => {
        store.map.set(P.KEY_MUTED, JSON.stringify([{ id: "z", name: "Zoom" }, { id: 3, name: "Bad" }, "x"]));
        expect(P.muted_apps()).toEqual([{ id: "z", name: "Zoom" }]);
        let told = 0;
        const stop = P.on_muted_change(() => told++);
        expect(P.set_muted("z2", "Zoom", true)).toBe(true);
        expect(P.muted_apps()).toEqual([{ id: "z2", name: "Zoom" }]);
        expect(P.set_muted("z2", "Zoom", false)).toBe(true);
        expect(P.is_muted("Zoom")).toBe(false);
        expect(told).toBe(2);
        store.fail = true;
        expect(P.set_muted("s", "Slack", true)).toBe(false);
        stop();
        store.fail = false;
        P.set_muted("s", "Slack", true);
        expect(told).toBe(2);
    });
});
