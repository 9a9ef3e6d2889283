// The tip card above the pill ("mivo://pill-tip"): shown only over a resting pill with nothing else
// on it, it counts down 10 s while the pointer is away from it and no dictation runs, then goes; the
// main page is told when it was shown and why it went.
import { obj } from "./payload";
import { TIP_KINDS, type PillState, type View } from "./state";

const SHOWN_MS = 10_000;
const TICK_MS = 250;

/// What the tip needs of the pill.
export interface TipHost {
    state(): PillState;
    view(): View;
    render(): void;
    act(act: string, extra?: Record<string, unknown>): void;
}

export type TipGone = "timeout" | "x" | "dictated" | "hey";

export class PillTip {
    private timer: ReturnType<typeof setInterval> | null = null;

    constructor(private readonly pill: TipHost) {}

    on_tip(payload: unknown): void {
        const p = obj(payload);
        const s = this.pill.state();
        if (typeof p.say !== "string" || p.say === "" || typeof p.key !== "string") return;
        if (s.tip || s.conversation || s.phase !== "rest" || !TIP_KINDS.includes(this.pill.view().kind)) return;
        s.tip = { say: p.say, key: p.key, left: SHOWN_MS };
        this.timer = setInterval(() => {
            const st = this.pill.state();
            const t = st.tip;
            if (!t) return;
            if (st.pointer_in_tip || st.phase === "opening" || st.phase === "listening") return;
            t.left -= TICK_MS;
            if (t.left <= 0) {
                this.end("timeout");
                this.pill.render();
            }
        }, TICK_MS);
        this.pill.act("tip_shown");
        this.pill.render();
    }

    /// The tip goes; the main page is told why, unless `why` is null (a reset).
    end(why: TipGone | null): void {
        const s = this.pill.state();
        if (!s.tip) return;
        s.tip = null;
        s.pointer_in_tip = false;
        if (this.timer !== null) clearInterval(this.timer);
        this.timer = null;
        if (why) this.pill.act("tip_gone", { why });
    }
}
