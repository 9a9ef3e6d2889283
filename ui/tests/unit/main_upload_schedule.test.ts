import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { next_pass_after, next_pass_ms, PassTimer } from "../../src/main/upload_schedule";

describe("the wait before the next upload pass", () => {
    it.each([
        [0, 120_000],
        [1, 5000],
        [2, 15_000],
        [3, 45_000],
        [4, 120_000],
        [9, 120_000],
    ])("after %i attempts: %i ms", (attempts, ms) => {
        expect(next_pass_ms(attempts)).toBe(ms);
    });

    const row = (recordingId: string, attempts: number, terminal = false) => ({ recordingId, attempts, terminal });
    it.each([
        ["the oldest waiting row sets it", [row("a", 2), row("b", 1)], [], 15_000],
        ["a row given up is passed over", [row("a", 1, true), row("b", 3)], [], 45_000],
        ["a row on its way is passed over", [row("a", 1), row("b", 0)], ["a"], 120_000],
        ["no row waits", [row("a", 1, true), row("b", 2)], ["b"], null],
        ["an empty queue", [], [], null],
    ])("%s", (_what, rows, sending, ms) => {
        expect(next_pass_after(rows, new Set(sending))).toBe(ms);
    });
});

describe("the pass timer", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("a new wait replaces the one set before, and a halted timer sets none", () => {
        const run = vi.fn();
        const timer = new PassTimer(run);
        timer.schedule(5000);
        timer.schedule(15_000);
        vi.advanceTimersByTime(14_999);
        expect(run).not.toHaveBeenCalled();
        vi.advanceTimersByTime(1);
        expect(run).toHaveBeenCalledTimes(1);
        timer.schedule(5000);
        timer.halt();
        expect(timer.halted).toBe(true);
        timer.schedule(1000);
        vi.advanceTimersByTime(10_000);
        expect(run).toHaveBeenCalledTimes(1);
    });
});
