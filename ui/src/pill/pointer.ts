// The pointer over the pill's window as the program reports it ("mivo://pill-pointer": where it is,
// or null once it left): the element under it that can be pointed at is marked "pointed" and told
// "mouseenter" once, the pill opens to its hover shape, and the pointer over the tip card holds the
// tip's countdown.
import { obj } from "./payload";
import type { PillState } from "./state";

/// What the pointer needs of the pill.
export interface PointerHost {
    state(): PillState;
    /// The element at a point of the page.
    locate(x: number, y: number): Element | null;
    render(): void;
}

export class PillPointer {
    private pointed_el: Element | null = null;

    constructor(private readonly pill: PointerHost) {}

    /// After a draw: a pointed orb is drawn anew, and its mark goes to the new one.
    redrawn(): void {
        if (this.pointed_el && this.pointed_el.getAttribute("data-point") === "orb") this.mark_pointed(this.find_point("orb"));
    }

    on_pointer(payload: unknown): void {
        const s = this.pill.state();
        if (payload === null || typeof payload !== "object") {
            this.pointed_el?.classList.remove("pointed");
            this.pointed_el = null;
            s.hover = false;
            s.menu = null;
            s.pointed_style = null;
            s.pointed = "mic";
            s.pointer_in_tip = false;
            this.pill.render();
            return;
        }
        const p = obj(payload);
        if (typeof p.x !== "number" || typeof p.y !== "number") return;
        const el = this.pill.locate(p.x, p.y);
        const in_tip = el?.closest(".tip-card") != null;
        s.pointer_in_tip = in_tip;
        if (!in_tip && !s.hover) {
            if (!s.tip || el?.closest(".pill, .hover-area") != null) {
                s.hover = true;
                this.pill.render();
            }
        }
        const target = this.pill.locate(p.x, p.y)?.closest("[data-point]") ?? null;
        this.mark_pointed(target);
    }

    private find_point(name: string): Element | null {
        return typeof document === "undefined" ? null : document.querySelector(`[data-point="${name}"]`);
    }

    private mark_pointed(el: Element | null): void {
        if (this.pointed_el === el) {
            el?.classList.add("pointed");
            return;
        }
        this.pointed_el?.classList.remove("pointed");
        this.pointed_el = el;
        if (el) {
            el.classList.add("pointed");
            el.dispatchEvent(new MouseEvent("mouseenter", { bubbles: false }));
        }
    }
}
