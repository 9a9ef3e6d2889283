import { afterEach, describe, expect, it, vi } from "vitest";
import { t } from "../../src/core/text";
import { StillWatcher, type StillAction, type StillInput } from "../../src/main/still";
import { StillQuestions } from "../../src/main/still_questions";

const quiet = (written: number, over: Partial<StillInput> = {}): StillInput => ({ written, paused: false, stopped: false, heard: false, far: false, heard_until: null, in_call: null, event_end: null, ...over });

/// Runs the watcher with one answer a second (written seconds = wall seconds) and lists its actions.
function run(w: StillWatcher, from: number, to: number, input: (sec: number) => Partial<StillInput> = () => ({}), on?: (sec: number, a: StillAction) => void): [number, StillAction][] {
    const out: [number, StillAction][] = [];
    for (let sec = from; sec <= to; sec++) {
        const a = w.feed(quiet(sec, input(sec)), sec * 1000);
        if (a) {
            out.push([sec, a]);
            on?.(sec, a);
            if ("stop" in a) break;
        }
    }
    return out;
}

describe("still recording?", () => {
    it("nothing heard for 900 s asks; still nothing 1800 s after the question stops with auto_silence", () => {
        const w = new StillWatcher(12 * 3600, 0);
        expect(run(w, 1, 4000)).toEqual([
            [900, { ask: "silence" }],
            [2700, { stop: "auto_silence" }],
        ]);
    });

    it("sound after the question asks again instead of stopping", () => {
        const w = new StillWatcher(12 * 3600, 0);
        expect(run(w, 1, 2800, (s) => ({ heard: s === 1200 }))).toEqual([
            [900, { ask: "silence" }],
            [2700, { ask: "silence" }],
        ]);
        expect(w.question?.count).toBe(2);
    });

    it("with a 2-hour limit the cap question comes at 6600 s and the recording stops at 7200 s", () => {
        const w = new StillWatcher(7200, 0);
        expect(run(w, 6000, 8000, () => ({ heard: true }))).toEqual([
            [6600, { ask: "cap" }],
            [7200, { stop: "auto_cap" }],
        ]);
    });

    it("keeping at 6700 s moves the limit to 4 hours and re-arms its warning", () => {
        const w = new StillWatcher(7200, 0);
        const acts = run(w, 6000, 15_000, () => ({ heard: true }), (sec) => {
            if (sec === 6600) w.keep(6700, 6700_000);
        });
        expect(w.limit_sec).toBe(14_400);
        expect(acts).toEqual([
            [6600, { ask: "cap" }],
            [13_800, { ask: "cap" }],
            [14_400, { stop: "auto_cap" }],
        ]);
    });

    it("answers more than 30 s apart count as heard in between; a paused recording is never asked", () => {
        const w = new StillWatcher(12 * 3600, 0);
        expect(w.feed(quiet(10), 10_000)).toBeNull();
        expect(w.feed(quiet(950), 950_000)).toBeNull();
        const p = new StillWatcher(12 * 3600, 0);
        expect(run(p, 1, 3000, () => ({ paused: true }))).toEqual([]);
    });

    it("asks once when the calendar meeting is over and the far side has been quiet for two minutes", () => {
        const w = new StillWatcher(12 * 3600, 0);
        expect(run(w, 1, 899, (s) => ({ heard: true, far: s < 500, event_end: 60_000 }))).toEqual([[661, { ask: "over" }]]);
    });
});

describe("a recording's still-recording questions", () => {
    afterEach(() => vi.useRealTimers());

    it("are shown and posted as a notice each time, told to the meeting once per kind, withdrawn by a keep; the watcher's stop is handed back", () => {
        vi.useFakeTimers();
        const calls: string[] = [];
        let changes = 0;
        const q = new StillQuestions(
            {
                invoke: async (cmd: string, args: Record<string, unknown> = {}) => void calls.push(cmd === "post_still_notice" ? `${cmd} ${String(args.body)}` : cmd),
                request: async (path: string, opts: { method?: string; body?: unknown } = {}) => void calls.push(`${opts.method} ${path} ${JSON.stringify(opts.body)}`),
                report: () => undefined,
                changed: () => void changes++,
            } as never,
            "m1",
        );
        q.begin(12 * 3600, 0);
        const seen: [number, string][] = [];
        let stop: string | null = null;
        for (let sec = 10; sec <= 9000 && !stop; sec += 10) {
            vi.setSystemTime(sec * 1000);
            if (sec === 2710) {
                q.keep(sec, sec * 1000);
                seen.push([sec, `kept, shown ${q.question}`]);
            }
            const before = calls.length;
            stop = q.feed({ level: sec === 1200 ? 0.02 : 0 }, sec, 0);
            if (calls.length > before || stop) seen.push([sec, stop ?? `shown ${q.question}: ${q.text() === t("stillSilence")}`]);
        }
        expect(seen).toEqual([
            [900, "shown silence: true"],
            [2700, "shown silence: true"],
            [2710, "kept, shown null"],
            [6310, "shown silence: true"],
            [8110, "auto_silence"],
        ]);
        const body = `post_still_notice ${t("stillSilence")}`;
        expect(calls).toEqual([body, `POST /v1/recordings/m1/still {"trigger":"silence","surface":"windows","quietSec":0}`, body, "withdraw_still_notice", body]);
        expect(changes).toBe(3);
        expect(q.text()).toBe(t("stillSilence"));
    });
});
