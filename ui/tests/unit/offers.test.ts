import { describe, expect, it } from "vitest";
import { app_fits, offer_memory, offer_verdict, offerable, pick_source } from "../../src/offers";

describe("offer memory", () => {
    it("forgets an id after two missed polls in a row and withdraws it once if it was told", () => {
        const withdrawn: string[] = [];
        const m = offer_memory((id) => withdrawn.push(id));
        m.tell("a");
        m.count("b");
        m.poll(["b"]);
        expect(m.told("a")).toBe(true);
        m.poll(["b"]);
        expect(m.told("a")).toBe(false);
        expect(withdrawn).toEqual(["a"]);
        m.poll([]);
        m.poll([]);
        expect(m.counted("b")).toBe(false);
        expect(withdrawn).toEqual(["a"]);
    });

    it("keeps an id that misses one poll and is back in the next", () => {
        const m = offer_memory(() => {});
        m.settle("a");
        m.poll([]);
        m.poll(["a"]);
        m.poll([]);
        expect(m.answered("a")).toBe(true);
    });

    it("settling a told id withdraws it and keeps it told, so a later forget withdraws again", () => {
        const withdrawn: string[] = [];
        const m = offer_memory((id) => withdrawn.push(id));
        m.tell("a");
        m.settle("a");
        expect(withdrawn).toEqual(["a"]);
        expect(m.answered("a") && m.told("a")).toBe(true);
        m.jot("n", { meeting: 1 });
        m.forget();
        expect(withdrawn).toEqual(["a", "a"]);
        expect(m.held()).toEqual({ settled: [], told: [], counted: [], noted: [] });
    });

    it("keep replaces a note only when the current one is the same object", () => {
        const m = offer_memory(() => {});
        const first = { meeting: "x" };
        m.jot("a", first);
        expect(m.keep("a", { meeting: "x" }, "other")).toBe(false);
        expect(m.keep("a", first, "second")).toBe(true);
        expect(m.note("a")).toBe("second");
    });

    it("held answers sorted lists", () => {
        const m = offer_memory(() => {});
        for (const id of ["c", "a", "b"]) m.settle(id);
        m.count("z");
        m.count("y");
        m.jot("q", 1);
        expect(m.held()).toEqual({ settled: ["a", "b", "c"], told: ["a", "b", "c"], counted: ["y", "z"], noted: ["q"] });
    });
});

describe("app_fits", () => {
    it.each([
        ["zoom", "Microsoft Teams", false],
        ["zoom", "Zoom", true],
        ["teams", "Slack", true],
        ["zoom", "Some New App", true],
        ["teams", "Zoom", false],
        ["other", "Zoom", true],
        ["teams", "Microsoft Teams", true],
    ])("%s with %s is %s", (kind, name, fits) => {
        expect(app_fits(kind, name)).toBe(fits);
    });
});

describe("verdicts", () => {
    const base = { recording: false, front: false, told: false, mayInterrupt: true };
    it.each<[string, Partial<typeof base>, boolean, string]>([
        ["recording wins over everything", { recording: true, front: true }, true, "recording"],
        ["main window in front", { front: true }, true, "bar"],
        ["already told", { told: true }, true, "bar"],
        ["microphone not open", {}, false, "bar"],
        ["may not interrupt (Windows)", { mayInterrupt: false }, true, "bar"],
        ["otherwise a banner", {}, true, "banner"],
    ])("%s", (_what, state, mic, verdict) => {
        expect(offer_verdict({ micOpen: mic }, { ...base, ...state })).toBe(verdict);
    });

    it("offerable keeps sources in a call that are not answered; pick_source prefers an open microphone", () => {
        const sources = [
            { id: "a", inCall: true, micOpen: false },
            { id: "b", inCall: false, micOpen: true },
            { id: "c", inCall: true, micOpen: true },
            { id: "d", inCall: true, micOpen: true },
        ];
        const list = offerable(sources, (id) => id === "d");
        expect(list.map((s) => s.id)).toEqual(["a", "c"]);
        expect(pick_source(list)?.id).toBe("c");
        expect(pick_source([sources[0]!])?.id).toBe("a");
        expect(pick_source([])).toBeNull();
    });
});
