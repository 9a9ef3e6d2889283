import { describe, expect, it } from "vitest";
import { dropped_for_account, final_course, InOrder, read_final, type Press } from "../../src/main/dictation_order";

const press = (over: Partial<Press> = {}): Press => ({
    id: 5,
    account: "u1",
    epoch: 2,
    fellBack: false,
    device: null,
    before: Promise.resolve(null),
    words: Promise.resolve(null),
    ...over,
});
const now = { account: "u1", epoch: 2, largest_press: 5, conversation: true };
const final = (text: string, over: { id?: number; rescued?: boolean; silent?: boolean; held_ms?: number } = {}) => ({ id: 5, text, rescued: false, silent: false, held_ms: NaN, ...over });

describe("a final's course before its clean-up", () => {
    it.each([
        ["the phrase starts a conversation with the rest", final("Hey Mivo, what is next?"), press(), now, { kind: "conversation", rest: "what is next?" }],
        ["a press whose early text was the phrase, without it in the final", final("what is next"), press({ hey: true }), now, { kind: "conversation-ended" }],
        ["the phrase of another account's press", final("hey mivo what now"), press({ account: "u2" }), now, { kind: "conversation-ended" }],
        ["the phrase of a press from before the switch", final("hey mivo what now"), press({ epoch: 1 }), now, { kind: "conversation-ended" }],
        ["the phrase signed out", final("hey mivo what now"), press({ account: null }), { ...now, account: null }, { kind: "conversation-ended" }],
        ["the phrase in a recording's press is dictated", final("hey mivo what now"), press({ recording: true }), now, { kind: "deliver", current: true }],
        ["the phrase where no conversation can start is dictated", final("hey mivo what now"), press(), { ...now, conversation: false }, { kind: "deliver", current: true }],
        ["the phrase of a press the page never saw is dictated", final("hey mivo what now"), undefined, now, { kind: "deliver", current: false }],
        ["an empty text", final("  "), press(), now, { kind: "empty", unheard: false }],
        ["an empty text heard as silence", final("", { silent: true }), press(), now, { kind: "empty", unheard: true }],
        ["an empty text from a fallback microphone", final(""), press({ fellBack: true }), now, { kind: "empty", unheard: true }],
        ["an empty text held 5 s", final("", { held_ms: 5000 }), press(), now, { kind: "empty", unheard: true }],
        ["an empty text held under 5 s", final("", { held_ms: 4999 }), press(), now, { kind: "empty", unheard: false }],
        ["an empty rescued text, even silent", final("", { rescued: true, silent: true }), undefined, now, { kind: "empty", unheard: false }],
        ["a rescue a later press passed", final("old words", { rescued: true }), undefined, { ...now, largest_press: 6 }, { kind: "superseded" }],
        ["a rescue of the newest press", final("old words", { rescued: true }), undefined, now, { kind: "deliver", current: false }],
        ["a later press passing an ordinary final", final("words"), press(), { ...now, largest_press: 9 }, { kind: "deliver", current: true }],
        ["another account's press", final("words"), press({ account: "u2" }), now, { kind: "deliver", current: false }],
        ["a press from before the switch", final("words"), press({ epoch: 1 }), now, { kind: "deliver", current: false }],
    ] as const)("%s", (_what, f, p, n, course) => {
        expect(final_course(f, p, n)).toEqual(course);
    });

    it("a press's text is dropped when its account left or dictation was turned off while it was cleaned up", () => {
        expect(dropped_for_account(press({ epoch: 2 }), 2, true)).toBe(false);
        expect(dropped_for_account(press({ epoch: 2 }), 3, true)).toBe(true);
        expect(dropped_for_account(press({ epoch: 2 }), 2, false)).toBe(true);
        // A final whose press the page never saw (a rescue) is not the page's to drop.
        expect(dropped_for_account(undefined, 3, false)).toBe(false);
    });
});

describe("reading a final", () => {
    it("takes what it names and falls back on the page's language and the time now", () => {
        expect(read_final({ id: "7", text: "hi", language: "de", releasedAt: 10, historyId: "h7", rescued: true, silent: true, heldMs: 5100 }, "en", 99)).toEqual({
            id: 7, text: "hi", language: "de", released: 10, history: "h7", rescued: true, silent: true, held_ms: 5100,
        });
        const bare = read_final({ id: 3, text: 4, rescued: "yes", historyId: 8 }, "en", 99);
        expect(bare).toMatchObject({ id: 3, text: "", language: "en", released: 99, history: null, rescued: false, silent: false });
        expect(bare.held_ms).toBeNaN();
    });
});

describe("finals in arrival order", () => {
    it("each starts once the one before has ended, and a failed one is told without stopping the next", async () => {
        const order = new InOrder();
        const log: string[] = [];
        const failed: unknown[] = [];
        let open_first!: () => void;
        const first = order.run(
            () => new Promise<void>((ok) => (open_first = () => (log.push("first"), ok()))),
            (e) => void failed.push(e),
        );
        const second = order.run(async () => {
            log.push("second");
            throw new Error("deliver failed");
        }, (e) => void failed.push(e));
        const third = order.run(async () => void log.push("third"), (e) => void failed.push(e));
        await Promise.resolve();
        expect(log).toEqual([]);
        open_first();
        await Promise.all([first, second, third]);
        expect(log).toEqual(["first", "second", "third"]);
        expect(failed).toEqual([new Error("deliver failed")]);
    });
});
