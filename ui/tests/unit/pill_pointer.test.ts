import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PillPointer } from "../../src/pill/pointer";
import { initial_state, type PillState } from "../../src/pill/state";

// A pill, its orb and a tip card, each placed at a point of its own.
function fixture() {
    document.body.innerHTML = `
        <div class="pill"><button data-point="mic"><span class="icon"></span></button><button data-point="orb"></button><span class="gap"></span></div>
        <div class="tip-card"><button data-point="tip-x"></button></div>
        <div class="elsewhere"></div>`;
    const at: Record<string, string> = { "1,1": ".icon", "2,2": '[data-point="tip-x"]', "3,3": ".elsewhere", "4,4": '[data-point="orb"]', "5,5": ".gap" };
    const state: PillState = initial_state("en", null, null, null);
    let renders = 0;
    const entered: string[] = [];
    document.body.querySelectorAll("[data-point]").forEach((el) => el.addEventListener("mouseenter", () => entered.push(el.getAttribute("data-point")!)));
    const pointer = new PillPointer({
        state: () => state,
        locate: (x, y) => (at[`${x},${y}`] ? document.querySelector(at[`${x},${y}`]!) : null),
        render: () => void renders++,
    });
    const pointed = () => [...document.querySelectorAll(".pointed")].map((el) => el.getAttribute("data-point"));
    return { state, pointer, pointed, entered, renders: () => renders };
}

beforeEach(() => document.body.replaceChildren());
afterEach(() => document.body.replaceChildren());

describe("the pointer over the pill", () => {
    it("marks what can be pointed at under it and tells it once, moves the mark, and leaving clears it all", () => {
        const t = fixture();
        t.pointer.on_pointer({ x: 1, y: 1 });
        t.pointer.on_pointer({ x: 1, y: 1 });
        expect([t.pointed(), t.entered, t.state.hover, t.renders()]).toEqual([["mic"], ["mic"], true, 1]);
        t.pointer.on_pointer({ x: 4, y: 4 });
        expect([t.pointed(), t.entered]).toEqual([["orb"], ["mic", "orb"]]);
        t.pointer.on_pointer({ x: 5, y: 5 });
        expect(t.pointed()).toEqual([]);
        Object.assign(t.state, { menu: "mic", pointed_style: "s2", pointed: "record", pointer_in_tip: true });
        t.pointer.on_pointer({ x: 4, y: 4 });
        t.pointer.on_pointer(null);
        expect(t.pointed()).toEqual([]);
        expect(t.state).toMatchObject({ hover: false, menu: null, pointed_style: null, pointed: "mic", pointer_in_tip: false });
    });

    it.each([
        ["over the pill with no tip", "1,1", false, { hover: true, pointer_in_tip: false }],
        ["elsewhere with no tip", "3,3", false, { hover: true, pointer_in_tip: false }],
        ["over the pill while a tip shows", "1,1", true, { hover: true, pointer_in_tip: false }],
        ["elsewhere while a tip shows", "3,3", true, { hover: false, pointer_in_tip: false }],
        ["over the tip card", "2,2", true, { hover: false, pointer_in_tip: true }],
    ])("%s", (_what, point, tip, after) => {
        const t = fixture();
        if (tip) t.state.tip = { say: "hey Mivo", key: "Ctrl + Win", left: 10_000 };
        const [x, y] = point.split(",").map(Number) as [number, number];
        t.pointer.on_pointer({ x, y });
        expect(t.state).toMatchObject(after);
        expect(t.renders()).toBe(after.hover ? 1 : 0);
    });

    it("a place without numbers is passed over", () => {
        const t = fixture();
        t.pointer.on_pointer({ x: "1", y: 1 });
        expect([t.state.hover, t.pointed(), t.renders()]).toEqual([false, [], 0]);
    });

    it("a pointed orb drawn anew takes the mark on the new one; another pointed element keeps its own", () => {
        const t = fixture();
        t.pointer.on_pointer({ x: 4, y: 4 });
        const fresh = document.createElement("button");
        fresh.setAttribute("data-point", "orb");
        fresh.addEventListener("mouseenter", () => t.entered.push("new orb"));
        document.querySelector('[data-point="orb"]')!.replaceWith(fresh);
        t.pointer.redrawn();
        expect([fresh.classList.contains("pointed"), t.entered]).toEqual([true, ["orb", "new orb"]]);
        t.pointer.on_pointer({ x: 1, y: 1 });
        t.pointer.redrawn();
        expect(t.pointed()).toEqual(["mic"]);
    });
});
