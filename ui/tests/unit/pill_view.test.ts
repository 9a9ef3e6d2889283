import { describe, expect, it } from "vitest";
import { initial_state, view_of, type PillState } from "../../src/pill/state";

const styles = { account: "a", defaultStyle: "s1", list: [{ id: "s1", name: "Plain", about: "", builtIn: true }] };
const state = (over: Partial<PillState>): PillState => ({ ...initial_state("en", null, null, null), ...over });
const card = { id: "d", text: "t", copied: false };
const trouble = { why: "lost" as const, device: null };

describe("pill view rules, first that applies", () => {
    it.each<[string, Partial<PillState>, unknown]>([
        ["rest", {}, { kind: "rest" }],
        ["a card waits while listening", { phase: "listening", card, listening_since: 0 }, { kind: "listening", sec: 2, levels: [] }],
        ["a card shows while writing", { phase: "writing", card }, { kind: "card", text: "t", copied: false }],
        ["a card wins over deaf and trouble", { card, deaf: true, trouble }, { kind: "card", text: "t", copied: false }],
        ["deaf wins over trouble", { deaf: true, relaunch_failed: true, trouble }, { kind: "deaf", failed: true }],
        ["trouble", { trouble: { why: "unheard", device: "USB" } }, { kind: "trouble", why: "unheard", device: "USB" }],
        ["a heard conversation while opening", { phase: "opening", conversation: { state: "heard", talk: "push_to_talk" } }, { kind: "hey", state: "heard", talk: "push_to_talk" }],
        ["a heard conversation at rest reads connecting", { conversation: { state: "heard" } }, { kind: "hey", state: "connecting" }],
        ["another conversation waits while listening", { phase: "listening", listening_since: 2000, conversation: { state: "speaking" } }, { kind: "listening", sec: 0, levels: [] }],
        ["confirm without a question", { conversation: { state: "confirm", destroys: true } }, { kind: "hey-confirm", question: "", destroys: true }],
        ["writing", { phase: "writing" }, { kind: "writing" }],
        [
            "listening names the chosen style",
            { phase: "listening", listening_since: 500, levels: [0.2], styles, chosen_style: "s1" },
            { kind: "listening", sec: 1.5, levels: [0.2], style: "Plain" },
        ],
        ["listening leaves the style out once the conversation was ended here", { phase: "listening", listening_since: 2000, styles, chosen_style: "s1", ended_here: true }, { kind: "listening", sec: 0, levels: [] }],
        ["listening leaves out a style not in the list", { phase: "listening", listening_since: 2000, styles, chosen_style: "gone" }, { kind: "listening", sec: 0, levels: [] }],
        ["a menu opens the hover view", { menu: "lang", pointed: "lang" }, { kind: "hover", lang: "en", menu: "lang", on: "lang" }],
        [
            "hover carries fetched microphones with the current one, and styles when one is chosen",
            { hover: true, mic: "USB", mics: { default: "Built-in", devices: ["USB"], chosen: null }, styles, chosen_style: "s1", pointed_style: "s1" },
            { kind: "hover", lang: "en", menu: null, on: "mic", mics: { default: "Built-in", devices: ["USB"], chosen: "USB" }, styles: { list: styles.list, chosen: "s1", pointed: "s1" } },
        ],
    ])("%s", (_what, over, view) => {
        expect(view_of(state(over), 2000)).toEqual(view);
    });
});
