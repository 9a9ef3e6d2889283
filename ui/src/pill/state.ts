// The pill's whole state and the view computed from it.
import type { StyleRecord } from "../prefs/settings";

export type Phase = "rest" | "opening" | "listening" | "writing";
export type Menu = "lang" | "style" | "mic";
export type Item = "lang" | "style" | "mic" | "record" | "app";
export type Talk = "hands_free" | "push_to_talk";

export const HEY_STATES = ["heard", "connecting", "listening", "checking", "speaking", "confirm", "failed"] as const;
export type HeyState = (typeof HEY_STATES)[number];

export interface Microphones {
    default: string | null;
    devices: string[];
    chosen: string | null;
}

export interface Conversation {
    state: HeyState;
    question?: string;
    destroys?: boolean;
    talk?: Talk;
}

export interface Tip {
    say: string;
    key: string;
    left: number;
}

/// A dictation that could not be kept, and whether the disk was full.
export type Unkept = "unkept" | "unkept-full";

/// Microphone trouble ("unheard"), a dictation whose sound is saved but whose text is lost ("lost"),
/// or one that failed ("failed"): what failed (a reason of the main page's) and what became of its
/// sound, when known.
export interface Trouble {
    why: "unheard" | "lost" | "failed";
    device: string | null;
    reason?: string;
    sound?: string;
    seq?: number;
}

export interface PillState {
    phase: Phase;
    opening_id: number | null;
    listening_since: number;
    levels: number[];
    hover: boolean;
    menu: Menu | null;
    pointed: Item;
    pointed_style: string | null;
    language: string;
    mic: string | null;
    mics: Microphones | null;
    styles: StyleRecord | null;
    chosen_style: string | null;
    /// The card and the trouble each carry the order they came in (`seq`): the newer one shows.
    card: { id: string | null; text: string; copied: boolean; shown?: boolean; unkept?: Unkept; seq?: number } | null;
    deaf: boolean;
    relaunch_failed: boolean;
    trouble: Trouble | null;
    conversation: Conversation | null;
    ended_here: boolean;
    tip: Tip | null;
    pointer_in_tip: boolean;
}

export function initial_state(language: string, mic: string | null, styles: StyleRecord | null, chosen: string | null): PillState {
    return {
        phase: "rest",
        opening_id: null,
        listening_since: 0,
        levels: [],
        hover: false,
        menu: null,
        pointed: "mic",
        pointed_style: null,
        language,
        mic,
        mics: null,
        styles,
        chosen_style: chosen,
        card: null,
        deaf: false,
        relaunch_failed: false,
        trouble: null,
        conversation: null,
        ended_here: false,
        tip: null,
        pointer_in_tip: false,
    };
}

export type View =
    | { kind: "card"; text: string; copied: boolean; unkept?: Unkept }
    | { kind: "deaf"; failed: boolean }
    | ({ kind: "trouble" } & Trouble)
    | { kind: "hey"; state: HeyState; talk?: Talk }
    | { kind: "hey-confirm"; question: string; destroys: boolean; talk?: Talk }
    | { kind: "listening"; sec: number; levels: number[]; style?: string }
    | { kind: "opening" }
    | { kind: "writing" }
    | {
          kind: "hover";
          lang: string;
          menu: Menu | null;
          on: Item;
          mics?: Microphones;
          styles?: { list: StyleRecord["list"]; chosen: string; pointed: string | null };
      }
    | { kind: "rest" };

export type ViewKind = View["kind"];

/// The view of the state at time `now` (ms since the epoch): the first rule that applies.
export function view_of(s: PillState, now: number): View {
    const live = s.phase === "opening" || s.phase === "listening";
    const conv = s.conversation;
    // A trouble that came after the card (a later press that failed) shows first; the card waits.
    const card_first = s.card !== null && (s.trouble === null || (s.card.seq ?? 0) >= (s.trouble.seq ?? 0));
    if (s.card && card_first && !live) return { kind: "card", text: s.card.text, copied: s.card.copied, ...(s.card.unkept ? { unkept: s.card.unkept } : {}) };
    if (s.deaf && !live) return { kind: "deaf", failed: s.relaunch_failed };
    if (s.trouble && !live) {
        const { seq: _seq, ...trouble } = s.trouble;
        return { kind: "trouble", ...trouble };
    }
    if (conv && conv.state === "heard" && live) return { kind: "hey", state: "heard", ...(conv.talk ? { talk: conv.talk } : {}) };
    if (conv && !live) {
        if (conv.state === "confirm")
            return { kind: "hey-confirm", question: conv.question ?? "", destroys: conv.destroys === true, ...(conv.talk ? { talk: conv.talk } : {}) };
        return { kind: "hey", state: conv.state === "heard" ? "connecting" : conv.state, ...(conv.talk ? { talk: conv.talk } : {}) };
    }
    if (s.phase === "listening") {
        const style = s.ended_here ? undefined : s.styles?.list.find((x) => x.id === s.chosen_style)?.name;
        return { kind: "listening", sec: (now - s.listening_since) / 1000, levels: [...s.levels], ...(style !== undefined ? { style } : {}) };
    }
    if (s.phase === "opening") return { kind: "opening" };
    if (s.phase === "writing") return { kind: "writing" };
    if (s.hover || s.menu) {
        const v: View = { kind: "hover", lang: s.language, menu: s.menu, on: s.pointed };
        if (s.mics) v.mics = { ...s.mics, chosen: s.mic };
        if (s.styles && s.chosen_style) v.styles = { list: s.styles.list, chosen: s.chosen_style, pointed: s.pointed_style };
        return v;
    }
    return { kind: "rest" };
}

/// What the trouble card's button does: choose another microphone, open the history (where a saved
/// sound is), or nothing (the card has only its close button).
export function trouble_action(t: Trouble): "mic" | "history" | null {
    if (t.why === "unheard") return "mic";
    if (t.why === "lost") return "history";
    if (t.reason === "microphone") return "mic";
    return t.sound === "saved" ? "history" : null;
}

export const TIP_KINDS: readonly ViewKind[] = ["rest", "hover", "listening", "opening", "writing"];

/// The meter's 12 bar heights in pixels: the levels right-aligned, missing ones as 0.
export function meter_bars(levels: readonly number[]): number[] {
    const last = levels.slice(-12);
    const padded = [...new Array<number>(12 - last.length).fill(0), ...last];
    return padded.map((l) => Math.round(4 + 14 * Math.min(1, Math.max(0, Number.isFinite(l) ? l : 0))));
}

/// The listening clock: whole minutes, a colon and two-digit seconds.
export function pill_clock(sec: number): string {
    const whole = Math.max(0, Math.floor(sec));
    return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
