import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { end_press, FAILED_SHOWN_MS, HeyMode, read_hey } from "../../src/pill/hey";
import { initial_state, type Phase, type PillState } from "../../src/pill/state";

describe("the conversation the main page names", () => {
    it.each([
        ["its end", { state: "off" }, "off"],
        ["a state the pill does not know", { state: "dancing" }, null],
        ["no state", { question: "Delete it?" }, null],
        ["no payload", null, null],
        ["a heard phrase", { state: "heard" }, { state: "heard" }],
        ["a question that deletes, asked hands-free", { state: "confirm", question: "Delete the meeting?", destroys: true, talk: "hands_free" }, { state: "confirm", question: "Delete the meeting?", destroys: true, talk: "hands_free" }],
        ["fields of the wrong kind are left out", { state: "speaking", question: 4, destroys: "yes", talk: "shouting" }, { state: "speaking" }],
    ])("%s", (_what, payload, read) => {
        expect(read_hey(payload)).toEqual(read);
    });
});

describe("what End does", () => {
    it.each([
        ["heard", "opening", "here"],
        ["heard", "listening", "here"],
        ["heard", "writing", "here"],
        ["heard", "rest", "page"],
        ["failed", "rest", "dismiss"],
        ["failed", "listening", "dismiss"],
        ["speaking", "listening", "page"],
        ["confirm", "rest", "page"],
        [null, "listening", "page"],
    ] as const)("a conversation %s while the pill is at %s: %s", (state, phase, step) => {
        expect(end_press(state === null ? null : { state }, phase as Phase)).toBe(step);
    });
});

describe("the conversation mode", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function mode() {
        const state: PillState = initial_state("en", null, null, null);
        const log: string[] = [];
        const hey = new HeyMode({
            state: () => state,
            render: () => void log.push("render"),
            act: (act) => void log.push(`act ${act}`),
            end_tip: (why) => void log.push(`end_tip ${why}`),
            stop_ticker: () => void log.push("stop_ticker"),
        });
        return { state, log, hey };
    }

    it("a failed conversation is forgotten after its time unless another state came first", () => {
        const t = mode();
        t.hey.on_hey({ state: "failed" });
        vi.advanceTimersByTime(FAILED_SHOWN_MS - 1);
        expect(t.state.conversation).toEqual({ state: "failed" });
        t.hey.on_hey({ state: "connecting" });
        vi.advanceTimersByTime(FAILED_SHOWN_MS);
        expect(t.state.conversation).toEqual({ state: "connecting" });
        // Failed again: the time starts over from the second failure.
        t.hey.on_hey({ state: "failed" });
        vi.advanceTimersByTime(FAILED_SHOWN_MS / 2);
        t.hey.on_hey({ state: "failed" });
        vi.advanceTimersByTime(FAILED_SHOWN_MS - 1);
        expect(t.state.conversation).toEqual({ state: "failed" });
        vi.advanceTimersByTime(1);
        expect(t.state.conversation).toBeNull();
    });

    it("a heard phrase takes the tip's place; an unknown state changes nothing", () => {
        const t = mode();
        t.hey.on_hey({ state: "heard", talk: "push_to_talk" });
        expect(t.log).toEqual(["end_tip hey", "render"]);
        t.hey.on_hey({ state: "dancing" });
        expect([t.state.conversation, t.log.length]).toEqual([{ state: "heard", talk: "push_to_talk" }, 2]);
    });

    it("End on a phrase heard while writing ends it here and tells the page; on a failed one dismisses it alone", () => {
        const t = mode();
        t.state.phase = "writing";
        t.hey.on_hey({ state: "heard" });
        t.log.length = 0;
        t.hey.end();
        expect([t.state.ended_here, t.state.phase, t.state.conversation]).toEqual([true, "rest", null]);
        expect(t.log).toEqual(["stop_ticker", "render", "act hey_end"]);
        t.hey.on_hey({ state: "failed" });
        t.log.length = 0;
        t.hey.end();
        expect(t.state.conversation).toBeNull();
        expect(t.log).toEqual(["render"]);
        // Any other conversation is the page's to end.
        t.hey.on_hey({ state: "speaking" });
        t.hey.end();
        expect(t.log.at(-1)).toBe("act hey_end");
        expect(t.state.conversation).toEqual({ state: "speaking" });
    });

    it("the voice level keeps the last finite number with its time", () => {
        const t = mode();
        t.hey.on_level({ level: 0.4 });
        t.hey.on_level({ level: Number.NaN });
        t.hey.on_level({ level: "loud" });
        expect(t.hey.level?.value).toBe(0.4);
    });
});
