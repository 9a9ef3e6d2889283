// The watch of a page that holds nothing running: it looks when the program tells of a change, never
// on a timer, and a change told while a look is out is looked at again, so that a recording that
// opened just after the look asked is not missed.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ProgramWatch, RECORDING_CHANGED } from "../../src/main/program_watch";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function rig() {
    const handlers = new Map<string, () => void>();
    const pending: ((v: unknown) => void)[] = [];
    const asked: string[] = [];
    let status: unknown = { recording: false };
    const meetings: unknown[] = [];
    const watch = new ProgramWatch({
        invoke: <T>(cmd: string) => {
            asked.push(cmd);
            if (cmd === "plugin:capture|capture_status") return new Promise<T>((ok) => pending.push(ok as (v: unknown) => void));
            return Promise.resolve({ running: false } as T);
        },
        listen: (event, handler) => {
            handlers.set(event, handler);
            return () => handlers.delete(event);
        },
        idle: () => meetings.length === 0,
        meeting: (s) => meetings.push(s),
        day: () => undefined,
    });
    return {
        watch,
        asked,
        meetings,
        tell: () => handlers.get(RECORDING_CHANGED)?.(),
        listening: () => handlers.has(RECORDING_CHANGED),
        set_status: (s: unknown) => (status = s),
        answer_status: () => pending.shift()?.(status),
    };
}

describe("the program watch", () => {
    it("looks once at its start and then only when the program tells", async () => {
        const r = rig();
        r.watch.start();
        r.answer_status();
        await vi.advanceTimersByTimeAsync(0);
        const after_start = r.asked.length;
        await vi.advanceTimersByTimeAsync(120_000);
        expect(r.asked).toHaveLength(after_start);
        r.set_status({ recording: true, meetingId: "m-1", writtenSec: 1 });
        r.tell();
        r.answer_status();
        await vi.advanceTimersByTimeAsync(0);
        expect(r.meetings).toHaveLength(1);
        r.watch.stop();
        expect(r.listening()).toBe(false);
    });

    it("a change told while a look is out is looked at again", async () => {
        const r = rig();
        r.watch.start();
        await vi.advanceTimersByTimeAsync(0);
        // The look asked before the recording opened; the program tells of it before the answer.
        r.tell();
        r.answer_status();
        await vi.advanceTimersByTimeAsync(0);
        expect(r.meetings).toHaveLength(0);
        r.set_status({ recording: true, meetingId: "m-2", writtenSec: 1 });
        r.answer_status();
        await vi.advanceTimersByTimeAsync(0);
        expect(r.meetings).toHaveLength(1);
    });
});
