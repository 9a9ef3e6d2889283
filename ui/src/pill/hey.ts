// The pill's conversation mode: the conversation's state as the main page tells it ("mivo://pill-hey"),
// its voice level for the orb ("mivo://pill-hey-level"), a failed conversation forgotten after 6 s,
// and what End and the answer buttons do.
import { obj } from "./payload";
import { HEY_STATES, type Conversation, type HeyState, type Phase, type PillState } from "./state";

/// How long a failed conversation stays on the pill.
export const FAILED_SHOWN_MS = 6000;

/// The conversation a "mivo://pill-hey" names; "off" when it ended, null for a state the pill does
/// not know (ignored).
export function read_hey(payload: unknown): Conversation | "off" | null {
    const p = obj(payload);
    const st = p.state;
    if (st === "off") return "off";
    if (typeof st !== "string" || !(HEY_STATES as readonly string[]).includes(st)) return null;
    const c: Conversation = { state: st as HeyState };
    if (typeof p.question === "string") c.question = p.question;
    if (p.destroys === true) c.destroys = true;
    if (p.talk === "hands_free" || p.talk === "push_to_talk") c.talk = p.talk;
    return c;
}

/// What End does: a conversation only heard so far, while its press still runs, ends here on the pill
/// (and the main page is told); a failed one is dismissed on the pill alone; any other is the main
/// page's to end.
export function end_press(c: Conversation | null, phase: Phase): "here" | "dismiss" | "page" {
    if (c && c.state === "heard" && (phase === "opening" || phase === "listening" || phase === "writing")) return "here";
    if (c && c.state === "failed") return "dismiss";
    return "page";
}

/// What the conversation mode needs of the pill.
export interface HeyHost {
    state(): PillState;
    render(): void;
    act(act: string): void;
    /// The tip gives way to a heard conversation.
    end_tip(why: "hey"): void;
    stop_ticker(): void;
}

export class HeyMode {
    /// The conversation's last voice level and when it came, for the orb.
    level: { value: number; at: number } | null = null;
    private timer: ReturnType<typeof setTimeout> | null = null;

    constructor(private readonly pill: HeyHost) {}

    on_hey(payload: unknown): void {
        const c = read_hey(payload);
        if (c === "off") {
            this.forget();
            this.pill.render();
            return;
        }
        if (c === null) return;
        if (c.state === "heard") this.pill.end_tip("hey");
        this.pill.state().conversation = c;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
        if (c.state === "failed") {
            this.timer = setTimeout(() => {
                this.timer = null;
                const s = this.pill.state();
                if (s.conversation?.state === "failed") {
                    s.conversation = null;
                    this.pill.render();
                }
            }, FAILED_SHOWN_MS);
        }
        this.pill.render();
    }

    on_level(payload: unknown): void {
        const level = obj(payload).level;
        if (typeof level === "number" && Number.isFinite(level)) this.level = { value: level, at: performance.now() };
    }

    forget(): void {
        this.pill.state().conversation = null;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }

    /// End (or Dismiss) pressed on the conversation.
    end(): void {
        const s = this.pill.state();
        const step = end_press(s.conversation, s.phase);
        if (step === "dismiss") {
            this.forget();
            this.pill.render();
            return;
        }
        if (step === "here") {
            s.ended_here = true;
            this.forget();
            if (s.phase === "writing") {
                s.phase = "rest";
                this.pill.stop_ticker();
            }
            this.pill.render();
        }
        this.pill.act("hey_end");
    }

    answer(yes: boolean): void {
        this.pill.act(yes ? "hey_yes" : "hey_no");
    }
}
